#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

namespace quillora::credentials {

// A secret text (key, token, credential record) on its way to or from the credential store.
//
// It cannot be streamed and converts to nothing implicitly, so it cannot slip into a log line,
// an error text or a test's output by accident; `expose()` is the one, greppable way to read it.
// GoogleTest prints it as "[REDACTED]".
class secret_string {
 public:
  secret_string() = default;
  explicit secret_string(std::string value) noexcept : m_value(std::move(value)) {}
  explicit secret_string(std::string_view value) : m_value(value) {}
  explicit secret_string(const char* value) : m_value(value) {}

  [[nodiscard]] std::string_view expose() const noexcept { return m_value; }
  [[nodiscard]] std::size_t size() const noexcept { return m_value.size(); }

  // The form for diagnostics: never the value, not even its length.
  [[nodiscard]] static constexpr std::string_view redacted() noexcept { return "[REDACTED]"; }

  friend bool operator==(const secret_string& a, const secret_string& b) noexcept {
    return a.m_value == b.m_value;
  }

  friend std::ostream& operator<<(std::ostream&, const secret_string&) = delete;

 private:
  std::string m_value;
};

// GoogleTest's printer hook (found by argument-dependent lookup).
void PrintTo(const secret_string& secret, std::ostream* os);

}  // namespace quillora::credentials
