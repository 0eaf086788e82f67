/*
 * Serves the desktop API state machine over HTTP, so that a test can replace, delay and inspect
 * its answers. Each request is recorded first, then may be held, and is then answered by a queued
 * script that matches it or else by the machine. The test's calls and the server's coroutines meet
 * in one shared state, whose mutex also guards the machine, which has no locking of its own. A
 * hold is armed before the request is sent, awaited with wait_held and ended with release_held.
 */
#include "testing/fake_desktop_api.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "testing/fake_server_support.hpp"
#include "testing/http_answer.hpp"
#include "testing/server_stream.hpp"

namespace quillora::testing {

namespace asio = boost::asio;

namespace {

constexpr std::string_view k_prefix = "/api/v1/desktop/";

// The query is cut off: "/api/v1/desktop/a/b?c=1" gives "a/b". Without a '?', find returns npos
// and substr keeps the whole rest.
std::optional<std::string> route_of(std::string_view target) {
  if (!target.starts_with(k_prefix)) {
    return std::nullopt;
  }
  target.remove_prefix(k_prefix.size());
  return std::string(target.substr(0, target.find('?')));
}

}  // namespace

// Held by shared_ptr from the object and from the server's handlers, so a coroutine still running
// keeps it alive.
struct fake_desktop_api::shared_state {
  explicit shared_state(desktop_api_settings settings) : machine(std::move(settings)) {}

  struct route_script {
    std::string method;
    std::string pattern;
    std::deque<relay_response> answers;
  };
  struct hold_spec {
    std::string method;
    std::string pattern;
  };

  // Used without `mutex`. A request enters it before any hold, so a held request already counts in
  // request_count and wait_for_requests.
  script_book<std::monostate, recorded_request> records;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<route_script> scripts;   // guarded by mutex
  desktop_api_machine machine;         // guarded by mutex
  std::optional<hold_spec> hold;       // guarded by mutex: not yet met
  bool hold_arrived = false;           // guarded by mutex
  bool released = false;               // guarded by mutex
  // Points at a timer in the frame of the waiting coroutine; null while no request waits.
  asio::steady_timer* gate = nullptr;  // guarded by mutex; touched on the server thread only
  bool stopped = false;                // guarded by mutex
  std::optional<asio::any_io_executor> executor;

  // An empty method matches every method.
  static bool matches(const std::string& method, const std::string& pattern,
                      const recorded_request& request, const std::string& route) {
    return (method.empty() || method == request.method) && route_matches(pattern, route);
  }

  // Records the request, holds it when a hold matches, and chooses its answer (server thread).
  asio::awaitable<relay_response> answer(const recorded_request& request) {
    (void)records.record_and_take(request);
    const auto route = route_of(request.target);
    bool must_hold = false;
    {
      std::lock_guard lock(mutex);
      if (hold && route && matches(hold->method, hold->pattern, request, *route)) {
        // A hold serves one request: clearing it here lets the next matching request pass.
        hold.reset();
        hold_arrived = true;
        must_hold = true;
        changed.notify_all();
      }
    }
    if (must_hold) {
      // The timer never expires by itself, so only a cancel from release_held ends the wait;
      // as_tuple turns that cancellation into a value instead of an exception.
      asio::steady_timer gate_timer(co_await asio::this_coro::executor,
                                    asio::steady_timer::time_point::max());
      bool wait = false;
      {
        std::lock_guard lock(mutex);
        // `released` is tested under the same lock that publishes the gate. A release that came
        // earlier skips the wait, and a later one finds the gate; otherwise a release between the
        // two steps would be lost and the request would wait forever.
        if (!released) {
          gate = &gate_timer;
          wait = true;
        }
      }
      if (wait) {
        (void)co_await gate_timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      std::lock_guard cleared(mutex);
      // Must happen before gate_timer goes out of scope, or a release posted later would cancel a
      // destroyed timer.
      gate = nullptr;
    }
    // Taken only after the wait: holding the mutex across a co_await would block the test's calls,
    // release_held among them.
    std::lock_guard lock(mutex);
    if (route) {
      for (auto& s : scripts) {
        // An emptied script stays in the list and is passed over, so later requests fall through
        // to another matching script or to the machine.
        if (!s.answers.empty() && matches(s.method, s.pattern, request, *route)) {
          relay_response r = std::move(s.answers.front());
          // The signature is still checked, so a failure is listed even though the scripted answer
          // goes out unchanged and the machine's pairings and sessions don't move.
          s.answers.pop_front();
          (void)machine.verify(request);
          co_return r;
        }
      }
    }
    co_return machine.answer(request, route);
  }
};

fake_desktop_api::fake_desktop_api(fake_desktop_api_options options)
    : m_state(std::make_shared<shared_state>(std::move(options.settings))),
      m_server(options.tls_identity) {
  m_state->executor = m_server.executor();
  serve_streams(m_server, [state = m_state](server_stream stream) {
    return serve_http_requests(
        std::move(stream),
        async_answer_chooser([state](const recorded_request& r) { return state->answer(r); }));
  });
}

fake_desktop_api::~fake_desktop_api() {
  stop();
}

void fake_desktop_api::stop() {
  {
    std::lock_guard lock(m_state->mutex);
    // Set before the server stops, so that a later release_held posts nothing to its executor. The
    // lock is dropped before the stop because a request in progress may still need it.
    m_state->stopped = true;
  }
  m_server.stop();
}

std::uint16_t fake_desktop_api::port() const noexcept {
  return m_server.port();
}

std::string fake_desktop_api::origin() const {
  return m_server.url("http", "https", "");
}

void fake_desktop_api::script(std::string method, std::string route, relay_response answer) {
  std::lock_guard lock(m_state->mutex);
  for (auto& s : m_state->scripts) {
    // Compared as text, not as patterns: answers for the same pair queue up in order, while "" and
    // "GET" on one route are two scripts, and the one added first wins when both match.
    if (s.method == method && s.pattern == route) {
      s.answers.push_back(std::move(answer));
      return;
    }
  }
  m_state->scripts.push_back({std::move(method), std::move(route), {}});
  m_state->scripts.back().answers.push_back(std::move(answer));
}

void fake_desktop_api::hold(std::string method, std::string route) {
  std::lock_guard lock(m_state->mutex);
  // There is one slot, so a new hold replaces one not yet met.
  m_state->hold = shared_state::hold_spec{std::move(method), std::move(route)};
  m_state->hold_arrived = false;
  m_state->released = false;
}

bool fake_desktop_api::wait_held(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_state->mutex);
  // The flag stays set until the next hold, so this also returns true at once when the request
  // arrived before the call.
  return m_state->changed.wait_for(lock, timeout, [&] { return m_state->hold_arrived; });
}

void fake_desktop_api::release_held() {
  std::lock_guard lock(m_state->mutex);
  m_state->released = true;
  if (m_state->stopped || !m_state->executor) {
    return;
  }
  // The timer may only be touched on the server thread, so the cancel is posted there. The gate is
  // looked up again when it runs, since the request may have moved on by then.
  asio::post(*m_state->executor, [state = m_state] {
    std::lock_guard inner(state->mutex);
    if (state->gate != nullptr) {
      state->gate->cancel();
    }
  });
}

void fake_desktop_api::set_settings(desktop_api_settings settings) {
  std::lock_guard lock(m_state->mutex);
  m_state->machine.set_settings(std::move(settings));
}

desktop_api_session fake_desktop_api::issue_session(std::string_view public_key) {
  std::lock_guard lock(m_state->mutex);
  return m_state->machine.issue_session(public_key);
}

std::size_t fake_desktop_api::request_count() const {
  return m_state->records.record_count();
}

bool fake_desktop_api::wait_for_requests(std::size_t count,
                                         std::chrono::milliseconds timeout) const {
  return m_state->records.wait(timeout,
                               [&](const auto& requests) { return requests.size() >= count; });
}

recorded_request fake_desktop_api::request(std::size_t index) const {
  return m_state->records.record(index);
}

std::vector<recorded_request> fake_desktop_api::requests() const {
  std::vector<recorded_request> out;
  const std::size_t n = request_count();
  for (std::size_t i = 0; i < n; ++i) {
    // The count is read once, so requests arriving during the copy are left out.
    out.push_back(request(i));
  }
  return out;
}

std::vector<std::string> fake_desktop_api::request_lines() const {
  std::vector<std::string> out;
  for (const auto& r : requests()) {
    // Gives "GET a/b" for a desktop path; a target outside the prefix is kept whole, query
    // included.
    out.push_back(r.method + " " + route_of(r.target).value_or(r.target));
  }
  return out;
}

std::vector<std::string> fake_desktop_api::signature_failures() const {
  std::lock_guard lock(m_state->mutex);
  // The machine returns a reference; the copy is made while the lock is still held.
  return m_state->machine.signature_failures();
}

std::vector<desktop_api_installation> fake_desktop_api::installations() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->machine.installations();
}

std::vector<desktop_api_pairing> fake_desktop_api::pairings() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->machine.pairings();
}

std::vector<desktop_api_session> fake_desktop_api::sessions() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->machine.sessions();
}

std::vector<std::string> fake_desktop_api::issued_secrets() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->machine.issued_secrets();
}

}  // namespace quillora::testing
