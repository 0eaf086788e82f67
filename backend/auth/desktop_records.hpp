#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/auth/desktop_auth_error.hpp"
#include "backend/credentials/secret_string.hpp"
#include "backend/entitlement/account_entitlement.hpp"
#include "backend/text/rfc3339.hpp"

// The records of the desktop API's answers, their decoders and checks, and the request bodies.
//
// Every answer record is read strictly: one JSON object (white space around it, nothing after
// it), members in any order, each key at most once, no key that the record does not declare, every
// required key present, strings as valid UTF-8; the array form is refused. Then the record's
// checks run in a fixed order. Any failure, of any step, is `invalid_response` "The server
// returned an invalid response.": the reader's own wording is dropped, so nothing a server sent
// reaches an error text. The error envelope alone skips members it does not know.
//
// Pure and thread-safe. `now` is the client clock's UTC time when the answer arrived.
namespace quillora::auth {

// The registration's "id" is the server's name for this installation, which later requests carry
// (the registered id); it is not the installation identifier that start-up keeps.
struct RegisterResponse {
  std::string id;            // "id"
  std::string fingerprint;   // "fingerprint"
  std::string display_name;  // "displayName"

  friend bool operator==(const RegisterResponse&, const RegisterResponse&) = default;
};

struct PairingCreatedWire {
  std::string id;           // "id"
  std::string qr_payload;   // "qrPayload"
  std::string manual_code;  // "manualCode": shown to the user, never logged
  std::string expires_at;   // "expiresAt"
  std::string status;       // "status"
};

// A creation answer that passed its checks, with its end as an instant.
struct pairing_created {
  PairingCreatedWire wire;
  text::utc_time expires_at;
};

struct PairingPollWire {
  std::string id;          // "id"
  std::string expires_at;  // "expiresAt"
  std::string status;      // "status"
};

struct DesktopTokensWire {
  std::string access_token;   // "accessToken"
  std::string refresh_token;  // "refreshToken"
  std::string expires_at;     // "expiresAt"
  std::string device_id;      // "deviceId"
};

// A token answer that passed its checks.
struct desktop_tokens {
  credentials::secret_string access_token;
  credentials::secret_string refresh_token;
  std::string device_id;
  text::utc_time expires_at;
};

struct EntitlementSourceWire {
  std::string type;  // "type"
  std::string id;    // "id"
};

struct AccountEntitlementWire {
  EntitlementSourceWire source;           // "source"
  std::string display_name;               // "displayName"
  std::int64_t remaining_seconds = 0;     // "remainingSeconds"
  std::optional<std::string> period_end;  // "periodEnd": string, null or absent
};

struct EntitlementsWire {
  AccountEntitlementWire account;  // "account"
};

// An entitlements answer that passed its checks: the account's entitlement as the pages see it
// (an account source with the answer's id; "periodEnd" exactly as received).
[[nodiscard]] entitlement::AccountEntitlement to_account_entitlement(
    const AccountEntitlementWire& account);

// Registration: "id" (rule U), "displayName" (rule T, 120 bytes), "fingerprint" (rule F), then
// the fingerprint must be the one of `public_key_text`, byte for byte.
[[nodiscard]] desktop_result<RegisterResponse> decode_register_response(
    std::string_view body, std::string_view public_key_text);

// Creation: "status" (rule S, and "pending"), "id" (rule U), "qrPayload" (rule T, 4096),
// "manualCode" (eight ASCII digits), "expiresAt" (rule D, after `now`, at most 600 s after it).
[[nodiscard]] desktop_result<pairing_created> decode_pairing_created(
    std::string_view body, std::chrono::system_clock::time_point now);

// Poll: "id" (rule U, and byte-equal to `polled_id`), "expiresAt" (rule D, not compared with the
// time), "status" (rule S).
[[nodiscard]] desktop_result<PairingPollWire> decode_pairing_poll(std::string_view body,
                                                                  std::string_view polled_id);

// Exchange and refresh: "accessToken" (rule K), "refreshToken" (rule K), "deviceId" (rule U),
// "expiresAt" (rule D, after `now`).
[[nodiscard]] desktop_result<desktop_tokens> decode_desktop_tokens(
    std::string_view body, std::chrono::system_clock::time_point now);

// Entitlements: "source"."type" ("account"), "source"."id" (rule U), "displayName" (rule T, 120),
// "remainingSeconds" (an integer in the signed 64-bit range, not negative), "periodEnd" (when
// present and not null: rule D).
[[nodiscard]] desktop_result<AccountEntitlementWire> decode_entitlements(std::string_view body);

// The server code of an error envelope {"error":{"code":...}} (other members ignored) when the
// body is one and the code is 1 to 96 bytes of "a" to "z", "0" to "9" and "_"; nothing otherwise.
[[nodiscard]] std::optional<std::string> read_server_code(std::string_view body);

// The error of an answer whose status lies outside 200 to 299: `desktop_error_from_status`, its
// code replaced by a known server code of the body's envelope.
[[nodiscard]] DesktopAuthError desktop_error_from_answer(std::uint16_t status,
                                                         std::string_view body);

// {"publicKey":...,"displayName":...}; `invalid_request` when a text is not valid UTF-8 (it
// could not be sent as it is).
[[nodiscard]] desktop_result<std::string> write_registration_body(std::string_view public_key_text,
                                                                  std::string_view display_name);
// {"refreshToken":...}; `invalid_request` when the token is not valid UTF-8.
[[nodiscard]] desktop_result<credentials::secret_string> write_refresh_body(
    const credentials::secret_string& refresh_token);

}  // namespace quillora::auth
