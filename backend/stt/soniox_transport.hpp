#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "backend/net/tls.hpp"
#include "backend/runtime/async_mutex.hpp"
#include "backend/runtime/clock.hpp"
#include "backend/runtime/mpsc_channel.hpp"
#include "backend/runtime/watch.hpp"
#include "backend/stt/transport.hpp"

// The provider's real-time WebSocket behind SttConnector and SttTransport.
namespace quillora::stt {

// The provider's real-time streaming address: a constant of the program, not a setting.
inline constexpr std::string_view k_soniox_realtime_url =
    "wss://stt-rt.soniox.com/transcribe-websocket";

// Room in each of a connection's two channels.
inline constexpr std::size_t k_connection_queue_size = 32;

// The provider drops a connection that gets neither audio nor a keepalive for 20 s; the writer
// sends {"type":"keepalive"} once it has written neither for this long. Other frames (Finalize,
// our Pong answers, Pings) do not count: the provider does not count them either, and one that
// pings us more often than this would otherwise never get a keepalive.
inline constexpr std::chrono::seconds k_keepalive_after{10};

// A provider that sends nothing at all for this long (not even the Pong to our Ping) is taken as
// stalled: the read fails and the stream ends, so the session learns that the connection is gone.
inline constexpr std::chrono::seconds k_provider_idle_timeout{30};

// A connection that has received nothing for this long gets a WebSocket Ping, so that a healthy
// provider with nothing to say (no audio is flowing) answers before the idle deadline.
inline constexpr std::chrono::seconds k_liveness_ping_after{10};

// Largest provider message accepted; a larger one is a read failure.
inline constexpr std::size_t k_provider_max_message_size = 1024 * 1024;

struct SonioxConnectorOptions {
  // Tests point this at their fake provider.
  std::string url = std::string(k_soniox_realtime_url);
  net::tls_options tls;
  // Times the keepalive and the liveness Ping (tests pass a manual clock). Null: the real clock.
  // The connection's tasks keep a share of it.
  std::shared_ptr<runtime::clock> clock;
  // The net layer's own deadlines, real time; connecting keeps the net layer's default.
  std::chrono::milliseconds idle_timeout = k_provider_idle_timeout;
  // The close limit: how long our Close, once handed to the net layer, may take until the
  // provider's answering Close; past it the net layer drops the connection. Unset: the net
  // layer's default. It bounds both `close` and the close of a transport dropped without one.
  std::optional<std::chrono::milliseconds> close_timeout;
};

class SonioxConnector final : public SttConnector {
 public:
  explicit SonioxConnector(SonioxConnectorOptions options = {});

  // Runs on the caller's executor; the connection's two tasks run on strands of the same
  // io_context. The transport returned is the only owner-facing object of the connection: the
  // tasks never hold it (see SonioxTransport for what happens when its last owner lets go).
  // Failures: "stt_connect_failed" (address, name resolution, TCP, TLS, or a
  // handshake answered with anything but 101), "stt_config_send_failed", and the errors of the
  // first keepalive. A failure before the tasks start leaves nothing running and sends no Close
  // frame; a failed first keepalive drops the new transport, which then closes the connection
  // as every transport dropped without `close` does.
  boost::asio::awaitable<boost::system::result<std::shared_ptr<SttTransport>, error::AppError>>
  connect(const TempKey& key, const SessionSettings& settings, std::uint32_t sample_rate) override;

 private:
  SonioxConnectorOptions m_options;
};

// What the connection's tasks share with the transport object.
struct ConnectionLink {
  // True at creation; each task stores false when it ends, nothing sets it again.
  std::atomic<bool> connected{true};
  // When the reader last got anything from the provider, in the clock's steady ticks.
  std::atomic<runtime::clock::steady_time::rep> last_received{0};
};

using CommandChannel = runtime::mpsc_channel<SttCommand>;
// An empty slot is the reader's last word: it has ended, and so has the stream.
using EventChannel = runtime::mpsc_channel<std::optional<SttTransportEvent>>;
// The owner token. The transport holds the sender and never sends on it; the writer holds the
// receiver. Destroying the sender (with the transport) closes the watch, which is how the writer
// learns that the last owner has let go, without any task holding the transport itself.
using OwnerWatch = runtime::watch<std::monostate>;
// The reader's life, for the writer: the reader's frame holds the sender, the writer the
// receiver. It closes however the reader goes, also when its frame is destroyed without the
// reader reaching its end (see soniox_tasks.hpp).
using ReaderWatch = runtime::watch<std::monostate>;

// Lifetime: owned by its users (shared_ptr); the connection's tasks hold only the channels, the
// link and the owner token's receiving side, never the transport. When the last owner lets go
// without `close`, the transport's destruction signals the writer, which drops the commands still
// queued, sends a Close frame and ends; the net layer drops the connection when the provider's
// answering Close has not come within the close limit. The reader then meets the end of the
// stream (or fails to deliver to the closed event channel) and ends too. So a dropped transport
// leaves nothing running and no connection open past the close limit, whatever the provider
// does. A frame that was being written at that moment is finished first, which only the net
// layer's own write limits bound. The other way round, once the reader has ended (the stream is
// over) the writer closes the connection as well; the transport then refuses commands and hands
// out what the reader queued before its end.
class SonioxTransport final : public SttTransport {
 public:
  SonioxTransport(CommandChannel::sender commands, std::shared_ptr<ConnectionLink> link,
                  EventChannel::receiver events, OwnerWatch::sender owner);

  boost::asio::awaitable<boost::system::result<void, error::AppError>> send_audio(
      std::vector<std::uint8_t> bytes) override;
  boost::asio::awaitable<boost::system::result<void, error::AppError>> finalize() override;
  boost::asio::awaitable<boost::system::result<void, error::AppError>> keepalive() override;
  boost::asio::awaitable<boost::system::result<void, error::AppError>> close() override;
  boost::asio::awaitable<std::optional<SttTransportEvent>> next_event() override;

  // The common path of the four commands: refused with "stt_not_connected" once either task
  // has ended; otherwise queued, waiting for room without a time limit; "stt_command_failed"
  // when the writer has closed the channel.
  boost::asio::awaitable<boost::system::result<void, error::AppError>> send_command(
      SttCommand command);

 private:
  CommandChannel::sender m_commands;
  std::shared_ptr<ConnectionLink> m_link;
  runtime::async_mutex m_events_lock;
  EventChannel::receiver m_events;  // guarded by m_events_lock while waiting
  bool m_ended = false;             // guarded by m_events_lock
  OwnerWatch::sender m_owner;       // never sent on; its destruction is the signal
};

}  // namespace quillora::stt
