#pragma once

// The relay server's desktop API as a state machine, for fake_desktop_api: installations that
// register an Ed25519 public key, pairings that a phone approves after a number of polls, the
// exchange of an approved pairing for a session, sessions whose refresh token rotates on every use,
// the logout of a session, and the entitlements of a session's access token. Every request but the
// registration names its installation; every request is signed, and the machine rebuilds the
// signed text from the request as it was received and verifies the signature with the key that
// installation registered. Used by fake_desktop_api, which keeps it behind its lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_relay.hpp"

namespace quillora::testing {

struct desktop_api_settings {
  // The server's time (for the signatures' time stamps and the ends it writes); the real clock
  // when empty. A test in virtual time passes its clock's system time.
  std::function<std::chrono::system_clock::time_point()> now;
  // How far a request's time stamp may lie from `now`, either way.
  std::chrono::seconds allowed_skew{300};
  // The poll (counted from 1 for each pairing) that is answered "approved"; the ones before it
  // are answered "pending".
  unsigned approve_on_poll = 3;
  // The "expiresAt" of a new pairing, after `now`.
  std::chrono::seconds pairing_lifetime{300};
  // The "expiresAt" of a new access token, after `now`.
  std::chrono::seconds access_lifetime{900};
  // The account every session belongs to, as the entitlements answer names it.
  std::string account_id = "3f0c2a7e-6b1d-4c59-9e8a-1d2b3c4d5e6f";
  std::string account_name = "Test Account";
  std::int64_t remaining_seconds = 3600;
  // "periodEnd"; none leaves the member out.
  std::optional<std::string> period_end = std::string("2030-01-31T00:00:00Z");
};

// One registered installation.
struct desktop_api_installation {
  std::string id;
  std::string public_key;  // as registered: base64url of the 32 bytes
  std::string display_name;
  unsigned registrations = 0;
};

// One pairing as the server sees it.
struct desktop_api_pairing {
  std::string id;
  std::string installation_id;
  // "pending", "approved", "cancelled", "exchanged" or "expired".
  std::string state;
  unsigned polls = 0;
  std::string manual_code;
  std::string qr_payload;
};

// One desktop session as the server sees it.
struct desktop_api_session {
  std::string device_id;
  std::string installation_id;
  // The only refresh token a refresh or a logout accepts; each refresh replaces it.
  std::string refresh_token;
  // Refresh tokens replaced by a rotation (a refresh with one of them is answered 401).
  std::vector<std::string> superseded_tokens;
  // Access tokens issued; the entitlements request accepts any of them while the session lives.
  std::vector<std::string> access_tokens;
  unsigned refreshes = 0;
  // Ended by a logout: no token of it is accepted any more.
  bool ended = false;
};

class desktop_api_machine {
 public:
  explicit desktop_api_machine(desktop_api_settings settings = {});

  // Verifies the request's signature (recording a failure and answering 401 "invalid_signature"
  // when it does not hold) and answers it. `route` is the path under "/api/v1/desktop/" (still
  // percent-encoded), or none for a path outside it. Not thread-safe.
  [[nodiscard]] relay_response answer(const recorded_request& request,
                                      const std::optional<std::string>& route);
  // Only the signature check, for a request that a script answers: true when it holds.
  bool verify(const recorded_request& request);

  void set_settings(desktop_api_settings settings);

  // A session made without a pairing, for a test that starts from a token stored earlier: the
  // public key is registered first when it is new. Its tokens are listed as issued.
  desktop_api_session issue_session(std::string_view public_key);

  // Why each refused signature was refused, in order ("missing header X", "reused nonce", ...).
  [[nodiscard]] const std::vector<std::string>& signature_failures() const noexcept {
    return m_signature_failures;
  }
  [[nodiscard]] std::vector<desktop_api_installation> installations() const;
  // In the order of creation.
  [[nodiscard]] std::vector<desktop_api_pairing> pairings() const;
  [[nodiscard]] std::vector<desktop_api_session> sessions() const { return m_sessions; }
  // Every token, manual code and QR payload issued so far.
  [[nodiscard]] const std::vector<std::string>& issued_secrets() const noexcept {
    return m_secrets;
  }

 private:
  // The signature check; a reason when it fails.
  std::optional<std::string> signature_problem(const recorded_request& request);
  relay_response route_answer(const recorded_request& request, std::string_view route);
  relay_response register_installation(const recorded_request& request);
  relay_response create_pairing(const recorded_request& request, const std::string& installation);
  relay_response poll_pairing(const std::string& installation, const std::string& id);
  relay_response exchange_pairing(const recorded_request& request, const std::string& installation,
                                  const std::string& id);
  relay_response cancel_pairing(const recorded_request& request, const std::string& installation,
                                const std::string& id);
  relay_response refresh_session(const recorded_request& request, const std::string& installation);
  relay_response logout_session(const recorded_request& request, const std::string& installation);
  relay_response entitlements(const recorded_request& request, const std::string& installation);

  // A token answer with a new access token and a new refresh token for `session`.
  relay_response token_answer(desktop_api_session& session);
  desktop_api_session& new_session(const std::string& installation);
  desktop_api_installation& installation_of_key(std::string_view public_key);
  std::string issue(std::string_view prefix);
  std::string uuid();
  [[nodiscard]] std::chrono::system_clock::time_point now() const;

  desktop_api_settings m_settings;
  std::mt19937_64 m_random{std::random_device{}()};
  std::vector<desktop_api_installation> m_installations;
  std::vector<desktop_api_pairing> m_pairings;
  std::vector<std::chrono::system_clock::time_point> m_pairing_ends;  // beside m_pairings
  std::vector<desktop_api_session> m_sessions;
  std::set<std::string> m_nonces;
  std::vector<std::string> m_signature_failures;
  std::vector<std::string> m_secrets;
};

}  // namespace quillora::testing
