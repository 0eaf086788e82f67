#include "testing/fake_provider.hpp"

#include "testing/fake_server_support.hpp"
#include "testing/provider_session.hpp"

namespace quillora::testing {

std::optional<std::string> ws_recorded_connection::header(std::string_view name) const {
  return find_header(headers, name);
}

std::size_t ws_recorded_connection::count(ws_frame_kind kind) const {
  std::size_t n = 0;
  for (const auto& frame : frames) {
    n += frame.kind == kind ? 1 : 0;
  }
  return n;
}

// The plain half; the TLS one is in fake_provider_tls.cpp.
boost::asio::awaitable<void> serve_provider_connection(
    boost::beast::tcp_stream stream, std::shared_ptr<fake_provider::shared_state> state) {
  return detail::serve_upgrade(std::move(stream), std::move(state));
}

fake_provider::fake_provider(fake_provider_options options)
    : m_state(std::make_shared<shared_state>()), m_server(options.tls_identity) {
  serve_streams(m_server, [state = m_state](auto stream) {
    return serve_provider_connection(std::move(stream), state);
  });
}

fake_provider::fake_provider(const pem_identity& tls_identity)
    : fake_provider(fake_provider_options{.tls_identity = tls_identity}) {}

fake_provider::~fake_provider() {
  m_server.stop();
}

std::uint16_t fake_provider::port() const noexcept {
  return m_server.port();
}

std::string fake_provider::url(std::string_view path) const {
  return m_server.url("ws", "wss", path);
}

void fake_provider::add_script(ws_connection_script script) {
  m_state->book.add_script(std::move(script));
}

void fake_provider::add_script(std::vector<ws_script_step> steps) {
  ws_connection_script script;
  script.steps = std::move(steps);
  add_script(std::move(script));
}

void fake_provider::add_refusal(unsigned status, std::string body) {
  ws_connection_script script;
  script.refuse_status = status;
  script.refuse_body = std::move(body);
  add_script(std::move(script));
}

std::size_t fake_provider::connection_count() const {
  return m_state->book.record_count();
}

bool fake_provider::wait_for_connections(std::size_t count,
                                         std::chrono::milliseconds timeout) const {
  return m_state->book.wait(timeout,
                            [&](const auto& connections) { return connections.size() >= count; });
}

ws_recorded_connection fake_provider::connection(std::size_t index) const {
  return m_state->book.record(index);
}

bool fake_provider::wait_for_frames(std::size_t index, std::size_t count,
                                    std::chrono::milliseconds timeout) const {
  return m_state->book.wait(timeout, [&](const auto& connections) {
    return index < connections.size() && connections[index].frames.size() >= count;
  });
}

bool fake_provider::wait_for_end(std::size_t index, std::chrono::milliseconds timeout) const {
  return m_state->book.wait(timeout, [&](const auto& connections) {
    return index < connections.size() && connections[index].ended;
  });
}

void fake_provider::release(std::size_t index) {
  m_state->release(index);
}

}  // namespace quillora::testing
