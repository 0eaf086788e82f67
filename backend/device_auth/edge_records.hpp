#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include "backend/credentials/secret_string.hpp"
#include "backend/device_auth/edge_error.hpp"
#include "backend/device_auth/secret_field.hpp"
#include "backend/json/sinks.hpp"

// The answers of the hosted device-auth function, as the desktop decodes a success (2xx) body.
//
// Reading rules (all four records): one JSON object, white space (space, tab, line feed, carriage
// return) around it allowed and nothing else; members by their exact names in any order; unknown
// members skipped whatever they hold; a known member twice refused; a required member missing,
// null or of another type refused; an optional member missing or null is absent, any other value
// must have its type. The positional (array) form of the strict reader is not accepted. Nothing
// past these rules is checked here: an empty id or an expiry that is no date-time is the caller's
// to judge.
//
// Secrets (poll secret, exchange token, access token, refresh credential, and the manual code and
// QR text, which only the user may see) are held as `secret_string`, so they never print.
namespace quillora::device_auth {

// The answer to `create_challenge`.
struct CreateResponse {
  std::string challenge_id;
  credentials::secret_string manual_code;
  credentials::secret_string qr_uri;
  std::string expires_at;  // RFC 3339 text as received
  credentials::secret_string poll_secret;
};
void describe(json::record<CreateResponse>& r);

// The answer to `challenge_status`. Any status text is accepted; only "approved" means approval.
struct StatusResponse {
  std::string status;
  std::optional<credentials::secret_string> exchange_token;
};
void describe(json::record<StatusResponse>& r);

struct Account {
  std::string display;
};
void describe(json::record<Account>& r);

// The answer to `exchange` and `refresh`.
struct TokenResponse {
  credentials::secret_string access_token;
  std::string device_id;
  std::optional<credentials::secret_string> refresh_credential;
  std::optional<Account> account;
};
void describe(json::record<TokenResponse>& r);

// Decodes a 2xx body into `R` (one of the records above, or `boost::json::value` for any JSON
// value). Every refusal, an empty body included, is "invalid_response" "Edge response is
// invalid": the reader's own description, which may quote the body, is dropped.
template <class R>
[[nodiscard]] boost::system::result<R, EdgeError> decode_edge_record(std::string_view body);

extern template boost::system::result<CreateResponse, EdgeError> decode_edge_record(
    std::string_view);
extern template boost::system::result<StatusResponse, EdgeError> decode_edge_record(
    std::string_view);
extern template boost::system::result<TokenResponse, EdgeError> decode_edge_record(
    std::string_view);
extern template boost::system::result<boost::json::value, EdgeError> decode_edge_record(
    std::string_view);

// The refusal of a 2xx body.
[[nodiscard]] EdgeError invalid_edge_response();

// The code and message of a refusal (any status below 200 or from 400 up) read from its body:
// the body's "error" member when the body is an object that has one, else the body itself; its
// "code" and "message" when they are strings, else "edge_error" and "Edge request failed". A
// body that is not JSON counts as null. The message passes through the program's redaction.
[[nodiscard]] EdgeError edge_error_from_envelope(std::uint16_t status, std::string_view body);

}  // namespace quillora::device_auth
