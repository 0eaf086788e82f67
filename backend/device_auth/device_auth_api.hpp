#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include "backend/credentials/secret_string.hpp"
#include "backend/device_auth/edge_error.hpp"
#include "backend/device_auth/edge_records.hpp"

// The device-authorization protocol as device sign-in sees it: six requests to the hosted
// device-auth function. `EdgeClient` implements it over HTTP; the sign-in logic holds it through
// a shared pointer and never touches HTTP itself, so its tests put a scripted one behind it.
namespace quillora::device_auth {

// What `refresh` sends of the stored credential: its two fields that the service reads.
struct refresh_grant {
  std::string device_id;
  credentials::secret_string refresh_credential;
};

// Each operation takes its texts by reference for the duration of the call (the caller keeps
// them alive until the awaitable ends) and answers with the decoded record or an EdgeError; none
// keeps state between calls. Operations may run at once from different tasks and take no lock.
// Cancelling the awaiting coroutine abandons the request at once, without a result.
//
// Idempotency keys are the caller's: a fresh random UUID (version 4, 36-character lower-case
// hyphenated form) for each request, never reused.
class DeviceAuthApi {
 public:
  virtual ~DeviceAuthApi() = default;

  // POST "challenges" {"app_version"?, "device_name", "installation_id", "platform"}.
  // A challenge id of "", "." or ".." is refused as "invalid_response": as a path segment it would
  // not name the challenge (".." would send the poll secret to another route).
  virtual boost::asio::awaitable<boost::system::result<CreateResponse, EdgeError>> create_challenge(
      const std::string& installation_id, const std::string& device_name,
      const std::string& platform, const std::optional<std::string>& app_version) = 0;

  // GET "challenges/{id}/status" with the poll secret in "X-Poll-Secret" and no body.
  virtual boost::asio::awaitable<boost::system::result<StatusResponse, EdgeError>> challenge_status(
      const std::string& challenge_id, const credentials::secret_string& poll_secret) = 0;

  // POST "challenges/{id}/cancel" {"idempotency_key", "poll_secret"}; any JSON answer.
  virtual boost::asio::awaitable<boost::system::result<boost::json::value, EdgeError>>
  cancel_challenge(const std::string& challenge_id, const credentials::secret_string& poll_secret,
                   const std::string& idempotency_key) = 0;

  // POST "exchange" {"challenge_id", "exchange_token", "idempotency_key"}.
  virtual boost::asio::awaitable<boost::system::result<TokenResponse, EdgeError>> exchange(
      const std::string& challenge_id, const credentials::secret_string& exchange_token,
      const std::string& idempotency_key) = 0;

  // POST "refresh" {"device_id", "idempotency_key", "refresh_credential"}.
  virtual boost::asio::awaitable<boost::system::result<TokenResponse, EdgeError>> refresh(
      const refresh_grant& credential, const std::string& idempotency_key) = 0;

  // POST "logout" with "Authorization: Bearer <token>" and {"idempotency_key"}; any JSON answer.
  virtual boost::asio::awaitable<boost::system::result<boost::json::value, EdgeError>> logout(
      const credentials::secret_string& access_token, const std::string& idempotency_key) = 0;
};

// An id as one path segment: every byte other than the RFC 3986 unreserved characters (letters,
// digits, "-", ".", "_", "~") percent-encoded in upper-case hex, so nothing in it can end the
// segment or start a query or fragment. Pure.
[[nodiscard]] std::string encode_path_segment(std::string_view id);

}  // namespace quillora::device_auth
