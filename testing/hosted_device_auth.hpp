#pragma once

// The device-auth function of the fake hosted functions, as a state machine: challenges that a
// phone approves after a number of polls, the exchange of an approval for a device credential,
// refresh with rotation and reuse detection, and sign-out by bearer token. Used by
// fake_hosted_functions, which routes requests here and keeps it behind its lock.

#include <cstddef>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_relay.hpp"

namespace quillora::testing {

struct device_auth_settings {
  // The status request (counted from 1 for each challenge) that is answered "approved"; the ones
  // before it are answered "pending".
  unsigned approve_on_poll = 3;
  // The "expires_at" of new challenges; empty: ten minutes after creation, by the real clock, in
  // RFC 3339 with "Z". The fake does not expire challenges itself.
  std::string expires_at;
  // The account named in exchange and refresh answers; none leaves "account" out.
  std::optional<std::string> account_display = std::string("Test Account");
};

// One signed-in device as the service sees it.
struct hosted_device {
  std::string device_id;
  // The only refresh credential that a refresh accepts; each refresh replaces it.
  std::string refresh_credential;
  // Credentials replaced by a rotation: a refresh with one of them is "credential_reuse_detected".
  std::vector<std::string> superseded_credentials;
  // Access tokens issued and not yet signed out; a logout with any of them is accepted once.
  std::vector<std::string> access_tokens;
  std::size_t logouts = 0;
};

// One challenge as the service sees it.
struct hosted_challenge {
  std::string challenge_id;
  // The secret that its status and cancel requests must carry.
  std::string poll_secret;
  // "pending", "approved", "cancelled" or "exchanged".
  std::string state;
  // Status requests answered for it with the right poll secret.
  unsigned polls = 0;
};

class hosted_device_auth {
 public:
  // Answers a request to `route` (the path under the function's base, without its leading "/" or
  // a query, still percent-encoded, e.g. "challenges/ch-1/status"). Not thread-safe.
  [[nodiscard]] relay_response answer(const recorded_request& request, std::string_view route);

  void set_settings(device_auth_settings settings) { m_settings = std::move(settings); }

  // A device as an approved and exchanged challenge would have signed it in, without the
  // challenge: for a test that starts from a credential the desktop stored earlier. Its refresh
  // credential is issued (and listed) like an exchange's; it holds no access token yet.
  hosted_device sign_in_device();

  // A new access token for the signed-in device `device_id` (listed as issued), as a refresh
  // would give it; empty when there is no such device.
  std::string issue_access_token(const std::string& device_id);
  // The device an access token was issued to and is not signed out; none otherwise.
  [[nodiscard]] std::optional<std::string> device_of_token(std::string_view token) const;

  // Every secret issued so far, in order: poll secrets, manual codes, QR URIs, exchange tokens,
  // access tokens and refresh credentials.
  [[nodiscard]] const std::vector<std::string>& issued_secrets() const { return m_secrets; }
  [[nodiscard]] std::vector<hosted_device> devices() const;
  // Every challenge created so far, in the order of creation.
  [[nodiscard]] std::vector<hosted_challenge> challenges() const;

 private:
  enum class challenge_state { pending, approved, cancelled, exchanged };

  struct challenge {
    std::size_t number = 0;  // order of creation, from 1
    std::string poll_secret;
    std::string exchange_token;
    unsigned polls = 0;
    challenge_state state = challenge_state::pending;
  };

  relay_response create_challenge(const recorded_request& request);
  relay_response challenge_status(const recorded_request& request, const std::string& id);
  relay_response cancel_challenge(const recorded_request& request, const std::string& id);
  relay_response exchange(const recorded_request& request);
  relay_response refresh(const recorded_request& request);
  relay_response logout(const recorded_request& request);

  // A token answer for `device` with a new access token (and the device's current credential).
  relay_response token_answer(hosted_device& device);
  // A new random secret with a readable prefix, listed as issued.
  std::string issue(std::string_view prefix, std::size_t length);
  std::string random_text(std::string_view alphabet, std::size_t length);

  device_auth_settings m_settings;
  std::mt19937_64 m_random{std::random_device{}()};
  std::map<std::string, challenge> m_challenges;
  std::vector<hosted_device> m_devices;
  std::vector<std::string> m_secrets;
  std::size_t m_next_challenge = 1;
};

}  // namespace quillora::testing
