#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "testing/local_server.hpp"
#include "testing/test_certificates.hpp"

namespace quillora::testing {

// A scripted WebSocket server for tests of WebSocket clients (the speech provider, the relay's
// speech socket). It records everything each connection receives and plays a script per
// connection. Plain ws, or wss with a certificate made at test time.

enum class ws_frame_kind { text, binary, ping, pong, close };

struct ws_received_frame {
  ws_frame_kind kind = ws_frame_kind::text;
  // The message, the Ping/Pong data, or the close reason.
  std::string payload;
  // close: the status code; absent when the Close frame had an empty body.
  std::optional<std::uint16_t> close_code;
  // When the server had read the whole frame (real time): lets a test compare how much audio
  // arrived with how long it took to arrive.
  std::chrono::steady_clock::time_point received_at;
};

// In a `send_text` payload, this text stands for the "requestId" of the last text message the
// connection received (the empty text while none carried one): lets a script answer a client
// whose request ids it cannot know, such as the speech queue's. The id is read as the text
// between `"requestId":"` and the next `"`, as the client's compact JSON writes it.
inline constexpr std::string_view k_echo_request_id = "{{requestId}}";

// One step of a connection's script. Steps run in order, each after the previous one finished.
namespace ws_step {
// Sends one text message; every `k_echo_request_id` in it is replaced first.
struct send_text {
  std::string payload;
};
struct send_binary {
  std::string payload;
};
struct send_ping {
  std::string payload;
};
struct send_pong {
  std::string payload;
};
// Starts the closing handshake: sends the Close frame (an empty body when `code` is absent) and
// waits up to 5 s for the client's Close, which is recorded, then ends the connection.
struct send_close {
  std::optional<std::uint16_t> code;
  std::string reason;
};
// Writes bytes on the connection as they are, below the WebSocket framing (inside TLS under
// TLS): malformed or oversized frames.
struct send_raw {
  std::string bytes;
};
// Ends the TCP connection without a Close frame (and, under TLS, without close_notify).
struct drop {};
// Neither reads a further frame nor writes for this long (the rest of the test by default).
// A frame that was being read when the stall began is still recorded.
struct stall {
  std::chrono::milliseconds duration = std::chrono::hours(1);
};
// Waits, still reading and recording.
struct pause {
  std::chrono::milliseconds duration;
};
// Waits until this connection has recorded `count` frames in total. Past `timeout` the script
// stops there and the failure is recorded in `script_errors`.
struct wait_frames {
  std::size_t count = 1;
  std::chrono::milliseconds timeout{5000};
};
// Waits until the test calls `fake_provider::release` for this connection, still reading and
// recording: lets a test pace the provider by events of its own (a manual clock's time, what the
// client has done). Each release lets one such step pass, also one given before the step was
// reached. Past `timeout` the script stops there and the failure is recorded in `script_errors`.
struct wait_release {
  std::chrono::milliseconds timeout{20000};
};
// Stops (or resumes) reading frames. At the start of a script, before any other step, it takes
// effect before the first frame is read; later, after the frame being read.
struct stop_reading {};
struct resume_reading {};
// Waits, still reading, until the test calls fake_provider::release() (each call lets one
// hold go on). Past `timeout` the script stops there and the failure is recorded.
struct hold {
  std::chrono::milliseconds timeout{10000};
};
}  // namespace ws_step

using ws_script_step =
    std::variant<ws_step::send_text, ws_step::send_binary, ws_step::send_ping, ws_step::send_pong,
                 ws_step::send_close, ws_step::send_raw, ws_step::drop, ws_step::stall,
                 ws_step::pause, ws_step::wait_frames, ws_step::stop_reading,
                 ws_step::resume_reading, ws_step::hold, ws_step::wait_release>;

struct ws_connection_script {
  // Answer the upgrade request with this HTTP status (and body) instead of 101, then close.
  std::optional<unsigned> refuse_status;
  std::string refuse_body;
  std::vector<ws_script_step> steps;
};

// What one connection received. Frames are messages as the client sent them (a fragmented
// message counts once), plus every control frame.
struct ws_recorded_connection {
  std::string target;
  // The upgrade request's headers, in order, as received.
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<ws_received_frame> frames;
  // The connection has ended (the client closed it, or the script ended it).
  bool ended = false;
  std::vector<std::string> script_errors;

  // The first value of a header, compared without regard to ASCII case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  [[nodiscard]] std::size_t count(ws_frame_kind kind) const;
};

// Called on the server thread as soon as a text or binary message of connection `index` has
// been read, before it is recorded: the closest point to the frame's arrival on the socket, for
// benchmarks that stamp it. It runs on the one thread that serves every connection, so it must be
// short and must not block; an exception it lets out is recorded in that connection's
// `script_errors` and the connection goes on.
using ws_message_observer =
    std::function<void(std::size_t index, const ws_received_frame& message)>;

struct fake_provider_options {
  // Serve wss with this identity (for instance `get_test_certificates().localhost`).
  std::optional<pem_identity> tls_identity;
  ws_message_observer on_message;
};

class fake_provider {
 public:
  explicit fake_provider(fake_provider_options options = {});
  // wss with this identity.
  explicit fake_provider(const pem_identity& tls_identity);
  ~fake_provider();
  fake_provider(const fake_provider&) = delete;
  fake_provider& operator=(const fake_provider&) = delete;

  [[nodiscard]] std::uint16_t port() const noexcept;
  // "ws://127.0.0.1:<port><path>", or "wss://localhost:<port><path>" under TLS.
  [[nodiscard]] std::string url(std::string_view path = "/") const;

  // Scripts are taken in order, one per accepted connection; a connection without a script
  // only reads and records until the client goes.
  void add_script(ws_connection_script script);
  void add_script(std::vector<ws_script_step> steps);
  // The next connection's upgrade is answered with this status (and body), then closed.
  void add_refusal(unsigned status, std::string body = {});

  // Shrinks the receive buffer (SO_RCVBUF) of the connections accepted from now on, so that a
  // client writing to a connection which stopped reading (ws_step::stop_reading) is blocked
  // after a few frames. Call before the client connects.
  void set_receive_buffer_size(int bytes);

  // Lets one ws_step::hold go on (the one waiting now, or the next to come).
  void release();

  // Everything below is thread-safe. Waits are bounded: they return false on timeout.
  [[nodiscard]] std::size_t connection_count() const;
  [[nodiscard]] bool wait_for_connections(std::size_t count,
                                          std::chrono::milliseconds timeout) const;
  // A copy of what connection `index` (in order of upgrade requests) has recorded so far.
  [[nodiscard]] ws_recorded_connection connection(std::size_t index) const;
  [[nodiscard]] bool wait_for_frames(std::size_t index, std::size_t count,
                                     std::chrono::milliseconds timeout) const;
  [[nodiscard]] bool wait_for_end(std::size_t index, std::chrono::milliseconds timeout) const;
  // Lets connection `index` pass one `wait_release` step (now, or when it reaches one).
  void release(std::size_t index);

  struct shared_state;

 private:
  // Serves this fake's scripts on the origin's own port.
  friend class fake_relay_origin;

  std::shared_ptr<shared_state> m_state;
  local_server m_server;
};

}  // namespace quillora::testing
