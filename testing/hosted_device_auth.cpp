/*
 * Plays a device sign-in service in memory: answer() routes a recorded request to a handler, which
 * checks its body and secrets and returns a JSON response. A challenge becomes approved by being
 * polled, and exchange() then trades its token for a device with a refresh credential and an
 * access token. After that, refresh() replaces the credential and logout() drops an access token.
 * Secrets are entered in m_secrets and passed to note_secret() before an answer carries them.
 * Nothing here locks, so calls on one object must not overlap.
 */
#include "testing/hosted_device_auth.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "testing/secret_list.hpp"

namespace quillora::testing {

namespace json = boost::json;

namespace {

relay_response json_answer(unsigned status, const json::value& body) {
  relay_response r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = json::serialize(body);
  return r;
}

// The service's error envelope.
relay_response error_answer(unsigned status, std::string_view code, std::string_view message) {
  return json_answer(status,
                     json::object{{"error", json::object{{"code", code}, {"message", message}}}});
}

// The request body as an object whose named members are all strings; none when it is not.
std::optional<json::object> string_members(const recorded_request& request,
                                           std::initializer_list<std::string_view> required) {
  // With an error code, malformed JSON is reported in ec instead of by an exception. Members
  // beyond the required ones are accepted, so a caller checks optional ones itself, as
  // create_challenge() does for app_version.
  json::error_code ec;
  json::value body = json::parse(request.body, ec);
  if (ec || !body.is_object()) {
    return std::nullopt;
  }
  for (auto name : required) {
    const auto* member = body.get_object().if_contains(name);
    if (member == nullptr || !member->is_string()) {
      return std::nullopt;
    }
  }
  return std::move(body.get_object());
}

// Needs an object that string_members() has passed with this name required: at() throws for a
// missing member, and get_string() has a string value as its precondition.
std::string text_of(const json::object& o, std::string_view name) {
  const auto& s = o.at(name).get_string();
  return std::string(s.data(), s.size());
}

relay_response bad_request() {
  return error_answer(400, "invalid_request", "Request body is invalid");
}

// One percent-encoded path segment, decoded; none when an escape is broken.
std::optional<std::string> decode_segment(std::string_view segment) {
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out.push_back(segment[i]);
      continue;
    }
    // Two digits must follow the percent sign: "%4" ends too early and gives none, while "%2F"
    // gives 2 * 16 + 15 = 47, a slash.
    if (i + 2 >= segment.size()) {
      return std::nullopt;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') {
        return c - '0';
      }
      if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
      }
      if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
      }
      return -1;
    };
    const int high = hex(segment[i + 1]);
    const int low = hex(segment[i + 2]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(high * 16 + low));
    // Leaves i on the second digit; the loop's own ++i then moves past it.
    i += 2;
  }
  return out;
}

std::string ten_minutes_from_now() {
  const auto at = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() +
                                                       std::chrono::minutes(10));
  std::tm utc{};
  // gmtime_r fills the caller's own struct and gives UTC, which the literal Z in the format
  // promises. The text has 20 characters and fits the buffer with its terminator.
  gmtime_r(&at, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

// Draws each character evenly from m_random. The alphabet must not be empty: size() - 1 would wrap
// to the largest size_t and the index would run out of range.
std::string hosted_device_auth::random_text(std::string_view alphabet, std::size_t length) {
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    out.push_back(alphabet[pick(m_random)]);
  }
  return out;
}

// Joins the prefix and `length` random characters, 35 in all for "rc-" and 32, and registers the
// result before handing it out. The alphabet omits l, I, O, 0 and 1, which are easily confused.
std::string hosted_device_auth::issue(std::string_view prefix, std::size_t length) {
  std::string secret(prefix);
  secret += random_text("abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789", length);
  m_secrets.push_back(secret);
  note_secret(secret);
  return secret;
}

// Returns a copy, so later sign-ins, refreshes and logouts do not show in it.
std::vector<hosted_device> hosted_device_auth::devices() const {
  return m_devices;
}

// Sorts by creation number, because ids compared as text would put "ch-10-" before "ch-2-".
std::vector<hosted_challenge> hosted_device_auth::challenges() const {
  std::vector<std::pair<std::size_t, hosted_challenge>> numbered;
  for (const auto& [id, c] : m_challenges) {
    const char* state = "pending";
    switch (c.state) {
      case challenge_state::pending:
        break;
      case challenge_state::approved:
        state = "approved";
        break;
      case challenge_state::cancelled:
        state = "cancelled";
        break;
      case challenge_state::exchanged:
        state = "exchanged";
        break;
    }
    numbered.emplace_back(c.number, hosted_challenge{id, c.poll_secret, state, c.polls});
  }
  std::sort(numbered.begin(), numbered.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<hosted_challenge> out;
  for (auto& [number, c] : numbered) {
    out.push_back(std::move(c));
  }
  return out;
}

relay_response hosted_device_auth::answer(const recorded_request& request, std::string_view route) {
  std::vector<std::string_view> segments;
  // Splits at each slash and keeps empty pieces: an empty route gives one empty segment and
  // "refresh/" gives two, and both end in 404. The id is decoded only after the split, so an
  // escaped slash in it cannot add a segment.
  for (std::size_t start = 0;;) {
    const auto slash = route.find('/', start);
    segments.push_back(
        route.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) {
      break;
    }
    start = slash + 1;
  }
  const bool post = request.method == "POST";
  const bool get = request.method == "GET";
  if (segments.size() == 1) {
    const auto name = segments[0];
    if (name == "challenges" || name == "exchange" || name == "refresh" || name == "logout") {
      // A known path with the wrong method gets 405; an unknown path gets 404 whatever the method.
      if (!post) {
        return error_answer(405, "method_not_allowed", "Method not allowed");
      }
      if (name == "challenges") {
        return create_challenge(request);
      }
      if (name == "exchange") {
        return exchange(request);
      }
      if (name == "refresh") {
        return refresh(request);
      }
      return logout(request);
    }
  }
  if (segments.size() == 3 && segments[0] == "challenges" &&
      (segments[2] == "status" || segments[2] == "cancel")) {
    const auto id = decode_segment(segments[1]);
    if (!id) {
      return error_answer(400, "invalid_request", "Challenge id is malformed");
    }
    if (segments[2] == "status") {
      return get ? challenge_status(request, *id)
                 : error_answer(405, "method_not_allowed", "Method not allowed");
    }
    return post ? cancel_challenge(request, *id)
                : error_answer(405, "method_not_allowed", "Method not allowed");
  }
  return error_answer(404, "not_found", "No such route");
}

relay_response hosted_device_auth::create_challenge(const recorded_request& request) {
  auto body = string_members(request, {"device_name", "installation_id", "platform"});
  if (!body) {
    return bad_request();
  }
  if (const auto* version = body->if_contains("app_version"); version && !version->is_string()) {
    return bad_request();
  }
  challenge c;
  c.number = m_next_challenge++;
  // The running number keeps ids distinct even if the random part repeats.
  const std::string id =
      "ch-" + std::to_string(c.number) + "-" + random_text("0123456789abcdef", 8);
  c.poll_secret = issue("ps-", 24);
  std::string manual_code =
      random_text("ABCDEFGHJKLMNPQRSTUVWXYZ", 4) + "-" + random_text("ABCDEFGHJKLMNPQRSTUVWXYZ", 4);
  // The code and the URI are not made by issue(), so they are registered here, the URI as an entry
  // of its own.
  m_secrets.push_back(manual_code);
  note_secret(manual_code);
  const std::string qr_uri = "https://approve.quillora.invalid/device?code=" + manual_code;
  m_secrets.push_back(qr_uri);
  note_secret(qr_uri);
  // A configured value is sent as it stands. The expiry is only reported to the client; no handler
  // compares it with the clock.
  const std::string expires_at =
      m_settings.expires_at.empty() ? ten_minutes_from_now() : m_settings.expires_at;
  // Must be built before c is moved into the map, because it reads c.poll_secret.
  auto answer = json_answer(200, json::object{{"challenge_id", id},
                                              {"manual_code", manual_code},
                                              {"qr_uri", qr_uri},
                                              {"expires_at", expires_at},
                                              {"poll_secret", c.poll_secret}});
  m_challenges.emplace(id, std::move(c));
  return answer;
}

relay_response hosted_device_auth::challenge_status(const recorded_request& request,
                                                    const std::string& id) {
  auto it = m_challenges.find(id);
  if (it == m_challenges.end()) {
    return error_answer(404, "challenge_not_found", "Challenge not found");
  }
  challenge& c = it->second;
  // The header must come exactly once, so a repeated one is refused even if its value is right. A
  // refused request does not count as a poll and cannot bring approval nearer.
  if (request.header_count("X-Poll-Secret") != 1 ||
      request.header("X-Poll-Secret") != c.poll_secret) {
    return error_answer(401, "invalid_poll_secret", "Poll secret is invalid");
  }
  ++c.polls;
  switch (c.state) {
    case challenge_state::cancelled:
      return json_answer(200, json::object{{"status", "cancelled"}});
    case challenge_state::exchanged:
      return json_answer(200, json::object{{"status", "exchanged"}});
    case challenge_state::approved:
      break;
    case challenge_state::pending:
      // With approve_on_poll at 3, polls 1 and 2 answer pending, and poll 3 approves and carries
      // the token at once. The token is issued only on this change, so later polls repeat the same
      // one.
      if (c.polls < m_settings.approve_on_poll) {
        return json_answer(200, json::object{{"status", "pending"}});
      }
      c.state = challenge_state::approved;
      c.exchange_token = issue("xt-", 24);
      break;
  }
  return json_answer(200,
                     json::object{{"status", "approved"}, {"exchange_token", c.exchange_token}});
}

relay_response hosted_device_auth::cancel_challenge(const recorded_request& request,
                                                    const std::string& id) {
  auto body = string_members(request, {"idempotency_key", "poll_secret"});
  if (!body) {
    return bad_request();
  }
  auto it = m_challenges.find(id);
  if (it == m_challenges.end()) {
    return error_answer(404, "challenge_not_found", "Challenge not found");
  }
  if (text_of(*body, "poll_secret") != it->second.poll_secret) {
    return error_answer(401, "invalid_poll_secret", "Poll secret is invalid");
  }
  // An exchanged challenge keeps its state, though the answer is the same, as it is for a repeated
  // cancel. Cancelling an approved challenge voids its token: exchange() then fails its state
  // check and answers 401.
  if (it->second.state != challenge_state::exchanged) {
    it->second.state = challenge_state::cancelled;
  }
  return json_answer(200, json::object{{"cancelled", true}});
}

relay_response hosted_device_auth::exchange(const recorded_request& request) {
  auto body = string_members(request, {"challenge_id", "exchange_token", "idempotency_key"});
  if (!body) {
    return bad_request();
  }
  auto it = m_challenges.find(text_of(*body, "challenge_id"));
  if (it == m_challenges.end()) {
    return error_answer(404, "challenge_not_found", "Challenge not found");
  }
  challenge& c = it->second;
  // Comes before the token check, so a second exchange gets 409 even with a wrong token; the state
  // test below would otherwise turn it into a 401.
  if (c.state == challenge_state::exchanged) {
    return error_answer(409, "exchange_token_used", "Exchange token was already used");
  }
  if (c.state != challenge_state::approved ||
      text_of(*body, "exchange_token") != c.exchange_token) {
    return error_answer(401, "invalid_exchange_token", "Exchange token is invalid");
  }
  // Marks the challenge as spent, so one challenge signs in at most one device.
  c.state = challenge_state::exchanged;
  sign_in_device();
  // Passes the stored device, not the copy that sign_in_device() returns: token_answer() adds the
  // access token to the object it is given, and logout() and device_of_token() search only the
  // stored ones.
  return token_answer(m_devices.back());
}

// Stores a device that has a refresh credential but no access token yet; token_answer() or
// issue_access_token() adds one later.
hosted_device hosted_device_auth::sign_in_device() {
  hosted_device device;
  // A version 4 UUID, lower-case hyphenated, as the service names devices.
  device.device_id = random_text("0123456789abcdef", 8) + "-" + random_text("0123456789abcdef", 4) +
                     "-4" + random_text("0123456789abcdef", 3) + "-" + random_text("89ab", 1) +
                     random_text("0123456789abcdef", 3) + "-" + random_text("0123456789abcdef", 12);
  device.refresh_credential = issue("rc-", 32);
  m_devices.push_back(device);
  return device;
}

relay_response hosted_device_auth::refresh(const recorded_request& request) {
  auto body = string_members(request, {"device_id", "idempotency_key", "refresh_credential"});
  if (!body) {
    return bad_request();
  }
  const std::string device_id = text_of(*body, "device_id");
  const std::string credential = text_of(*body, "refresh_credential");
  auto it = std::find_if(m_devices.begin(), m_devices.end(),
                         [&](const hosted_device& d) { return d.device_id == device_id; });
  if (it == m_devices.end()) {
    return error_answer(401, "credential_invalid", "Refresh credential is invalid");
  }
  // A credential works once. The old one is kept in the superseded list, so presenting it again is
  // told apart from a credential the device never had. Access tokens issued earlier stay valid.
  if (credential == it->refresh_credential) {
    it->superseded_credentials.push_back(std::move(it->refresh_credential));
    it->refresh_credential = issue("rc-", 32);
    return token_answer(*it);
  }
  // Reuse is only reported: the device's current credential and its access tokens stay as they
  // are.
  const auto& old = it->superseded_credentials;
  if (std::find(old.begin(), old.end(), credential) != old.end()) {
    return error_answer(401, "credential_reuse_detected", "Refresh credential was already used");
  }
  return error_answer(401, "credential_invalid", "Refresh credential is invalid");
}

relay_response hosted_device_auth::logout(const recorded_request& request) {
  auto body = string_members(request, {"idempotency_key"});
  if (!body) {
    return bad_request();
  }
  const auto authorization = request.header("Authorization");
  constexpr std::string_view k_bearer = "Bearer ";
  // Needs a single Authorization header with exactly this prefix, case included; anything else
  // falls through to the 401 at the end.
  if (request.header_count("Authorization") == 1 && authorization &&
      authorization->starts_with(k_bearer)) {
    const std::string token = authorization->substr(k_bearer.size());
    for (auto& device : m_devices) {
      auto& tokens = device.access_tokens;
      // Only the presented token goes; the device's other tokens and its refresh credential still
      // work, and a repeated logout with the same token gets 401. Returning straight after the
      // erase means no invalidated iterator is used.
      if (auto t = std::find(tokens.begin(), tokens.end(), token); t != tokens.end()) {
        tokens.erase(t);
        ++device.logouts;
        return json_answer(200, json::object{{"signed_out", true}});
      }
    }
  }
  return error_answer(401, "invalid_token", "Access token is invalid");
}

// Adds a token beside the device's earlier ones without any request. For an unknown device it
// issues nothing and returns an empty string.
std::string hosted_device_auth::issue_access_token(const std::string& device_id) {
  for (auto& device : m_devices) {
    if (device.device_id == device_id) {
      device.access_tokens.push_back(issue("at-", 32));
      return device.access_tokens.back();
    }
  }
  return {};
}

// Searches the current token lists, so a token stops leading to its device once logout() has
// erased it.
std::optional<std::string> hosted_device_auth::device_of_token(std::string_view token) const {
  for (const auto& device : m_devices) {
    if (std::find(device.access_tokens.begin(), device.access_tokens.end(), token) !=
        device.access_tokens.end())
      return device.device_id;
  }
  return std::nullopt;
}

// Adds a new access token to the device and sends it with the refresh credential the device holds
// at that moment, so refresh() must replace the credential before it calls this.
relay_response hosted_device_auth::token_answer(hosted_device& device) {
  const std::string access_token = issue("at-", 32);
  device.access_tokens.push_back(access_token);
  json::object body{{"access_token", access_token},
                    {"device_id", device.device_id},
                    {"refresh_credential", device.refresh_credential}};
  // Without a configured display text the answer has no account member at all, rather than a null
  // one.
  if (m_settings.account_display) {
    body["account"] = json::object{{"display", *m_settings.account_display}};
  }
  return json_answer(200, body);
}

}  // namespace quillora::testing
