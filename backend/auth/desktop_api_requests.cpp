/*
 * Wraps `send_signed_request` in one coroutine per desktop API operation: check the arguments,
 * build path and body, send, then decode the answer or confirm that it is empty. Registration runs
 * without an installation id; the other calls require one. Creating a pairing comes before
 * polling, exchanging or cancelling it, since those put its id in the path, and refresh and logout
 * work from a refresh token. No state is kept here between calls, so ids and tokens are the
 * caller's to carry from one step to the next.
 */
#include "backend/auth/desktop_api_requests.hpp"

#include <utility>

#include "backend/auth/desktop_values.hpp"

namespace quillora::auth {

namespace {

using boost::asio::awaitable;
using boost::beast::http::verb;

constexpr std::string_view k_installations_path = "/api/v1/desktop/installations";
constexpr std::string_view k_pairings_path = "/api/v1/desktop/pairings";
constexpr std::string_view k_refresh_path = "/api/v1/desktop/sessions/refresh";
constexpr std::string_view k_current_session_path = "/api/v1/desktop/sessions/current";

// The id goes in without escaping, so callers check it with `are_canonical_ids` first. With
// "/exchange" as suffix the result is the pairings path, "/", the id, then "/exchange".
std::string pairing_path(std::string_view pairing_id, std::string_view suffix = {}) {
  std::string path(k_pairings_path);
  path.append("/").append(pairing_id).append(suffix);
  return path;
}

bool are_canonical_ids(std::string_view registered_id, std::string_view pairing_id) noexcept {
  return is_canonical_uuid(registered_id) && is_canonical_uuid(pairing_id);
}

// An answer that must carry no body.
desktop_result<void> empty_answer(const desktop_result<std::string>& body) {
  // A failed request keeps its own error; the emptiness check applies just to an answer that
  // succeeded.
  if (!body)
    return body.error();
  if (!body->empty())
    return DesktopAuthError::invalid_response();
  return {};
}

}  // namespace

awaitable<desktop_result<RegisterResponse>> register_installation_request(
    const DesktopApiClient& client, std::string device_name) {
  if (!is_display_text(device_name, k_display_name_limit))
    co_return DesktopAuthError::invalid_response();
  // The same key text goes into the body and later to the decoder, so the answer is checked
  // against the key that was registered.
  const std::string& public_key = client.key().public_key_text();
  auto body = write_registration_body(public_key, device_name);
  if (!body)
    co_return body.error();
  // The first `nullopt` leaves out the installation, the second the bearer token; the request is
  // identified by its signature and the public key in the body.
  auto answer = co_await send_signed_request(client, verb::post, std::string(k_installations_path),
                                             credentials::secret_string(std::move(*body)),
                                             std::nullopt, std::nullopt, 200);
  if (!answer)
    co_return answer.error();
  co_return decode_register_response(*answer, public_key);
}

awaitable<desktop_result<pairing_created>> create_pairing_request(const DesktopApiClient& client,
                                                                  std::string registered_id) {
  if (!is_canonical_uuid(registered_id))
    co_return DesktopAuthError::invalid_response();
  // The two bytes "{}" make this a request with a body, so it carries a JSON content type, unlike
  // the exchange below.
  auto answer = co_await send_signed_request(client, verb::post, std::string(k_pairings_path),
                                             credentials::secret_string("{}"),
                                             std::move(registered_id), std::nullopt, 201);
  if (!answer)
    co_return answer.error();
  // The clock is read after the answer has arrived, so the decoder's reference time is that of
  // receipt, not of sending.
  co_return decode_pairing_created(*answer, client.clock().system_now());
}

awaitable<desktop_result<PairingPollWire>> poll_pairing_request(const DesktopApiClient& client,
                                                                std::string registered_id,
                                                                std::string pairing_id) {
  if (!are_canonical_ids(registered_id, pairing_id))
    co_return DesktopAuthError::invalid_response();
  // `registered_id` is moved away here, but `pairing_id` is only copied into the path because the
  // decoder needs it to check the answer.
  auto answer = co_await send_signed_request(client, verb::get, pairing_path(pairing_id),
                                             credentials::secret_string(), std::move(registered_id),
                                             std::nullopt, 200);
  if (!answer)
    co_return answer.error();
  co_return decode_pairing_poll(*answer, pairing_id);
}

awaitable<desktop_result<desktop_tokens>> exchange_pairing_request(const DesktopApiClient& client,
                                                                   std::string registered_id,
                                                                   std::string pairing_id) {
  if (!are_canonical_ids(registered_id, pairing_id))
    co_return DesktopAuthError::invalid_response();
  // A default `secret_string` sends no body, so the pairing is named by the path alone.
  auto answer = co_await send_signed_request(
      client, verb::post, pairing_path(pairing_id, "/exchange"), credentials::secret_string(),
      std::move(registered_id), std::nullopt, 200);
  if (!answer)
    co_return answer.error();
  co_return decode_desktop_tokens(*answer, client.clock().system_now());
}

awaitable<desktop_result<void>> cancel_pairing_request(const DesktopApiClient& client,
                                                       std::string registered_id,
                                                       std::string pairing_id) {
  if (!are_canonical_ids(registered_id, pairing_id))
    co_return DesktopAuthError::invalid_response();
  auto answer = co_await send_signed_request(client, verb::delete_, pairing_path(pairing_id),
                                             credentials::secret_string(), std::move(registered_id),
                                             std::nullopt, 204);
  // A 404 becomes success, so cancelling a pairing that is already gone does not fail. Other
  // errors fall through to `empty_answer` and reach the caller unchanged.
  if (!answer && answer.error().status == 404)
    co_return desktop_result<void>{};
  co_return empty_answer(answer);
}

awaitable<desktop_result<desktop_tokens>> refresh_session_request(
    const DesktopApiClient& client, std::string registered_id,
    credentials::secret_string refresh_token) {
  // The token's form is checked before a body is built from it, so a malformed one is reported as
  // `invalid_response` rather than as a writing error.
  if (!is_canonical_uuid(registered_id) || !is_token_text(refresh_token.expose()))
    co_return DesktopAuthError::invalid_response();
  auto body = write_refresh_body(refresh_token);
  if (!body)
    co_return body.error();
  // The refresh token travels in the JSON body; the bearer argument stays empty, so no
  // "Authorization" header is sent.
  auto answer =
      co_await send_signed_request(client, verb::post, std::string(k_refresh_path),
                                   std::move(*body), std::move(registered_id), std::nullopt, 200);
  if (!answer)
    co_return answer.error();
  co_return decode_desktop_tokens(*answer, client.clock().system_now());
}

awaitable<desktop_result<void>> logout_session_request(const DesktopApiClient& client,
                                                       std::string registered_id,
                                                       credentials::secret_string refresh_token) {
  if (!is_canonical_uuid(registered_id) || !is_token_text(refresh_token.expose()))
    co_return DesktopAuthError::invalid_response();
  auto body = write_refresh_body(refresh_token);
  if (!body)
    co_return body.error();
  // This DELETE carries a body, as the refresh token has to be sent along with the signed
  // installation id.
  auto answer =
      co_await send_signed_request(client, verb::delete_, std::string(k_current_session_path),
                                   std::move(*body), std::move(registered_id), std::nullopt, 204);
  // Unlike cancelling a pairing, a 404 is not turned into success here; the caller receives it as
  // an error with its status.
  co_return empty_answer(answer);
}

}  // namespace quillora::auth
