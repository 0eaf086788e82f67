#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/assert/source_location.hpp>
#include <boost/system/error_code.hpp>

namespace quillora::net {
struct net_error;
}  // namespace quillora::net
namespace quillora::credentials {
class credential_error;
}  // namespace quillora::credentials
namespace quillora::json {
struct read_error;
}  // namespace quillora::json

namespace quillora::device_auth {

// A failed call of device sign-in or of the hosted functions behind it: a snake_case code, a
// sentence for the user and, when the service answered with a status outside 200 to 399, that
// status. A plain value that owns its texts; it stays an aggregate, so `EdgeError{code, message,
// status}` builds one too.
//
// Never printed or sent whole: callers branch on `code` (and the usage client on `status`), and
// the pages see the code and message only. No constructor here puts a header value, a request or
// response body, or a stored secret into `message`: the texts taken from lower layers are theirs
// (which name a host and a step, never a value), passed through the program's redaction.
struct EdgeError {
  std::string code;
  std::string message;
  std::optional<std::uint16_t> status;

  // The code and message as given; no status.
  [[nodiscard]] static EdgeError create(std::string code, std::string message);
  [[nodiscard]] static EdgeError with_status(std::uint16_t status, std::string code,
                                             std::string message);
  // "invalid_configuration" with the URL parser's text.
  [[nodiscard]] static EdgeError invalid_url(boost::system::error_code parse_error);
  // "invalid_configuration" with the text of what kept the HTTP client from being built.
  [[nodiscard]] static EdgeError client_build(const net::net_error& build_error);
  // "network_error" with the transport's text.
  [[nodiscard]] static EdgeError network(const net::net_error& transport_error);
  // "credential_store_error" with the credential store's text.
  [[nodiscard]] static EdgeError credential_store(const credentials::credential_error& error);
  // "credential_store_error" for a stored record that could not be read or written as JSON. The
  // message names the kind of fault only, never the reader's own wording, which may quote the
  // stored text (a refresh credential).
  [[nodiscard]] static EdgeError credential_store(const json::read_error& error);

  // Whether a failed usage-lease operation means the lease is over: status 401, or one of the
  // codes "lease_closed", "lease_revoked", "device_revoked", "usage_exhausted",
  // "lease_exhausted" and "authentication_required". Every other error (a network failure, an
  // invalid answer, any other rejection) leaves the lease to be retried at the next heartbeat.
  [[nodiscard]] bool ends_lease() const noexcept;

  friend bool operator==(const EdgeError&, const EdgeError&) = default;
};

// Lets boost::system::result<T, EdgeError>::value() report a broken expectation.
[[noreturn]] void throw_exception_from_error(const EdgeError& error,
                                             const boost::source_location& location);

}  // namespace quillora::device_auth
