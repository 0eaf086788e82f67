#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "backend/auth/desktop_api_client.hpp"
#include "backend/auth/desktop_records.hpp"
#include "backend/credentials/secret_string.hpp"

// The desktop API's requests, each with the checks of the values it sends (nothing is sent when
// one fails: `invalid_response`, as for a refused answer), its one expected success status and the
// decoding of its answer. They change no state: what an outcome means is the caller's business.
// Each runs on the caller's executor and keeps the client's limits.
namespace quillora::auth {

// POST "/api/v1/desktop/installations" {"publicKey","displayName"}, no installation, 200: the
// checked registration. The device name must pass rule T (120 bytes).
[[nodiscard]] boost::asio::awaitable<desktop_result<RegisterResponse>>
register_installation_request(const DesktopApiClient& client, std::string device_name);

// POST "/api/v1/desktop/pairings" with the body "{}", 201: the checked creation answer.
[[nodiscard]] boost::asio::awaitable<desktop_result<pairing_created>> create_pairing_request(
    const DesktopApiClient& client, std::string registered_id);

// GET "/api/v1/desktop/pairings/{id}", 200: the checked poll answer for that id.
[[nodiscard]] boost::asio::awaitable<desktop_result<PairingPollWire>> poll_pairing_request(
    const DesktopApiClient& client, std::string registered_id, std::string pairing_id);

// POST "/api/v1/desktop/pairings/{id}/exchange" with no body bytes, 200: the checked tokens.
[[nodiscard]] boost::asio::awaitable<desktop_result<desktop_tokens>> exchange_pairing_request(
    const DesktopApiClient& client, std::string registered_id, std::string pairing_id);

// DELETE "/api/v1/desktop/pairings/{id}", 204 with an empty body; an answer 404 counts as done
// (the pairing is gone already), 204 with a body is `invalid_response`.
[[nodiscard]] boost::asio::awaitable<desktop_result<void>> cancel_pairing_request(
    const DesktopApiClient& client, std::string registered_id, std::string pairing_id);

// POST "/api/v1/desktop/sessions/refresh" {"refreshToken"}, 200: the checked rotated tokens. The
// token must pass rule K; a body that cannot be written is `invalid_request`.
[[nodiscard]] boost::asio::awaitable<desktop_result<desktop_tokens>> refresh_session_request(
    const DesktopApiClient& client, std::string registered_id,
    credentials::secret_string refresh_token);

// DELETE "/api/v1/desktop/sessions/current" {"refreshToken"}, 204 with an empty body. Checks and
// body as for the refresh.
[[nodiscard]] boost::asio::awaitable<desktop_result<void>> logout_session_request(
    const DesktopApiClient& client, std::string registered_id,
    credentials::secret_string refresh_token);

}  // namespace quillora::auth
