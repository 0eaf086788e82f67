#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace quillora::credentials {

enum class credential_error_kind {
  no_entry,
  bad_encoding,
  platform_failure,
  no_storage_access,
  malformed_secret_data,
  malformed_store_data,
  too_long,
  invalid,
  ambiguous,
  no_default_store,
  unsupported,
};

// A failure of the credential store. The text is fixed per kind (with the details filled in);
// callers may show it to the user, so no detail may ever carry a secret value.
class credential_error {
 public:
  // Only what `boost::system::result::error()` returns for a success; never produced by a store.
  credential_error()
      : credential_error(credential_error_kind::platform_failure, "Platform failure: unknown") {}

  [[nodiscard]] static credential_error no_entry();
  [[nodiscard]] static credential_error bad_encoding();
  [[nodiscard]] static credential_error platform_failure(std::string_view detail);
  [[nodiscard]] static credential_error no_storage_access(std::string_view detail);
  [[nodiscard]] static credential_error malformed_secret_data(std::string_view detail);
  [[nodiscard]] static credential_error malformed_store_data(std::string_view detail);
  [[nodiscard]] static credential_error too_long(std::string_view attribute, std::size_t limit);
  [[nodiscard]] static credential_error invalid(std::string_view attribute,
                                                std::string_view reason);
  [[nodiscard]] static credential_error ambiguous(std::size_t count, std::string_view entries);
  [[nodiscard]] static credential_error no_default_store();
  [[nodiscard]] static credential_error unsupported(std::string_view operation);

  [[nodiscard]] credential_error_kind kind() const noexcept { return m_kind; }
  [[nodiscard]] const std::string& message() const noexcept { return m_message; }

  friend bool operator==(const credential_error&, const credential_error&) = default;

 private:
  credential_error(credential_error_kind kind, std::string message)
      : m_kind(kind), m_message(std::move(message)) {}

  credential_error_kind m_kind;
  std::string m_message;
};

template <class T>
using credential_result = boost::system::result<T, credential_error>;

// Lets `credential_result<T>::value()` report a broken expectation.
[[noreturn]] void throw_exception_from_error(const credential_error& error,
                                             const boost::source_location& location);

}  // namespace quillora::credentials
