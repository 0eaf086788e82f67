#pragma once

#include <optional>
#include <string>
#include <variant>

// The desktop's sign-in state as the pages see it: the result of the sign-in commands and the
// payload of "auth://state". A plain value, copied and compared whole (the auth bridge emits only
// when it changed).
namespace quillora::device_auth {

struct SignedOut {
  friend bool operator==(const SignedOut&, const SignedOut&) = default;
};

// A challenge being polled. The manual code is shown to the user but never logged; the poll
// secret is not part of this state at all.
struct Pending {
  std::string challenge_id;  // "challengeId"
  std::string manual_code;   // "manualCode"
  std::string qr_uri;        // "qrUri"
  std::string expires_at;    // "expiresAt": the service's text as received

  friend bool operator==(const Pending&, const Pending&) = default;
};

struct SignedIn {
  std::string device_id;                       // "deviceId"
  std::optional<std::string> account_display;  // "accountDisplay": null when absent

  friend bool operator==(const SignedIn&, const SignedIn&) = default;
};

// The last device authorization ended with this error's code and message.
struct Failed {
  std::string code;     // "code"
  std::string message;  // "message"

  friend bool operator==(const Failed&, const Failed&) = default;
};

struct DeviceAuthState {
  std::variant<SignedOut, Pending, SignedIn, Failed> value;

  friend bool operator==(const DeviceAuthState&, const DeviceAuthState&) = default;
};

// "signed_out", "pending", "signed_in" or "failed".
[[nodiscard]] std::string_view status_text(const DeviceAuthState& state) noexcept;

// {"status":...} followed by the variant's members in declared order; "accountDisplay" is always
// written, null when absent. Appends only; fails only when the text cannot grow.
void append_device_auth_state(std::string& out, const DeviceAuthState& state);
[[nodiscard]] std::string to_json(const DeviceAuthState& state);

}  // namespace quillora::device_auth
