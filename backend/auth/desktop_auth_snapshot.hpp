#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "backend/entitlement/account_entitlement.hpp"

// The desktop sign-in state as the desktop commands answer it, with its JSON form: the status
// first, then the variant's content under "data" (no "data" for the variants without content).
namespace quillora::auth {

struct DesktopPairing {
  std::string id;           // "id"
  std::string qr_payload;   // "qrPayload"
  std::string manual_code;  // "manualCode": shown to the user, never logged
  std::string expires_at;   // "expiresAt": RFC 3339

  friend bool operator==(const DesktopPairing&, const DesktopPairing&) = default;
};

struct DesktopSignedIn {
  entitlement::AccountEntitlement account;  // "account"
  std::string device_id;                    // "deviceId"

  friend bool operator==(const DesktopSignedIn&, const DesktopSignedIn&) = default;
};

struct DesktopSignedOut {
  friend bool operator==(const DesktopSignedOut&, const DesktopSignedOut&) = default;
};
struct DesktopRevoked {
  friend bool operator==(const DesktopRevoked&, const DesktopRevoked&) = default;
};

// The content of a failed desktop sign-in state.
struct DesktopAuthFailure {
  std::string code;     // "code"
  std::string message;  // "message"

  friend bool operator==(const DesktopAuthFailure&, const DesktopAuthFailure&) = default;
};

struct DesktopAuthSnapshot {
  std::variant<DesktopSignedOut, DesktopPairing, DesktopSignedIn, DesktopRevoked,
               DesktopAuthFailure>
      value;

  friend bool operator==(const DesktopAuthSnapshot&, const DesktopAuthSnapshot&) = default;
};

// "signedOut", "pairing", "signedIn", "revoked" or "failed".
[[nodiscard]] std::string_view status_text(const DesktopAuthSnapshot& snapshot) noexcept;

// {"code","message"}
void append_desktop_auth_failure(std::string& out, const DesktopAuthFailure& failure);
[[nodiscard]] std::string to_json(const DesktopAuthFailure& failure);

void append_desktop_auth_snapshot(std::string& out, const DesktopAuthSnapshot& snapshot);
[[nodiscard]] std::string to_json(const DesktopAuthSnapshot& snapshot);

}  // namespace quillora::auth
