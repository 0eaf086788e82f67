#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "backend/net/tls.hpp"
#include "backend/runtime/async_mutex.hpp"
#include "backend/runtime/clock.hpp"
#include "backend/runtime/mpsc_channel.hpp"
#include "backend/stt/transport.hpp"

// The provider's real-time WebSocket behind SttConnector and SttTransport.
namespace quillora::stt {

// The provider's real-time streaming address: a constant of the program, not a setting.
inline constexpr std::string_view k_soniox_realtime_url =
    "wss://stt-rt.soniox.com/transcribe-websocket";

// Room in each of a connection's two channels.
inline constexpr std::size_t k_connection_queue_size = 32;

// The provider drops a connection that gets neither audio nor a keepalive for 20 s; the writer
// sends {"type":"keepalive"} once nothing has been written for this long.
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
  // How long our Close waits for the provider's; unset: the net layer's default.
  std::optional<std::chrono::milliseconds> close_timeout;
};

class SonioxConnector final : public SttConnector {
 public:
  explicit SonioxConnector(SonioxConnectorOptions options = {});

  // Runs on the caller's executor; the connection's two tasks run on strands of the same
  // io_context. Failures: "stt_connect_failed" (address, name resolution, TCP, TLS, or a
  // handshake answered with anything but 101), "stt_config_send_failed", and the errors of the
  // first keepalive. A failure leaves nothing running and sends no Close frame.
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

class SonioxTransport final : public SttTransport {
 public:
  SonioxTransport(CommandChannel::sender commands, std::shared_ptr<ConnectionLink> link,
                  EventChannel::receiver events);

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
};

}  // namespace quillora::stt
