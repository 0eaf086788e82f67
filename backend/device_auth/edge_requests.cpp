// The six device-auth requests of `EdgeClient`: each builds its path, headers and body and hands
// them to `edge_exchange`, whose result it returns unchanged (apart from the one check on the
// challenge id of a new challenge).
#include <string>
#include <utility>

#include <boost/json/object.hpp>

#include "backend/device_auth/edge_client.hpp"

namespace quillora::device_auth {

namespace {

using boost::asio::awaitable;
using boost::system::result;
namespace http = boost::beast::http;

// Request bodies: every member a string, written in ascending order of the keys, which is the
// order in which each body below adds them.
edge_request post(std::string path, boost::json::object body) {
  // Headers are left as the request type sets them up; a caller that needs one adds it to the
  // returned request, as logout does.
  edge_request request;
  request.method = http::verb::post;
  request.path = std::move(path);
  request.body = std::move(body);
  return request;
}

// Only the id is encoded: "a/b" with "status" gives "challenges/a%2Fb/status". The action goes in
// unchanged, so pass a fixed word that is already fit for a path.
std::string challenge_path(std::string_view challenge_id, std::string_view action) {
  return "challenges/" + encode_path_segment(challenge_id) + "/" + std::string(action);
}

// Makes an ordinary string copy of the secret, used here just to build header values. Keep such
// copies as short-lived as they are now.
std::string exposed(const credentials::secret_string& secret) {
  return std::string(secret.expose());
}

}  // namespace

// Works byte by byte, keeping the unreserved characters of a URI and writing any other byte as a
// percent sign and two upper-case hex digits. A slash, 0x2F, becomes "%2F" and so cannot start a
// new path segment; a character of several UTF-8 bytes becomes several escapes.
std::string encode_path_segment(std::string_view id) {
  constexpr char k_hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (const char c : id) {
    // Plain char may be signed, and a negative value would give a negative index into k_hex. As
    // unsigned, 0xC3 splits into 12 and 3, which gives "%C3".
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(k_hex[byte >> 4]);
      out.push_back(k_hex[byte & 0x0F]);
    }
  }
  return out;
}

// An asio awaitable does not start until it is awaited, and the parameters here are references, so
// the arguments must live until the call has finished. The same holds for the other requests
// below.
awaitable<result<CreateResponse, EdgeError>> EdgeClient::create_challenge(
    const std::string& installation_id, const std::string& device_name, const std::string& platform,
    const std::optional<std::string>& app_version) {
  boost::json::object body;
  // Without a version the member is left out altogether, not sent as null. It is added first
  // because its key sorts first.
  if (app_version)
    body["app_version"] = *app_version;
  body["device_name"] = device_name;
  body["installation_id"] = installation_id;
  body["platform"] = platform;
  auto created = co_await edge_exchange<CreateResponse>(*this, post("challenges", std::move(body)));
  // These pass the segment encoding unchanged and then name no challenge: "challenges/../status"
  // is the route "status", which would receive the poll secret.
  if (created && (created->challenge_id.empty() || created->challenge_id == "." ||
                  created->challenge_id == "..")) {
    // The caller sees the same error as for a body that cannot be decoded. An empty id would
    // otherwise give the path "challenges//status".
    co_return invalid_edge_response();
  }
  co_return created;
}

awaitable<result<StatusResponse, EdgeError>> EdgeClient::challenge_status(
    const std::string& challenge_id, const credentials::secret_string& poll_secret) {
  edge_request request;
  request.method = http::verb::get;
  request.path = challenge_path(challenge_id, "status");
  // This GET is given no body, so the poll secret travels in a header; cancel_challenge sends it
  // as a body member instead.
  request.headers.push_back(net::make_sensitive_header("X-Poll-Secret", exposed(poll_secret)));
  co_return co_await edge_exchange<StatusResponse>(*this, std::move(request));
}

awaitable<result<boost::json::value, EdgeError>> EdgeClient::cancel_challenge(
    const std::string& challenge_id, const credentials::secret_string& poll_secret,
    const std::string& idempotency_key) {
  boost::json::object body;
  body["idempotency_key"] = idempotency_key;
  body["poll_secret"] = poll_secret.expose();
  // Nothing in the answer is needed, so any JSON value will do; DeviceAuthManager::cancel_login
  // looks only at whether the call failed.
  co_return co_await edge_exchange<boost::json::value>(
      *this, post(challenge_path(challenge_id, "cancel"), std::move(body)));
}

awaitable<result<TokenResponse, EdgeError>> EdgeClient::exchange(
    const std::string& challenge_id, const credentials::secret_string& exchange_token,
    const std::string& idempotency_key) {
  boost::json::object body;
  // Here the challenge id is a body member, not a path segment, so it must not be percent-encoded.
  body["challenge_id"] = challenge_id;
  body["exchange_token"] = exchange_token.expose();
  body["idempotency_key"] = idempotency_key;
  co_return co_await edge_exchange<TokenResponse>(*this, post("exchange", std::move(body)));
}

awaitable<result<TokenResponse, EdgeError>> EdgeClient::refresh(
    const refresh_grant& credential, const std::string& idempotency_key) {
  boost::json::object body;
  // Device id and credential come from one grant, which the manager fills from a single stored
  // record, so the two belong together. No access token is needed for this call.
  body["device_id"] = credential.device_id;
  body["idempotency_key"] = idempotency_key;
  body["refresh_credential"] = credential.refresh_credential.expose();
  co_return co_await edge_exchange<TokenResponse>(*this, post("refresh", std::move(body)));
}

awaitable<result<boost::json::value, EdgeError>> EdgeClient::logout(
    const credentials::secret_string& access_token, const std::string& idempotency_key) {
  boost::json::object body;
  body["idempotency_key"] = idempotency_key;
  // The body holds the idempotency key alone; the session to end is named by the bearer token in
  // the header added next.
  edge_request request = post("logout", std::move(body));
  request.headers.push_back(
      net::make_sensitive_header("Authorization", "Bearer " + exposed(access_token)));
  co_return co_await edge_exchange<boost::json::value>(*this, std::move(request));
}

}  // namespace quillora::device_auth
