/*
 * Plays a metered usage service in memory. A request must pass the bearer check, then the route
 * and method checks; a POST then has its body checked and its route and idempotency key looked up,
 * so a repeated key gets the kept answer instead of moving a lease again. New keys lead to a lease
 * being prepared or moved through its states, and the resulting answer is kept for replay. Leases
 * draw on one shared pool of seconds, which only heartbeats reduce. The free functions that write
 * JSON from given fields touch none of this state and serve scripted answers.
 */
#include "testing/hosted_usage.hpp"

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

relay_response usage_error_answer(unsigned status, std::string_view code,
                                  std::string_view message) {
  return usage_json_answer(
      json::serialize(json::object{{"error", json::object{{"code", code}, {"message", message}}}}),
      status);
}

// Whole seconds in UTC, such as "2030-01-01T00:05:00Z": 20 characters, well inside the 32-byte
// buffer. gmtime_r fills the caller's struct, not a static one shared between threads.
std::string usage_utc_text(std::chrono::system_clock::time_point at) {
  const auto t = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The body's members named in `keys`, all strings; none when the body is not such an object.
std::optional<json::object> usage_string_body(const recorded_request& request,
                                              std::initializer_list<std::string_view> keys) {
  // With an error code the parser reports malformed JSON through `ec` instead of throwing, so a
  // bad body becomes a 400 answer and not an exception in the server.
  json::error_code ec;
  json::value body = json::parse(request.body, ec);
  if (ec || !body.is_object())
    return std::nullopt;
  // Members that are not in `keys` are let through, and an empty string counts as a string.
  for (auto key : keys) {
    const auto* member = body.get_object().if_contains(key);
    if (member == nullptr || !member->is_string())
      return std::nullopt;
  }
  return std::move(body.get_object());
}

// The key must be one that usage_string_body has already checked: a missing member makes at()
// throw.
std::string usage_text_of(const json::object& o, std::string_view key) {
  const auto& s = o.at(key).get_string();
  return {s.data(), s.size()};
}

// The pieces are views into `route` and live only as long as its text. "leases/lease-1/stop" gives
// three pieces, "leases/" gives two with the last one empty, and an empty route gives one empty
// piece, so callers may read the first piece without a size check.
std::vector<std::string_view> usage_segments_of(std::string_view route) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const auto slash = route.find('/', start);
    out.push_back(route.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos)
      return out;
    start = slash + 1;
  }
}

// `stopped` and `expires` are passed in because the lease keeps neither time. "stop" is true only
// for an exhausted lease; one the client stopped itself reports false. Times that are not set are
// written as null, so the members are present in each answer.
json::object usage_lease_object(const hosted_lease& lease,
                                const std::optional<std::string>& stopped,
                                std::string_view expires) {
  const auto& heartbeat = lease.last_heartbeat_at;
  json::object o;
  o["id"] = lease.id;
  o["status"] = lease.status;
  o["lease_version"] = lease.version;
  o["billable_seconds"] = lease.billable_seconds;
  o["prepared_expires_at"] = expires;
  o["last_heartbeat_at"] = heartbeat ? json::value(*heartbeat) : json::value(nullptr);
  o["stopped_at"] = stopped ? json::value(*stopped) : json::value(nullptr);
  o["stop"] = lease.status == "exhausted";
  return o;
}

}  // namespace

relay_response usage_json_answer(std::string body, unsigned status) {
  relay_response r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// No clock is read here: the expiry is fixed and "stopped_at" is null, so the text depends on the
// given fields alone.
std::string usage_lease_json(const usage_lease_fields& lease) {
  json::object o;
  o["id"] = lease.id;
  o["status"] = lease.status;
  o["lease_version"] = lease.lease_version;
  o["billable_seconds"] = lease.billable_seconds;
  o["prepared_expires_at"] = "2030-01-01T00:05:00Z";
  o["last_heartbeat_at"] =
      lease.last_heartbeat_at ? json::value(*lease.last_heartbeat_at) : json::value(nullptr);
  o["stopped_at"] = nullptr;
  o["stop"] = lease.stop;
  return json::serialize(o);
}

// The two parts are serialized JSON already, so joining them as text keeps the object valid;
// audience and token are escaped by the serializer.
std::string usage_prepare_json(const usage_lease_fields& lease, std::string_view audience,
                               std::string_view token) {
  std::string proof = json::serialize(json::object{{"audience", audience}, {"token", token}});
  return R"({"lease":)" + usage_lease_json(lease) + R"(,"proof":)" + proof + "}";
}

// "proofs" and "error" are independent: each is written only when its argument is given, and both
// may appear together.
std::string usage_operation_json(
    const usage_lease_fields& lease, std::optional<std::string_view> tts_proof,
    std::optional<std::pair<std::string_view, std::string_view>> error) {
  std::string body = R"({"lease":)" + usage_lease_json(lease) + R"(,"replayed":false)";
  if (tts_proof) {
    body += R"(,"proofs":)" +
            json::serialize(json::object{{"soniox_temp_key", "stk-scripted"}, {"tts", *tts_proof}});
  }
  if (error) {
    body += R"(,"error":)" +
            json::serialize(json::object{{"code", error->first}, {"message", error->second}});
  }
  return body + "}";
}

std::string usage_summary_json(std::uint64_t available_seconds) {
  return json::serialize(
      json::object{{"summary", json::object{{"available_seconds", available_seconds},
                                            {"prepared_lease_count", 0},
                                            {"active_lease_count", 0}}}});
}

// Refills the pool to the new amount, whatever was billed before. Leases, their heartbeat counts
// and the kept answers stay as they are. The amount is read from m_settings because `settings` has
// been moved from.
void hosted_usage::set_settings(usage_settings settings) {
  m_settings = std::move(settings);
  m_available = m_settings.available_seconds;
}

std::vector<hosted_lease> hosted_usage::leases() const {
  return m_leases;
}

// Letters and digits only, so a lease id made from this text needs no percent-encoding and can be
// compared directly with a piece of the route. The distribution includes both its bounds, hence
// size() - 1.
std::string hosted_usage::random_text(std::size_t length) {
  constexpr std::string_view alphabet = "abcdefghijkmnopqrstuvwxyz23456789";
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < length; ++i)
    out.push_back(alphabet[pick(m_random)]);
  return out;
}

// Both lists are filled here, so a new kind of proof must also be made through this method to show
// up in issued_proofs() and in the secret list.
std::string hosted_usage::issue(std::string_view prefix) {
  std::string proof(prefix);
  proof += random_text(24);
  m_proofs.push_back(proof);
  note_secret(proof);
  return proof;
}

relay_response hosted_usage::answer(const recorded_request& request, std::string_view route,
                                    const token_check& device_of) {
  constexpr std::string_view k_bearer = "Bearer ";
  const auto authorization = request.header("Authorization");
  std::optional<std::string> device;
  // A repeated Authorization header is refused even when each value would be valid. The prefix is
  // compared with its exact case, and the rest goes to the check unchanged.
  if (request.header_count("Authorization") == 1 && authorization &&
      authorization->starts_with(k_bearer))
    device = device_of(std::string_view(*authorization).substr(k_bearer.size()));
  if (!device)
    return usage_error_answer(401, "invalid_token", "Access token is invalid");

  const auto segments = usage_segments_of(route);
  const bool post = request.method == "POST";
  if (segments.size() == 1 && segments[0] == "summary") {
    if (request.method != "GET")
      return usage_error_answer(405, "method_not_allowed", "Method not allowed");
    return summary(*device);
  }
  // The operation's name is not checked here: operate answers an unknown one, after it has looked
  // up the lease.
  const bool lease_route =
      segments[0] == "leases" && (segments.size() == 1 || segments.size() == 3);
  if (!lease_route)
    return usage_error_answer(404, "not_found", "No such route");
  if (!post)
    return usage_error_answer(405, "method_not_allowed", "Method not allowed");

  const bool prepare_route = segments.size() == 1;
  auto body = prepare_route ? usage_string_body(
                                  request, {"client_instance_id", "client_type", "idempotency_key"})
                            : usage_string_body(request, {"idempotency_key"});
  if (!body || (prepare_route && usage_text_of(*body, "client_type") != "desktop"))
    return usage_error_answer(400, "invalid_request", "Request body is invalid");
  const std::string key = usage_text_of(*body, "idempotency_key");
  const auto replay = m_replays.find({std::string(route), key});
  // Logged before the request is carried out, so keys of requests that are refused below appear
  // too.
  m_keys.push_back({std::string(route), key, replay != m_replays.end()});
  if (replay != m_replays.end()) {
    // A replay does not reach operate, so its stop is counted here. Two stops with the same key
    // give stops == 2, while the version goes up once.
    if (!prepare_route && segments[2] == "stop") {
      for (auto& lease : m_leases) {
        if (lease.id == segments[1])
          ++lease.stops;
      }
    }
    relay_response again = replay->second;
    // The 16 characters are the length of "replayed":false with its quotes; the serializer writes
    // no spaces, so the text matches. Prepare answers and errors have no such member and are
    // repeated unchanged.
    if (const auto at = again.body.find(R"("replayed":false)"); at != std::string::npos)
      again.body.replace(at, 16, R"("replayed":true)");
    return again;
  }

  relay_response out;
  if (prepare_route) {
    // Returns before the answer is kept, so the same key can still succeed later with the right
    // instance id.
    if (usage_text_of(*body, "client_instance_id") != *device)
      return usage_error_answer(403, "device_mismatch",
                                "Client instance does not match the device");
    out = prepare(request, *device);
  } else {
    out = operate(std::string(segments[1]), segments[2], *device);
  }
  // Refusals from prepare and operate are kept as well: a key answered with 402 gets 402 again
  // even after set_settings has refilled the pool.
  m_replays.emplace(std::pair{std::string(route), key}, out);
  return out;
}

relay_response hosted_usage::prepare(const recorded_request& /*request*/,
                                     const std::string& device_id) {
  // Preparing reserves nothing: several leases can be prepared against the same remaining seconds,
  // and this check only needs one second to be left.
  if (m_available == 0)
    return usage_error_answer(402, "usage_exhausted", "Available usage is exhausted");
  hosted_lease lease;
  // Leases are never removed, so the count gives each a new number, from 1 in order of creation.
  lease.id = "lease-" + std::to_string(m_leases.size() + 1) + "-" + random_text(8);
  lease.device_id = device_id;
  lease.status = "prepared";
  lease.version = 1;
  lease.bootstrap_proof = issue("bp-");
  const auto now = std::chrono::system_clock::now();
  // Built before the lease is moved into the list, since it reads the lease's fields.
  json::object o{{"lease", usage_lease_object(lease, std::nullopt,
                                              usage_utc_text(now + std::chrono::minutes(5)))},
                 {"proof", json::object{{"audience", m_settings.bootstrap_audience},
                                        {"token", lease.bootstrap_proof}}}};
  m_leases.push_back(std::move(lease));
  return usage_json_answer(json::serialize(o));
}

// Moves a lease from "prepared" to "active" and on to "exhausted" or "stopped". Each accepted
// change raises the version by one; a refused request leaves the lease untouched.
relay_response hosted_usage::operate(const std::string& lease_id, std::string_view operation,
                                     const std::string& device_id) {
  auto it = std::find_if(m_leases.begin(), m_leases.end(),
                         [&](const hosted_lease& l) { return l.id == lease_id; });
  // Another device's lease gets the same answer as an unknown one.
  if (it == m_leases.end() || it->device_id != device_id)
    return usage_error_answer(404, "lease_not_found", "Lease not found");
  hosted_lease& lease = *it;
  const auto now = std::chrono::system_clock::now();
  const std::string expires = usage_utc_text(now + std::chrono::minutes(5));
  std::optional<std::string> stopped_at;
  bool with_proofs = false;

  // Tested before the closed check, because a stop is accepted in each state, including
  // "exhausted". A further stop with a new key is counted and answered with the current time, but
  // leaves the version alone.
  if (operation == "stop") {
    ++lease.stops;
    if (lease.status != "stopped") {
      lease.status = "stopped";
      ++lease.version;
    }
    stopped_at = usage_utc_text(now);
  } else if (lease.status == "stopped" || lease.status == "exhausted") {
    return usage_error_answer(409, "lease_closed", "Lease is closed");
  } else if (operation == "activate") {
    if (lease.status != "prepared")
      return usage_error_answer(409, "lease_not_prepared", "Lease is not prepared");
    lease.status = "active";
    ++lease.version;
    with_proofs = true;
  } else if (operation == "heartbeat") {
    if (lease.status != "active")
      return usage_error_answer(409, "lease_not_active", "Lease is not active");
    ++lease.heartbeats;
    ++lease.version;
    // Billing is capped at what is left, so the unsigned pool cannot wrap. With 20 seconds left
    // and 15 per heartbeat, the first bills 15, and the second bills 5 and exhausts the lease.
    const auto billed = std::min(m_available, m_settings.heartbeat_seconds);
    lease.billable_seconds += billed;
    m_available -= billed;
    lease.last_heartbeat_at = usage_utc_text(now);
    // The lease's count was raised above, so a setting of 1 matches its first heartbeat; an empty
    // setting matches none. A pool drained by another lease also ends this one, at a bill of 0.
    // The exhausting heartbeat still succeeds, but carries no proofs.
    if (m_available == 0 || m_settings.exhaust_on_heartbeat == lease.heartbeats)
      lease.status = "exhausted";
    else
      with_proofs = true;
  } else {
    return usage_error_answer(404, "not_found", "No such route");
  }

  // Written as false here; answer() turns it to true in the text when the key comes again.
  json::object o{{"lease", usage_lease_object(lease, stopped_at, expires)}, {"replayed", false}};
  if (with_proofs) {
    // Issued before the "stk-" key, which fixes their order in issued_proofs(). Only the "tts-"
    // proof is stored on the lease.
    lease.tts_proofs.push_back(issue("tts-"));
    o["proofs"] =
        json::object{{"soniox_temp_key", issue("stk-")}, {"tts", lease.tts_proofs.back()}};
  }
  return usage_json_answer(json::serialize(o));
}

// The counts cover the asking device, while the seconds are the whole pool's. Exhausted and
// stopped leases count in neither number.
relay_response hosted_usage::summary(const std::string& device_id) const {
  std::uint64_t prepared = 0;
  std::uint64_t active = 0;
  for (const auto& lease : m_leases) {
    if (lease.device_id != device_id)
      continue;
    prepared += lease.status == "prepared" ? 1 : 0;
    active += lease.status == "active" ? 1 : 0;
  }
  return usage_json_answer(
      json::serialize(json::object{{"summary", json::object{{"available_seconds", m_available},
                                                            {"prepared_lease_count", prepared},
                                                            {"active_lease_count", active}}}}));
}

}  // namespace quillora::testing
