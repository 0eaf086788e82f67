/*
 * Opens the provider's WebSocket, sends the configuration frame, then starts a writer and a reader
 * coroutine around the socket and hands back a transport that reaches them only through channels.
 * Commands go from the transport through the command channel to the writer; what the reader gets
 * comes back through the event channel to `next_event`. A shared link carries the connected flag
 * and the time of the last receipt, and two watches tell the writer that the transport or the
 * reader is gone. The order in `connect` matters: configuration frame, channels and link, both
 * tasks, transport, first keepalive.
 */
#include "backend/stt/soniox_transport.hpp"

#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/url/url.hpp>

#include "backend/net/http_header.hpp"
#include "backend/net/url_parse.hpp"
#include "backend/net/websocket_connection.hpp"
#include "backend/runtime/spawn.hpp"
#include "backend/stt/soniox_config.hpp"
#include "backend/stt/soniox_tasks.hpp"
#include "backend/stt/stt_errors.hpp"

namespace quillora::stt {

namespace {

using boost::asio::awaitable;
using boost::system::result;

// The process-wide real clock, shared without ownership.
std::shared_ptr<runtime::clock> real_clock_share() {
  // Aliasing constructor with an empty owner: the pointer is non-null, so the null check in the
  // constructor below would pass, but nothing is counted and nothing is deleted when the last copy
  // goes.
  return std::shared_ptr<runtime::clock>(std::shared_ptr<void>(), &runtime::default_clock());
}

}  // namespace

SonioxConnector::SonioxConnector(SonioxConnectorOptions options) : m_options(std::move(options)) {
  // Settled once here, so that `connect` can dereference the clock and share it with both tasks
  // without checking it again.
  if (!m_options.clock)
    m_options.clock = real_clock_share();
}

awaitable<result<std::shared_ptr<SttTransport>, error::AppError>> SonioxConnector::connect(
    const TempKey& key, const SessionSettings& settings, std::uint32_t sample_rate) {
  // `key` and `settings` are reference parameters; both are read only here and for the headers,
  // before the body's first co_await.
  const auto config = SonioxConfig::create(key.api_key, settings.lang_a, settings.lang_b,
                                           sample_rate, settings.max_endpoint_delay_ms);

  auto address = net::parse_absolute_url(m_options.url);
  if (!address)
    co_return stt_connect_failed("The provider address is not a valid URL");

  // The provider is moving the key from the configuration frame to the upgrade request; it
  // goes in both places until the frame's copy is gone from the provider's protocol.
  std::vector<net::http_header> headers;
  headers.push_back(
      net::make_sensitive_header("Authorization", "Bearer " + std::string(key.api_key.expose())));

  net::websocket_options socket_options;
  socket_options.idle_timeout = m_options.idle_timeout;
  if (m_options.close_timeout)
    socket_options.close_timeout = *m_options.close_timeout;
  socket_options.max_message_size = k_provider_max_message_size;
  socket_options.tls = m_options.tls;

  const auto executor = co_await boost::asio::this_coro::executor;
  auto opened = co_await net::websocket_connection::connect(
      executor, std::move(*address), std::move(headers), std::move(socket_options));
  if (!opened)
    co_return stt_connect_failed(opened.error().message);
  // Shared because both tasks own the socket: the writer's closure copies this pointer and the
  // reader's takes it over, so `connect` keeps no share once they are spawned.
  std::shared_ptr<net::websocket_connection> socket = std::move(*opened);

  // The configuration frame is the first frame of every connection: nothing else can be
  // queued before the tasks exist.
  auto frame = write_soniox_config(config);
  const auto sent = co_await socket->write_text(std::move(frame));
  // No task exists yet that could close the socket, so it is dropped here.
  if (!sent) {
    socket->abort();
    co_return stt_config_send_failed(sent.error().message);
  }

  // Each channel holds 32 entries; with 32 commands waiting, the next send waits until the writer
  // takes one.
  auto [command_tx, command_rx] = CommandChannel::create(k_connection_queue_size);
  auto [event_tx, event_rx] = EventChannel::create(k_connection_queue_size);
  auto [owner_tx, owner_rx] = OwnerWatch::create(std::monostate{});
  auto [reader_tx, reader_rx] = ReaderWatch::create(std::monostate{});
  auto link = std::make_shared<ConnectionLink>();
  // Nothing has been received yet, so the silence is counted from now. The link's default of 0
  // would count it from the clock's epoch. Must be stored before the tasks start.
  link->last_received.store(m_options.clock->steady_now().time_since_epoch().count());

  // Writer first, then reader; neither handle is kept: both end by themselves.
  auto writer = [socket, commands = std::move(command_rx), events = event_tx, link,
                 clock = m_options.clock, owner = std::move(owner_rx),
                 reader_life = std::move(reader_rx)]() mutable -> awaitable<void> {
    // The lambda is not a coroutine itself: it moves its captures into the task call and returns
    // that awaitable, so it can be called only once.
    return stt_writer_task(std::move(socket), std::move(commands), std::move(events),
                           std::move(link), std::move(clock), std::move(owner),
                           std::move(reader_life));
  };
  runtime::spawn(executor, std::move(writer));
  // The event sender is moved, so only the two tasks hold one and the channel ends when both are
  // gone. The command sender is copied, because the transport needs its own; since the reader
  // holds one too, a dropped transport does not end the command channel, and the owner watch has
  // to tell the writer.
  auto reader = [socket = std::move(socket), events = std::move(event_tx), commands = command_tx,
                 link, clock = m_options.clock,
                 alive = std::move(reader_tx)]() mutable -> awaitable<void> {
    return stt_reader_task(std::move(socket), std::move(events), std::move(commands),
                           std::move(link), std::move(clock), std::move(alive));
  };
  runtime::spawn(executor, std::move(reader));

  auto transport = std::make_shared<SonioxTransport>(std::move(command_tx), std::move(link),
                                                     std::move(event_rx), std::move(owner_tx));
  // Takes the same queue as every later command, so success means queued, not yet written.
  const auto queued = co_await transport->keepalive();
  if (!queued)
    co_return queued.error();
  co_return std::shared_ptr<SttTransport>(std::move(transport));
}

SonioxTransport::SonioxTransport(CommandChannel::sender commands,
                                 std::shared_ptr<ConnectionLink> link,
                                 EventChannel::receiver events, OwnerWatch::sender owner)
    : m_commands(std::move(commands)),
      m_link(std::move(link)),
      m_events(std::move(events)),
      m_owner(std::move(owner)) {}

awaitable<result<void, error::AppError>> SonioxTransport::send_command(SttCommand command) {
  // Refuses early without touching the channel. A task can still end between this check and the
  // send; a channel closed by then is reported as `stt_command_failed` instead.
  if (!m_link->connected.load())
    co_return stt_not_connected();
  // (Awaited in a statement of its own: g++ 12 mishandles co_await inside a condition.)
  const auto queued = co_await m_commands.send(std::move(command));
  if (!queued)
    co_return stt_command_failed("channel closed");
  co_return result<void, error::AppError>();
}

awaitable<result<void, error::AppError>> SonioxTransport::send_audio(
    std::vector<std::uint8_t> bytes) {
  // The bytes are moved into the command, and a failed send does not give them back.
  SttCommand command{SttCommand::Audio{std::move(bytes)}};
  co_return co_await send_command(std::move(command));
}

awaitable<result<void, error::AppError>> SonioxTransport::finalize() {
  SttCommand command{SttCommand::Finalize{}};
  co_return co_await send_command(std::move(command));
}

awaitable<result<void, error::AppError>> SonioxTransport::keepalive() {
  SttCommand command{SttCommand::Keepalive{}};
  co_return co_await send_command(std::move(command));
}

awaitable<result<void, error::AppError>> SonioxTransport::close() {
  // Queued behind the commands already waiting; the result says that the request was queued, not
  // that the connection has closed.
  SttCommand command{SttCommand::Close{}};
  co_return co_await send_command(std::move(command));
}

awaitable<std::optional<SttTransportEvent>> SonioxTransport::next_event() {
  // Held across the receive, so concurrent callers take turns, and one that waited through the end
  // finds `m_ended` set instead of receiving again.
  auto guard = co_await m_events_lock.lock();
  if (m_ended)
    co_return std::nullopt;
  auto slot = co_await m_events.recv();
  // The channel's end (both tasks gone) or the reader's end marker: the stream is over, and
  // nothing queued behind the marker (a late writer failure) changes that.
  if (!slot || !*slot) {
    // Latched for good. With event A, the end marker and a late failure B queued, successive calls
    // return A, nullopt and nullopt; B is not handed out.
    m_ended = true;
    co_return std::nullopt;
  }
  // The outer optional is the channel's, the inner one is the slot's; both were checked above.
  co_return std::move(**slot);
}

}  // namespace quillora::stt
