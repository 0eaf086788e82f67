#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include "backend/credentials/secret_string.hpp"

// What the rest of the program asks of the device sign-in: an access token for the signed-in
// desktop. The device sign-in manager implements `device_session`; tests put a fake behind it.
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
};

}  // namespace quillora::device_auth
