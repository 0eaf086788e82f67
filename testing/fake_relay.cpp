/*
 * Plays queued HTTP answers to clients and records what they sent. A request read from a
 * connection goes to `answer`, which records it and takes the next response from the script book,
 * the same book the test fills and waits on. Queue a response before its request arrives, since an
 * empty queue yields a 404 at once.
 */
#include "testing/fake_relay.hpp"

#include <utility>

#include "testing/fake_relay_origin_support.hpp"
#include "testing/fake_server_support.hpp"
#include "testing/http_answer.hpp"
#include "testing/server_stream.hpp"

namespace quillora::testing {

std::optional<std::string> recorded_request::header(std::string_view name) const {
  return find_header(headers, name);
}

std::size_t recorded_request::header_count(std::string_view name) const {
  return count_headers(headers, name);
}

struct fake_relay::shared_state {
  script_book<relay_response, recorded_request> book;

  // Records the request and picks its answer (server thread).
  relay_response answer(const recorded_request& request) {
    if (std::optional<relay_response> queued = book.record_and_take(request).second) {
      return std::move(*queued);
    }
    // The other fields keep their defaults, so the 404 goes out without delay and with a
    // Content-Length matching its body.
    relay_response missing;
    missing.status = 404;
    missing.body = "no scripted answer";
    return missing;
  }
};

// The returned function shares ownership of the state, so it stays usable even if the fake that
// made it is gone.
answer_chooser scripted_answers(std::shared_ptr<fake_relay::shared_state> state) {
  return [state = std::move(state)](const recorded_request& r) {
    return state->answer(r);
  };
}

fake_relay::fake_relay(fake_relay_options options)
    : m_state(std::make_shared<shared_state>()), m_server(options.tls_identity) {
  // Every connection gets its own chooser over the one shared state, so answers follow the order
  // of requests across connections: two clients sending one request each use up two responses.
  serve_streams(m_server, [state = m_state](server_stream stream) {
    return serve_http_requests(std::move(stream), scripted_answers(state));
  });
}

fake_relay::fake_relay(const pem_identity& tls_identity)
    : fake_relay(fake_relay_options{.tls_identity = tls_identity}) {}

fake_relay::~fake_relay() {
  m_server.stop();
}

std::uint16_t fake_relay::port() const noexcept {
  return m_server.port();
}

std::string fake_relay::url(std::string_view path) const {
  return m_server.url("http", "https", path);
}

void fake_relay::add_response(relay_response response) {
  m_state->book.add_script(std::move(response));
}

std::size_t fake_relay::request_count() const {
  return m_state->book.record_count();
}

bool fake_relay::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  // The test is "at least", so requests beyond `count` don't make the wait fail.
  return m_state->book.wait(timeout,
                            [&](const auto& requests) { return requests.size() >= count; });
}

recorded_request fake_relay::request(std::size_t index) const {
  return m_state->book.record(index);
}

}  // namespace quillora::testing
