/*
 * Routes each request to a queued answer or to one of two state machines, one for device sign-in
 * and one for usage. The server thread enters through `answer`, which records the request, derives
 * a route from its target and tries the matching script book before the machine. Calls from the
 * test reach the same books and machines under one mutex, so a change made during a test applies
 * to the next request that takes the lock. The machines meet in one place: the usage side asks the
 * sign-in side which device a token belongs to.
 */
#include "testing/fake_hosted_functions.hpp"

#include <deque>
#include <mutex>
#include <utility>
#include <variant>

#include "testing/fake_server_support.hpp"
#include "testing/http_answer.hpp"
#include "testing/server_stream.hpp"

namespace quillora::testing {

namespace {

std::string normalised_base(std::string base) {
  // Trailing slashes go first, so that "/" becomes "" and is not given a new leading slash.
  // "functions/v1//" becomes "functions/v1" here and "/functions/v1" below.
  while (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  if (!base.empty() && base.front() != '/') {
    base.insert(base.begin(), '/');
  }
  return base;
}

// The usage endpoint beside the device-auth function, without its final "/".
std::string usage_base_of(std::string_view base) {
  // "/functions/v1/device-auth" gives "/functions/v1/usage", "/api" gives "/api/usage", and the
  // root base "" gives "/usage".
  constexpr std::string_view k_suffix = "/device-auth";
  if (base.ends_with(k_suffix))
    base.remove_suffix(k_suffix.size());
  return std::string(base) + "/usage";
}

// The route under `base` ("" or "/a/b"), without its leading "/" and query.
std::optional<std::string> route_under(std::string_view base, std::string_view target) {
  // Without a "?" `find` returns npos, and `substr` then takes the whole target.
  std::string_view path = target.substr(0, target.find('?'));
  if (!path.starts_with(base)) {
    return std::nullopt;
  }
  path.remove_prefix(base.size());
  // The prefix must end at a segment boundary: under "/a/b" the target "/a/bc" leaves "c" and is
  // refused. "/a/b" itself leaves nothing and is refused too, while "/a/b/" gives the empty route.
  if (!path.starts_with('/')) {
    return std::nullopt;
  }
  path.remove_prefix(1);
  return std::string(path);
}

relay_response not_found() {
  relay_response r;
  r.status = 404;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = R"({"error":{"code":"not_found","message":"No such route"}})";
  return r;
}

}  // namespace

struct fake_hosted_functions::shared_state {
  explicit shared_state(std::string base)
      : base_path(std::move(base)), usage_path(usage_base_of(base_path)) {}

  struct route_script {
    std::string method;
    std::string pattern;
    std::deque<relay_response> answers;
  };

  // Must stay declared before usage_path, which is initialised from it; members are initialised in
  // declaration order.
  const std::string base_path;   // normalised: "" or "/a/b", without a trailing "/"
  const std::string usage_path;  // the same form
  // Used without taking `mutex`. No scripts are queued in it, hence the monostate; the answers lie
  // in the two books below.
  script_book<std::monostate, recorded_request> records;

  std::mutex mutex;
  std::vector<route_script> scripts;        // guarded by mutex
  std::vector<route_script> usage_scripts;  // guarded by mutex
  hosted_device_auth machine;               // guarded by mutex
  hosted_usage usage;                       // guarded by mutex

  std::optional<std::string> route_of(std::string_view target) const {
    return route_under(base_path, target);
  }
  std::optional<std::string> usage_route_of(std::string_view target) const {
    return route_under(usage_path, target);
  }

  // The next scripted answer of `book` for the request, under mutex.
  static std::optional<relay_response> scripted(std::vector<route_script>& book,
                                                const recorded_request& request,
                                                const std::string& route) {
    for (auto& s : book) {
      if (!s.answers.empty() && (s.method.empty() || s.method == request.method) &&
          route_matches(s.pattern, route)) {
        relay_response r = std::move(s.answers.front());
        s.answers.pop_front();
        return r;
      }
    }
    return std::nullopt;
  }

  static void add_script(std::vector<route_script>& book, std::string method, std::string route,
                         relay_response answer) {
    // Answers with the same method and pattern share one queue at the place of the first. Adding
    // A, B, A for patterns that match the same request serves both answers of A before that of B.
    for (auto& s : book) {
      if (s.method == method && s.pattern == route) {
        s.answers.push_back(std::move(answer));
        return;
      }
    }
    book.push_back({std::move(method), std::move(route), {}});
    book.back().answers.push_back(std::move(answer));
  }

  // Records the request and chooses its answer (server thread).
  relay_response answer(const recorded_request& request) {
    (void)records.record_and_take(request);
    // The usage endpoint first: under a base at the root it lies beneath the base too.
    if (const auto route = usage_route_of(request.target)) {
      // The request is already recorded at this point, so `wait_for_requests` can return before
      // its answer is chosen. A script meant for a request has to be queued before the client
      // sends it.
      std::lock_guard lock(mutex);
      if (auto r = scripted(usage_scripts, request, *route)) {
        return std::move(*r);
      }
      // Runs while `mutex` is held, so it asks the machine directly; going through a public member
      // function would lock the mutex a second time.
      return usage.answer(request, *route, [this](std::string_view token) {
        return machine.device_of_token(token);
      });
    }
    if (const auto route = route_of(request.target)) {
      std::lock_guard lock(mutex);
      if (auto r = scripted(scripts, request, *route)) {
        return std::move(*r);
      }
      return machine.answer(request, *route);
    }
    return not_found();
  }
};

fake_hosted_functions::fake_hosted_functions(hosted_functions_options options)
    : m_state(std::make_shared<shared_state>(normalised_base(std::move(options.base_path)))),
      m_server(options.tls_identity) {
  // Set before serving starts, so the first request already meets these settings and no lock is
  // needed.
  m_state->machine.set_settings(std::move(options.device_auth));
  // The handlers hold the state by shared pointer and not through `this`, so a stream that is
  // still finishing keeps it alive.
  serve_streams(m_server, [state = m_state](server_stream stream) {
    return serve_http_requests(std::move(stream),
                               [state](const recorded_request& r) { return state->answer(r); });
  });
}

fake_hosted_functions::~fake_hosted_functions() {
  m_server.stop();
}

std::uint16_t fake_hosted_functions::port() const noexcept {
  return m_server.port();
}

std::string fake_hosted_functions::base_url() const {
  return m_server.url("http", "https", m_state->base_path);
}

void fake_hosted_functions::script(std::string method, std::string route, relay_response answer) {
  std::lock_guard lock(m_state->mutex);
  shared_state::add_script(m_state->scripts, std::move(method), std::move(route),
                           std::move(answer));
}

void fake_hosted_functions::script_usage(std::string method, std::string route,
                                         relay_response answer) {
  std::lock_guard lock(m_state->mutex);
  shared_state::add_script(m_state->usage_scripts, std::move(method), std::move(route),
                           std::move(answer));
}

std::string fake_hosted_functions::usage_url() const {
  // usage_path is kept without a trailing slash, so the final "/" is added here.
  return m_server.url("http", "https", m_state->usage_path + "/");
}

std::string fake_hosted_functions::issue_access_token(const hosted_device& device) {
  std::lock_guard lock(m_state->mutex);
  // Only the device id is used; the other fields of `device` play no part.
  return m_state->machine.issue_access_token(device.device_id);
}

void fake_hosted_functions::set_usage(usage_settings settings) {
  std::lock_guard lock(m_state->mutex);
  m_state->usage.set_settings(std::move(settings));
}

std::vector<hosted_lease> fake_hosted_functions::leases() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->usage.leases();
}

std::vector<usage_key_use> fake_hosted_functions::usage_keys() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->usage.keys();
}

std::uint64_t fake_hosted_functions::available_seconds() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->usage.available_seconds();
}

std::vector<std::string> fake_hosted_functions::issued_proofs() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->usage.issued_proofs();
}

std::optional<std::string> fake_hosted_functions::usage_route_of(
    const recorded_request& request) const {
  // Needs no lock, since the path it reads is const after construction.
  return m_state->usage_route_of(request.target);
}

void fake_hosted_functions::set_device_auth(device_auth_settings settings) {
  std::lock_guard lock(m_state->mutex);
  m_state->machine.set_settings(std::move(settings));
}

hosted_device fake_hosted_functions::sign_in_device() {
  std::lock_guard lock(m_state->mutex);
  return m_state->machine.sign_in_device();
}

std::size_t fake_hosted_functions::request_count() const {
  return m_state->records.record_count();
}

bool fake_hosted_functions::wait_for_requests(std::size_t count,
                                              std::chrono::milliseconds timeout) const {
  // "At least" and not "exactly", so further requests that arrive before the waiter wakes do not
  // make it miss its condition.
  return m_state->records.wait(timeout,
                               [&](const auto& requests) { return requests.size() >= count; });
}

recorded_request fake_hosted_functions::request(std::size_t index) const {
  return m_state->records.record(index);
}

std::vector<recorded_request> fake_hosted_functions::requests() const {
  std::vector<recorded_request> out;
  // The count is read once, so requests that arrive during the loop are left out of the result.
  const std::size_t n = request_count();
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(request(i));
  }
  return out;
}

std::optional<std::string> fake_hosted_functions::route_of(const recorded_request& request) const {
  // With the base at the root, a usage request has a route here too: "/usage/leases" gives
  // "usage/leases", although `answer` sends it to the usage side, where its route is "leases".
  return m_state->route_of(request.target);
}

std::vector<std::string> fake_hosted_functions::issued_secrets() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->machine.issued_secrets();
}

std::vector<hosted_device> fake_hosted_functions::devices() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->machine.devices();
}

std::vector<hosted_challenge> fake_hosted_functions::challenges() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->machine.challenges();
}

}  // namespace quillora::testing
