#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include "backend/credentials/secret_string.hpp"
#include "backend/device_auth/device_auth_state.hpp"

// What the rest of the program asks of the device sign-in: an access token for the signed-in
// desktop, a refresh of the stored credential and the sign-in state the pages see. The device
// sign-in manager implements `device_session`; tests put a fake behind it.
namespace quillora::device_auth {

// A failed call of device sign-in or of the hosted functions behind it: a snake_case code, a
// sentence for the user and, for an HTTP failure, its status.
struct EdgeError {
  std::string code;
  std::string message;
  std::optional<std::uint16_t> status;

  friend bool operator==(const EdgeError&, const EdgeError&) = default;
};

// Lets boost::system::result<T, EdgeError>::value() report a broken expectation.
[[noreturn]] void throw_exception_from_error(const EdgeError& error,
                                             const boost::source_location& location);

class device_session {
 public:
  virtual ~device_session() = default;

  // The access token of the signed-in desktop, refreshing the stored credential first when the
  // token has run out; nothing when no desktop is signed in; an EdgeError when the refresh fails.
  // Credential operations are serialised inside the manager. The token is a bearer credential:
  // it never prints.
  virtual boost::asio::awaitable<
      boost::system::result<std::optional<credentials::secret_string>, EdgeError>>
  access_token() = 0;

  // Refreshes the stored device credential and stores the rotated one; the state becomes
  // signed_in, or signed_out when the server revoked or rejected the credential. Serialised with
  // the other credential operations.
  virtual boost::asio::awaitable<boost::system::result<void, EdgeError>> refresh() = 0;

  // A copy of the current sign-in state. Synchronous and short (a blocking lock at most), so the
  // auth bridge may poll it; thread-safe.
  [[nodiscard]] virtual DeviceAuthState snapshot() const = 0;
};

}  // namespace quillora::device_auth
