#pragma once

// Header-only, so that suites which link nothing else from testing/ can use it.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/shell.hpp"

namespace quillora::testing {

// A page channel that keeps what it is sent, refuses with a text when told to, and may hand each
// message it took to a callback (a page that answers), outside its lock. Thread-safe.
class recording_channel final : public shell::page_channel {
 public:
  shell::shell_result<void> send(std::string message_json) override {
    std::function<void(const std::string&)> answer;
    {
      std::lock_guard lock(m_mutex);
      if (m_refusal)
        return shell::shell_error{*m_refusal};
      m_messages.push_back(message_json);
      answer = m_answer;
    }
    if (answer)
      answer(message_json);
    return {};
  }

  void refuse_with(std::string text) {
    std::lock_guard lock(m_mutex);
    m_refusal = std::move(text);
  }
  void answer_with(std::function<void(const std::string&)> answer) {
    std::lock_guard lock(m_mutex);
    m_answer = std::move(answer);
  }
  [[nodiscard]] std::vector<std::string> messages() const {
    std::lock_guard lock(m_mutex);
    return m_messages;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_messages;               // guarded by m_mutex
  std::optional<std::string> m_refusal;              // guarded by m_mutex
  std::function<void(const std::string&)> m_answer;  // guarded by m_mutex
};

}  // namespace quillora::testing
