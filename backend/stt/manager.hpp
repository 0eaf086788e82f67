#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "backend/error/app_error.hpp"
#include "backend/runtime/async_mutex.hpp"
#include "backend/runtime/broadcast.hpp"
#include "backend/runtime/clock.hpp"
#include "backend/runtime/notify.hpp"
#include "backend/runtime/spawn.hpp"
#include "backend/runtime/watch.hpp"
#include "backend/stt/result_throttle.hpp"
#include "backend/stt/session_settings.hpp"
#include "backend/stt/stt_event.hpp"
#include "backend/stt/subtitle_segments.hpp"
#include "backend/stt/temp_key.hpp"
#include "backend/stt/transcript_assembler.hpp"
#include "backend/stt/transport.hpp"

// The speech-to-text manager: the program's one provider connection and everything that hangs on
// it, and the tasks that open, read, publish and close it.
//
// Executor: every task of the manager (connect, receive, flush, stop, keyed start) runs as a task
// of `runtime::spawn` on the io_context behind the executor given at creation; every operation
// below is a coroutine for those worker threads, and may be called from several tasks at once.
// `publish` and `subscribe` are also safe from any other thread.
//
// Lifetime: shared. Callers keep the manager alive for the duration of each call (a waiting
// `ensure_connected` holds a share itself). The receive task of a connection and a pending flush
// task hold a share until they end; the connect task holds only a weak_ptr, so a manager nobody
// else holds ends even while an attempt is in flight (the attempt's transport is then closed,
// never installed). The clock and the connector are shared with those
// tasks; the io_context must outlive them.
//
// The connection opens late and at most once per key. The keyed start stores a single-use key;
// the first `ensure_connected` takes it for its one attempt, raced against the connect limit and
// a cancel signal. A failed attempt is never repeated: only a new keyed start connects again.
//
// Locks, none held while another is taken and none across a network operation, a close, a
// publish or a wait for a connect result, except where stated:
// - `lifecycle lock` (async): serialises the keyed start and the stop; held across their closes.
// - `state lock` (async): the connection record `SttState`, for short reads and writes.
// - `connect-task lock` (blocking): the latest connect task's handle; held to take or replace it.
// - assembler, segments, throttle locks (async): one each; the segments lock is held while the
//   Subtitle event of an item is sent, so updates leave in item order; the throttle lock is
//   never held while publishing.
// - `publish lock` (blocking): a generation check and the send it guards; every move of the
//   generation. Held for no await.
// `connect_generation` (atomic) names the current key: an attempt or a provider stream of an older
// generation changes nothing and publishes nothing.
//
// Cancellation: none of the operations is meant to be cancelled half-way; the session hooks run
// the keyed start and the stop as tasks of their own, which finish even when their caller stops
// waiting. Exceptions: none by design; a task that throws ends with its "threw" outcome.
namespace quillora::stt {

inline constexpr std::size_t k_stt_event_capacity = 128;
inline constexpr std::uint32_t k_initial_sample_rate = 48000;

struct SttManagerOptions {
  // An attempt that has not connected by then fails with stt_connect_timeout.
  std::chrono::milliseconds connect_limit{10000};
  // How long `cancel_connect` waits for the connect task before it aborts it.
  std::chrono::milliseconds cancel_wait{1000};
  // Every close of a provider connection (stop, keyed start, rate change, refused transports).
  std::chrono::milliseconds close_limit{800};
};

using stt_outcome = boost::system::result<void, error::AppError>;

// The single-use key waiting for its one connection attempt.
struct PendingStart {
  TempKey key;
  SessionSettings settings;
  std::uint64_t generation = 0;  // `connect_generation` when the key was stored
};

// The outcome of one connection attempt, shared by its connect task and every caller waiting on
// it. Set at most once: the first outcome stored wins.
struct ConnectResultCell {
  explicit ConnectResultCell(std::uint32_t rate) : sample_rate(rate) {}

  runtime::notify notify;  // notify_waiters() when the outcome is stored
  std::mutex mutex;
  std::optional<stt_outcome> result;  // guarded by mutex
  const std::uint32_t sample_rate;    // the rate this attempt configures the provider with
};

// Waits for the cell's outcome and returns a copy of it. Registers for the wake-up before it
// looks, so an outcome stored in between still wakes it.
boost::asio::awaitable<stt_outcome> stt_await_connect_result(
    std::shared_ptr<ConnectResultCell> cell);

// The latest connect task and the means to cancel it.
struct ConnectTaskHandle {
  runtime::watch<bool>::sender cancel;  // true, or the sender gone: give up
  runtime::join_handle<void> task;
  std::shared_ptr<ConnectResultCell> cell;
};

// The connection record behind the state lock.
struct SttState {
  std::optional<PendingStart> pending_start;
  std::shared_ptr<SttTransport> transport;
  std::shared_ptr<ConnectResultCell> connect_cell;  // the attempt in flight, or just finished
  std::uint32_t sample_rate = k_initial_sample_rate;
  bool closed = true;  // no transport may be installed; a stream's end is not reported
  SttConnectionState connection = SttConnectionState::disconnected;
  // The error the connection failed with, while `connection` is failed.
  std::optional<error::AppError> failure;
};

class SttManager;

// What the connect task needs besides the manager, which it may outlive.
struct ConnectTaskLimits {
  std::shared_ptr<runtime::clock> clock;
  std::chrono::milliseconds connect_limit{};
  std::chrono::milliseconds close_limit{};
};

// The one attempt made with a key: `connector.connect` raced against the cancel signal and the
// connect limit, checked in that order whenever the task wakes. The attempt runs as a task of its
// own, so the connect task never waits for an attempt it gave up on; such an attempt is aborted,
// and a transport it still yields is closed (within the close limit), never installed. Stores the
// outcome in `cell`: success only when the transport was installed for a current generation.
boost::asio::awaitable<void> stt_connect_task(PendingStart pending,
                                              std::weak_ptr<SttManager> manager,
                                              std::shared_ptr<SttConnector> connector,
                                              std::shared_ptr<ConnectResultCell> cell,
                                              runtime::watch<bool>::receiver cancel,
                                              ConnectTaskLimits limits);

// Reads one connection's events until its stream ends: results through the assembler to
// `publish_throttled`, a finalize request when a sentence ends in non-final text, errors as
// Error events. The end of the stream, while `generation` is current and the manager not closed,
// becomes Connection(failed) and "single_use_key_disconnected". Everything it publishes goes out
// only while `generation` is current (`SttManager::publish_current`): once a stop, a keyed start
// or a rate change has moved the generation on, the connection's late results reach nobody.
boost::asio::awaitable<void> stt_receive_task(std::shared_ptr<SttManager> manager,
                                              std::shared_ptr<SttTransport> transport,
                                              std::uint64_t generation);

// One provider result of the connection of `generation` through the receive path (assembly,
// publishing, finalize request, segment close), as `stt_receive_task` runs it for each Result
// event. A result of a generation no longer current changes nothing and publishes nothing.
boost::asio::awaitable<void> stt_receive_result(SttManager& manager, std::uint64_t generation,
                                                SonioxResult result);

// Sleeps until `window_end`, then publishes the partial result parked in the throttle, if any,
// while `generation` is still current; a flush of an older generation leaves the slot alone.
boost::asio::awaitable<void> stt_flush_task(runtime::clock::steady_time window_end,
                                            std::shared_ptr<SttManager> manager,
                                            std::uint64_t generation);

// `SttManager::stop` as a task of its own.
boost::asio::awaitable<stt_outcome> stt_stop_task(std::shared_ptr<SttManager> manager);

// Stores a new single-use key (see the keyed start in keyed_start.cpp): ends a live connection
// first, resets transcript, subtitle and throttle state, and leaves the connection connecting.
boost::asio::awaitable<stt_outcome> stt_keyed_start_task(std::shared_ptr<SttManager> manager,
                                                         SessionSettings settings, TempKey key);

// `transport.close()` raced against `limit` on `clock`: its own result when it finished in time,
// otherwise "stt_close_timeout" (the close is abandoned; the transport is not waited for).
boost::asio::awaitable<stt_outcome> stt_close_with_deadline(std::shared_ptr<SttTransport> transport,
                                                            std::shared_ptr<runtime::clock> clock,
                                                            std::chrono::milliseconds limit);

// Waits for a lifecycle task (keyed start, stop): its own outcome unchanged, or
// "stt_lifecycle_failed" when it threw or was aborted. Cancelling the caller ends the wait only;
// the task runs on.
boost::asio::awaitable<stt_outcome> await_lifecycle_task(runtime::join_handle<stt_outcome> task);

class SttManager : public std::enable_shared_from_this<SttManager> {
 public:
  // A manager with nothing connected, connection disconnected, `closed` set, sample rate 48000,
  // an empty transcript whose segment starts now, subtitle lines in "en" and an idle throttle.
  // The events' broadcast is created here with no receiver.
  [[nodiscard]] static std::shared_ptr<SttManager> create(boost::asio::any_io_executor executor,
                                                          std::shared_ptr<SttConnector> connector,
                                                          std::shared_ptr<runtime::clock> clock,
                                                          SttManagerOptions options = {});

  SttManager(const SttManager&) = delete;
  SttManager& operator=(const SttManager&) = delete;
  ~SttManager();

  // A receiver of every event sent after this call.
  [[nodiscard]] runtime::broadcast<SttEvent>::receiver subscribe() const;

  // Reports the capture's sample rate. Success: the rate is accepted and a waiting key, if there
  // was one, produced a connected transport. Errors:
  // - rate 0: invalid_sample_rate, nothing changes;
  // - another rate than the attempt in flight: sample_rate_change_requires_new_key ("...while the
  //   single-use key was connecting"), the attempt goes on;
  // - another rate while connected: the connection is closed (close limit) and fails,
  //   Connection(failed) is published, sample_rate_change_requires_new_key ("...after the
  //   single-use key was consumed");
  // - the attempt's own outcome, which every caller joining it gets.
  // No key stored, or a key already used: success at once, nothing connects.
  boost::asio::awaitable<stt_outcome> ensure_connected(std::uint32_t sample_rate);

  // The live transport while the state is connected; nothing otherwise.
  boost::asio::awaitable<std::shared_ptr<SttTransport>> active_transport();
  boost::asio::awaitable<SttConnectionState> connection_state();
  // While the state is failed, the error the connection failed with (the one published with
  // Connection(failed)); nothing otherwise.
  boost::asio::awaitable<std::optional<error::AppError>> connection_failure();
  // The rate most recently accepted by `ensure_connected` (48000 before the first call).
  boost::asio::awaitable<std::uint32_t> accepted_sample_rate();
  // Writes the state (forgetting a failure's error), then publishes Connection(state).
  boost::asio::awaitable<void> set_connection_state(SttConnectionState state);
  // Writes the state failed with `failure` as its error, then publishes Connection(failed).
  boost::asio::awaitable<void> fail_connection(error::AppError failure);

  // Signals the latest connect task to give up and waits at most `cancel_wait` for it; after that
  // aborts it and waits for its end. Its waiters get its own outcome, else operation_cancelled
  // (aborted after the wait) or stt_connect_teardown_failed (it ended abnormally). Never fails.
  boost::asio::awaitable<void> cancel_connect();

  // Starts the receive task of a freshly installed connection and lets go of its handle.
  void spawn_receive_task(std::uint64_t generation, std::shared_ptr<SttTransport> transport);

  // Stores `outcome` and wakes every waiter, unless the cell holds an outcome already.
  static void store_connect_result(const std::shared_ptr<ConnectResultCell>& cell,
                                   stt_outcome outcome);

  // Sends one event to every current receiver; never waits, never fails.
  void publish(SttEvent event);

  // Sends `event` only while `generation` is the current connection generation, and returns
  // whether it did. The check and the send run under the publish lock, which every move of the
  // generation takes as well: an event of an outdated connection never follows the event that
  // ended it (a stop's Connection(disconnected), a keyed start's connecting).
  bool publish_current(std::uint64_t generation, SttEvent event);

  // The current connection generation: the one a connection installed now belongs to.
  [[nodiscard]] std::uint64_t connection_generation() const noexcept;

  // One transcript or translation item of the connection of `generation`: its subtitle update at
  // once (under the segments lock), its Result event at once when final and at most one per
  // 200 ms when partial, the newest partial of a window going out at the window's end
  // (stt_flush_task). An item of a generation no longer current touches neither the subtitle
  // lines nor the throttle and is not published.
  boost::asio::awaitable<void> publish_throttled(SttResultPayload item, std::uint64_t generation);

  // Ends the connection side of a session: cancels a connect in flight, drops the key, resets
  // transcript, subtitles and the parked partial, publishes Connection(disconnected) and closes
  // the transport it took within the close limit (a failed close is published as Error and
  // returned). Waits for a keyed start or another stop in progress.
  boost::asio::awaitable<stt_outcome> stop();

  [[nodiscard]] const std::shared_ptr<runtime::clock>& clock() const noexcept { return m_clock; }
  [[nodiscard]] const boost::asio::any_io_executor& executor() const noexcept { return m_executor; }
  [[nodiscard]] const SttManagerOptions& options() const noexcept { return m_options; }

 private:
  SttManager(boost::asio::any_io_executor executor, std::shared_ptr<SttConnector> connector,
             std::shared_ptr<runtime::clock> clock, SttManagerOptions options);

  // The stop's and a failed keyed start's reset: assembler as new, no subtitle lines (their
  // language kept), nothing parked (the last emission kept).
  boost::asio::awaitable<void> clear_result_path();

  // Moves the connection generation on under the publish lock; returns the new value.
  std::uint64_t advance_generation();

  friend boost::asio::awaitable<void> stt_connect_task(PendingStart, std::weak_ptr<SttManager>,
                                                       std::shared_ptr<SttConnector>,
                                                       std::shared_ptr<ConnectResultCell>,
                                                       runtime::watch<bool>::receiver,
                                                       ConnectTaskLimits);
  friend boost::asio::awaitable<void> stt_receive_task(std::shared_ptr<SttManager>,
                                                       std::shared_ptr<SttTransport>,
                                                       std::uint64_t);
  friend boost::asio::awaitable<void> stt_receive_result(SttManager&, std::uint64_t, SonioxResult);
  friend boost::asio::awaitable<void> stt_flush_task(runtime::clock::steady_time,
                                                     std::shared_ptr<SttManager>, std::uint64_t);
  friend boost::asio::awaitable<stt_outcome> stt_keyed_start_task(std::shared_ptr<SttManager>,
                                                                  SessionSettings, TempKey);
  friend struct connect_task_steps;

  const boost::asio::any_io_executor m_executor;
  const std::shared_ptr<SttConnector> m_connector;
  const std::shared_ptr<runtime::clock> m_clock;
  const SttManagerOptions m_options;
  runtime::broadcast<SttEvent>::sender m_events;

  runtime::async_mutex m_lifecycle_lock;

  runtime::async_mutex m_state_lock;
  SttState m_state;  // guarded by m_state_lock

  std::mutex m_connect_task_mutex;
  std::optional<ConnectTaskHandle> m_connect_task;  // guarded by m_connect_task_mutex

  // Written only under m_publish_mutex; read anywhere.
  std::atomic<std::uint64_t> m_connect_generation{0};
  // Held through each generation-checked send and each move of the generation; never across an
  // await. Taken after the segments or throttle lock, never before one.
  std::mutex m_publish_mutex;

  runtime::async_mutex m_assembler_lock;
  TranscriptAssembler m_assembler;  // guarded by m_assembler_lock
  runtime::async_mutex m_segments_lock;
  SubtitleSegments m_segments;  // guarded by m_segments_lock
  runtime::async_mutex m_throttle_lock;
  ResultThrottle m_throttle;  // guarded by m_throttle_lock
};

}  // namespace quillora::stt
