#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "backend/app_shell/environment.hpp"

namespace quillora::app_shell::testing_support {

// A process environment in a map: a missing key is an unset variable.
class fake_environment {
 public:
  fake_environment() = default;
  fake_environment(std::initializer_list<std::pair<const std::string, std::string>> values)
      : m_values(values) {}

  [[nodiscard]] env_getter getter() const {
    return [this](std::string_view name) -> std::optional<std::string> {
      auto it = m_values.find(std::string(name));
      if (it == m_values.end()) {
        return std::nullopt;
      }
      return it->second;
    };
  }

 private:
  std::map<std::string, std::string> m_values;
};

}  // namespace quillora::app_shell::testing_support
