/*
 * Fetches the audio of one request over a WebSocket and gives up on it at a deadline or a cancel.
 * synthesize notes the cancel counter, spawns converse as a child task and races its result
 * against the clock and cancelled_since. converse obtains the proof, connects, sends the request
 * and collects audio pieces until the relay reports the end, then hands the clip back with the
 * open connection. A second race bounds the closing handshake before the clip is returned.
 */
#include "backend/tts/relay_backend.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "backend/net/http_header.hpp"
#include "backend/net/url_parse.hpp"
#include "backend/net/websocket_connection.hpp"
#include "backend/runtime/spawn.hpp"
#include "backend/tts/relay_endpoint.hpp"
#include "backend/tts/relay_errors.hpp"
#include "backend/tts/relay_protocol.hpp"
#include "backend/tts/wav.hpp"

namespace quillora::tts {

namespace {

using boost::asio::awaitable;
using socket_ptr = std::shared_ptr<net::websocket_connection>;

// A conversation that reached "audio_end": the clip, and the connection still to be closed.
struct finished_conversation {
  TtsClip clip;
  socket_ptr socket;
};

// Drops the connection without a close frame when a conversation ends in any other way than a
// finished clip (an error, or the task being abandoned).
class abort_unless_kept {
 public:
  // Takes its own share of the connection, so the abort still has a target whatever happens to the
  // caller's pointer. Copying is ruled out because a copy would still abort after keep was called
  // on the first guard.
  explicit abort_unless_kept(const socket_ptr& socket) : m_socket(socket) {}
  abort_unless_kept(const abort_unless_kept&) = delete;
  abort_unless_kept& operator=(const abort_unless_kept&) = delete;
  ~abort_unless_kept() {
    if (m_socket)
      m_socket->abort();
  }
  void keep() noexcept { m_socket = nullptr; }

 private:
  socket_ptr m_socket;
};

// "Bearer " and the proof, when no byte of it is a control character but the tab.
std::optional<std::string> bearer_value(const credentials::secret_string& proof) {
  std::string value = "Bearer ";
  value.reserve(value.size() + proof.size());
  for (const char c : proof.expose()) {
    // The cast matters where char is signed: a byte such as 0xC3 would be -61 there, fall below
    // 0x20 and be refused as a control character. A line break (0x0A) is refused, since it would
    // end the header line.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F)
      return std::nullopt;
    value.push_back(c);
  }
  return value;
}

TtsClip assemble(std::string id, std::string format,
                 const std::vector<std::vector<std::uint8_t>>& pieces, std::size_t total) {
  TtsClip clip;
  clip.id = std::move(id);
  // Raw samples carry no description of their rate or width, so the pieces are wrapped as WAV and
  // the clip is labelled "wav". Other formats are joined in arrival order: pieces of 3 and 5 bytes
  // give a clip of 8.
  if (format == "pcm_streaming") {
    clip.format = "wav";
    clip.bytes = encode_wav_pcm16(pieces, k_tts_pcm_sample_rate);
    return clip;
  }
  clip.format = std::move(format);
  clip.bytes.reserve(total);
  for (const auto& piece : pieces)
    clip.bytes.insert(clip.bytes.end(), piece.begin(), piece.end());
  return clip;
}

// One conversation up to "audio_end" on a connection of its own. Owns everything it uses.
awaitable<tts_result<finished_conversation>> converse(std::string endpoint,
                                                      tts_proof_source proof_source,
                                                      net::tls_options tls, TtsRequest request) {
  // Asked for before any network work, so an error from the source ends the synthesis without a
  // connection. The proof is kept after the header is built because parse_tts_message needs it for
  // each reply.
  auto proof = proof_source();
  if (!proof)
    co_return std::move(proof).error();
  auto address = net::parse_absolute_url(endpoint);
  if (!address)
    co_return tts_connect_failed(address.error().message());
  auto authorization = bearer_value(*proof);
  if (!authorization)
    co_return tts_proof_invalid();
  std::vector<net::http_header> headers;
  headers.push_back(net::make_sensitive_header("authorization", std::move(*authorization)));

  net::websocket_options options;
  // A larger frame comes back from read as message_too_large, which the loop below turns into its
  // own error.
  options.max_message_size = k_tts_max_frame_size;
  options.tls = std::move(tls);
  const auto executor = co_await boost::asio::this_coro::executor;
  auto opened = co_await net::websocket_connection::connect(executor, std::move(*address),
                                                            std::move(headers), std::move(options));
  if (!opened)
    co_return tts_connect_failed(opened.error().message);
  socket_ptr socket = std::move(*opened);
  // From here on each early co_return, and the destruction of this coroutine when the task is
  // aborted, drops the connection.
  abort_unless_kept guard(socket);

  auto frame = to_json(TtsSynthesizeRequest::create(request.id, request.text, request.lang));
  const auto sent = co_await socket->write_text(std::move(frame));
  if (!sent)
    co_return tts_request_failed(sent.error().message);

  const std::vector<std::string> pending{request.id};
  std::string format = "mp3";
  std::vector<std::vector<std::uint8_t>> pieces;
  std::size_t total = 0;
  for (;;) {
    auto event = co_await socket->read();
    switch (event.kind) {
      // The stream ending here is an error even when it closed cleanly, because the relay's end
      // message leaves the loop before another read.
      case net::websocket_event_kind::end_of_stream:
        if (event.clean)
          co_return tts_connection_closed();
        co_return tts_response_failed(event.error ? event.error->message
                                                  : std::string("The TTS connection broke off"));
      case net::websocket_event_kind::error:
        if (event.error && event.error->kind == net::net_error_kind::message_too_large)
          co_return tts_response_too_large();
        co_return tts_response_failed(event.error ? event.error->message
                                                  : std::string("Reading the TTS reply failed"));
      case net::websocket_event_kind::text:
        // Leaves the switch alone, so the text frame goes on to the parser below; the continue in
        // the default case goes back to the next read instead.
        break;
      default:
        continue;  // binary, ping, pong, and the relay's close (its end of stream follows)
    }
    auto reply = parse_tts_message(event.payload, pending, *proof);
    if (!reply)
      co_return std::move(reply).error();
    auto& value = reply->value;
    if (auto* start = std::get_if<TtsRelayEvent::start>(&value)) {
      // A start message begins the audio afresh: pieces gathered before it are discarded and the
      // size count returns to 0 with them.
      format = std::move(start->format);
      pieces.clear();
      total = 0;
    } else if (auto* piece = std::get_if<TtsRelayEvent::chunk>(&value)) {
      // total never exceeds the limit, so the subtraction cannot wrap, whereas adding first could
      // overflow. With 15 MiB collected, a piece of exactly 1 MiB still fits and one byte more is
      // refused.
      if (piece->bytes.size() > k_tts_max_audio_size - total)
        co_return tts_response_too_large();
      total += piece->bytes.size();
      pieces.push_back(std::move(piece->bytes));
    } else if (auto* failure = std::get_if<TtsRelayEvent::failure>(&value)) {
      co_return tts_synthesis_failed(std::move(failure->message));
    } else if (std::holds_alternative<TtsRelayEvent::end>(value)) {
      // Outside the switch, so this ends the read loop.
      break;
    }
  }
  // Released because the connection now passes to synthesize, which closes it and becomes
  // responsible for aborting it.
  guard.keep();
  finished_conversation done;
  done.clip = assemble(request.id, std::move(format), pieces, total);
  done.socket = std::move(socket);
  co_return done;
}

// The connection's closing handshake; its outcome does not matter.
awaitable<void> close_connection(socket_ptr socket) {
  (void)co_await socket->write_close();
}

std::shared_ptr<runtime::clock> real_clock_share() {
  // The aliasing constructor with an empty owner gives a non-null pointer that owns nothing, so
  // releasing the last copy does not delete the process-wide clock.
  return std::shared_ptr<runtime::clock>(std::shared_ptr<void>(), &runtime::default_clock());
}

}  // namespace

boost::system::result<std::shared_ptr<RelayTtsBackend>, error::AppError> RelayTtsBackend::create(
    std::string_view relay_url, tts_proof_source proof, relay_tts_options options) {
  auto endpoint = normalize_tts_endpoint(relay_url);
  if (!endpoint)
    return std::move(endpoint).error();
  // Filled in before construction so that synthesize can dereference the clock without a check.
  if (!options.clock)
    options.clock = real_clock_share();
  return std::shared_ptr<RelayTtsBackend>(
      new RelayTtsBackend(std::move(*endpoint), std::move(proof), std::move(options)));
}

RelayTtsBackend::RelayTtsBackend(std::string endpoint, tts_proof_source proof,
                                 relay_tts_options options)
    : m_endpoint(std::move(endpoint)), m_proof(std::move(proof)), m_options(std::move(options)) {}

awaitable<void> RelayTtsBackend::cancel() {
  // The increment comes before the wake-up: a watcher that is woken, or that looks later, sees it.
  m_cancel_counter.fetch_add(1);
  m_cancel_notify.notify_waiters();
  co_return;
}

awaitable<void> RelayTtsBackend::cancelled_since(std::uint64_t start) {
  for (;;) {
    // Registered before the look, so a cancel in between still wakes the wait.
    auto registration = m_cancel_notify.register_wait();
    // The counter decides, not the wake-up. With start at 4, a cancel that came before the
    // registration has already made it 5 and the method returns at once; several cancels in a row
    // also count, since the test is for any difference.
    if (m_cancel_counter.load() != start)
      co_return;
    co_await registration.wait();
  }
}

awaitable<tts_result<TtsClip>> RelayTtsBackend::synthesize(const TtsRequest& request) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Read before the first suspension, so a cancel during the proof, the connecting or the reading
  // is noticed. The deadline is fixed here too and does not move as the conversation progresses.
  const std::uint64_t start = m_cancel_counter.load();
  runtime::clock& clock = *m_options.clock;
  const auto deadline = clock.steady_now() + k_tts_synthesis_limit;
  const auto executor = co_await boost::asio::this_coro::executor;

  // The || operator cancels the losing branches but still waits for them to finish. Racing the
  // join of a separate task, not converse itself, keeps the connection's winding-down out of that
  // wait.
  auto conversation =
      runtime::spawn(executor, converse(m_endpoint, m_proof, m_options.tls, request));
  // The index tells which branch ended first: 0 the conversation, 1 the deadline, 2 a cancel. The
  // optional lets the result be made inside the try block and read after it.
  std::optional<std::variant<runtime::join_outcome<tts_result<finished_conversation>>,
                             std::monostate, std::monostate>>
      first;
  try {
    first.emplace(
        co_await (conversation.join() || clock.sleep_until(deadline) || cancelled_since(start)));
  } catch (...) {
    conversation.abort();  // the caller itself was cancelled
    throw;
  }
  if (first->index() == 1) {
    conversation.abort();
    co_return tts_synthesis_timeout();
  }
  if (first->index() == 2) {
    conversation.abort();
    co_return tts_synthesis_cancelled();
  }
  auto outcome = std::get<0>(std::move(*first));
  // Two layers of failure are taken apart here: a task that ended without returning a value, and a
  // conversation that returned an error, which is passed on unchanged.
  if (!outcome.returned())
    co_return tts_response_failed("TTS synthesis failed unexpectedly");
  auto finished = std::move(outcome).value();
  if (!finished)
    co_return std::move(finished).error();

  // The clip is complete; the close has its own second, and only a cancel can still take the clip.
  socket_ptr socket = std::move(finished->socket);
  // The closing task gets its own share of the socket; the one kept here allows the abort below.
  auto closing = runtime::spawn(executor, close_connection(socket));
  std::optional<std::variant<runtime::join_outcome<void>, std::monostate, std::monostate>> closed;
  try {
    // The limit counts from this point, not from the synthesis deadline: audio that ended at 9.5
    // seconds may still wait for the close until 10.5. Index 0 or 1 leads to the clip, index 2 to
    // the cancelled error.
    closed.emplace(
        co_await (closing.join() || clock.sleep_for(k_tts_close_limit) || cancelled_since(start)));
  } catch (...) {
    // The guard in converse has let go by now, so the connection must be dropped here before the
    // exception travels on.
    socket->abort();
    throw;
  }
  // Done whichever branch won; after a time-out or a cancel it drops a connection whose handshake
  // is still unfinished.
  socket->abort();
  if (closed->index() == 2)
    co_return tts_synthesis_cancelled();
  co_return std::move(finished->clip);
}

}  // namespace quillora::tts
