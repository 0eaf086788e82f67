#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/credentials/credential_store.hpp"

namespace quillora::credentials {

// An in-memory credential store for tests of every caller of the credential store. It keeps the
// contract of `credential_store` and adds failure injection and inspection. Thread-safe.
class memory_store final : public credential_store {
 public:
  enum class operation { open, read, write, remove };

  // Makes the next `times` calls of `op` fail with `error` (every call until
  // `clear_failures` when `times` is absent). Injected failures touch no stored entry.
  void fail(operation op, credential_error error, std::optional<std::size_t> times = std::nullopt);
  void clear_failures();

  // Stores bytes as another program might have left them, bypassing the UTF-8 check of `write`.
  void put_raw(std::string_view service, std::string_view account, std::string bytes);

  // Another writer of the entries, acting at the moment an entry is read: the hook runs on every
  // `read` that reaches the entries (not on one that an injected failure ends), after the read has
  // taken the value it answers. It gets the entry's bytes (none when the entry does not exist) and
  // may change them, or remove the entry by resetting them; the read still answers what it found,
  // and the next call sees the change. It runs under the store's lock, on the reading thread, and
  // must not call the store. An empty function removes the hook.
  using read_hook = std::function<void(std::string_view service, std::string_view account,
                                       std::optional<std::string>& stored)>;
  void set_read_hook(read_hook hook);

  [[nodiscard]] bool contains(std::string_view service, std::string_view account) const;
  [[nodiscard]] std::size_t size() const;
  // How many calls of `op` were made, failed ones included.
  [[nodiscard]] std::size_t calls(operation op) const;

  credential_result<void> check_address(std::string_view service,
                                        std::string_view account) override;
  credential_result<secret_string> read(std::string_view service,
                                        std::string_view account) override;
  credential_result<void> write(std::string_view service, std::string_view account,
                                const secret_string& secret) override;
  credential_result<void> remove(std::string_view service, std::string_view account) override;

 private:
  struct injected {
    credential_error error;
    std::optional<std::size_t> remaining;
  };

  // Counts the call and returns the injected failure, if one is due. Requires m_mutex.
  std::optional<credential_error> take_failure(operation op);

  mutable std::mutex m_mutex;
  std::map<std::pair<std::string, std::string>, std::string, std::less<>> m_entries;
  std::map<operation, injected> m_failures;
  std::map<operation, std::size_t> m_calls;
  read_hook m_read_hook;
};

}  // namespace quillora::credentials
