#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "backend/error/app_error.hpp"
#include "backend/runtime/async_mutex.hpp"
#include "backend/runtime/broadcast.hpp"
#include "backend/tts/tts_backend.hpp"
#include "backend/tts/tts_status.hpp"

// The text-to-speech manager: the on/off switch of translated speech, a short queue of speech
// requests drained by one worker at a time, de-duplication of cues by key, and a broadcast of
// state and error notifications that the application core forwards to the controls window.
//
// Executor: every operation is a coroutine for the io_context's worker threads; the worker task
// runs on its own strand of the executor given to `create`.
//
// Locks: the queue (with the spoken-key set) and the worker slot each have their own asynchronous
// lock. An operation holds one of them at a time, only for its short step, never across the back
// end, the player or a send; the worker holds its slot for its whole run and takes the queue lock
// inside it. The generation and the failure count are atomics.
//
// Lifetime: shared; each worker task holds a share until it ends. The back end and the player
// are shared with the manager.
//
// Stale work: every stop (and the automatic switch-off) raises the generation in the same queue
// section that empties the queue, and a worker takes the generation of its request in the section
// that takes the request out, so a request is either cleared by a stop or tagged with the
// generation that stop replaces. The worker compares it after each wait for the back end or the
// player and drops (neither reports nor counts) what it got under an older value; the player
// itself makes the last comparison where it hands the clip on (`TtsPlayer::play`), and the
// generation is raised before the player's `stop` is awaited, so no clip of a request taken
// before a stop reaches the page after it.
namespace quillora::tts {

inline constexpr std::size_t k_tts_broadcast_capacity = 64;
inline constexpr std::size_t k_tts_queue_limit = 10;

// The item of the text-to-speech broadcast.
struct TtsEvent {
  struct State {
    TtsStatus status;  // routeSettings left empty: the receiver fills the route table in

    friend bool operator==(const State&, const State&) = default;
  };
  struct Error {
    error::AppError error;
    std::uint64_t consecutive_playback_failures = 0;
    bool playback_failure = false;  // false: synthesis failed

    friend bool operator==(const Error&, const Error&) = default;
  };

  std::variant<State, Error> value;

  friend bool operator==(const TtsEvent&, const TtsEvent&) = default;
};

// What the session hooks, the subtitle bridge and the commands ask of translated speech. The
// manager implements it; tests put a fake behind it.
class tts_service {
 public:
  virtual ~tts_service() = default;

  // A receiver of every event sent after this call.
  [[nodiscard]] virtual runtime::broadcast<TtsEvent>::receiver subscribe() const = 0;

  // Queues a cue unless its key was queued since the last stop, and publishes the state (also
  // when the cue was refused: mute route, speech off, blank text). No result, no error.
  virtual boost::asio::awaitable<void> enqueue_cue(std::string text, std::string lang,
                                                   std::optional<std::string> key,
                                                   TtsOutputRoute route) = 0;

  // True: speech on with the failure count back at 0, state published. False: what `stop` does,
  // with speech switched off in the same step that empties the queue; the state published.
  virtual boost::asio::awaitable<void> set_enabled(bool enabled) = 0;

  // Empties the queue and the key set, stops synthesis and playback, publishes the state.
  // Leaves the switch as it is.
  virtual boost::asio::awaitable<void> stop() = 0;

  // enabled, isPlaying and queueLength, read under the queue lock; routeSettings empty.
  [[nodiscard]] virtual boost::asio::awaitable<TtsStatus> status() = 0;
};

// The queue behind the manager's queue lock, with the keys of the cues queued since the last
// stop: testing a key, queuing its request and remembering the key are one step under that lock,
// so a stop either comes before all three or clears what they did.
class TtsQueue {
 public:
  // False, changing nothing, when the route is mute, speech is off or the text is blank after
  // trimming Unicode white space. A full queue first drops its oldest waiting request.
  bool push(std::string_view text, std::string lang, TtsOutputRoute route);
  std::optional<TtsRequest> pop_next();
  void clear() { m_requests.clear(); }

  [[nodiscard]] bool remembers(std::string_view key) const {
    return m_spoken_keys.find(key) != m_spoken_keys.end();
  }
  void remember(std::string key) { m_spoken_keys.insert(std::move(key)); }
  void forget_keys() noexcept { m_spoken_keys.clear(); }

  bool enabled = false;
  bool playing = false;
  [[nodiscard]] std::size_t size() const noexcept { return m_requests.size(); }

 private:
  std::deque<TtsRequest> m_requests;
  std::set<std::string, std::less<>> m_spoken_keys;
};

class TtsManager final : public tts_service, public std::enable_shared_from_this<TtsManager> {
 public:
  [[nodiscard]] static std::shared_ptr<TtsManager> create(boost::asio::any_io_executor executor,
                                                          std::shared_ptr<TtsBackend> backend,
                                                          std::shared_ptr<TtsPlayer> player);

  [[nodiscard]] runtime::broadcast<TtsEvent>::receiver subscribe() const override;
  boost::asio::awaitable<void> enqueue_cue(std::string text, std::string lang,
                                           std::optional<std::string> key,
                                           TtsOutputRoute route) override;
  boost::asio::awaitable<void> set_enabled(bool enabled) override;
  boost::asio::awaitable<void> stop() override;
  [[nodiscard]] boost::asio::awaitable<TtsStatus> status() override;

  // Reads the queue's state under its lock and sends it; lost when nobody listens.
  boost::asio::awaitable<void> publish_state();

 private:
  TtsManager(boost::asio::any_io_executor executor, std::shared_ptr<TtsBackend> backend,
             std::shared_ptr<TtsPlayer> player);

  static boost::asio::awaitable<void> speak_task(std::shared_ptr<TtsManager> self);
  boost::asio::awaitable<void> set_playing(bool playing);
  // Empties the queue and raises the generation in one section (switching speech off first when
  // `switch_off`; forgetting the keys when `forget_keys`), then cancels synthesis, stops the
  // player and publishes the state.
  boost::asio::awaitable<void> halt(bool switch_off, bool forget_keys);
  [[nodiscard]] bool is_current(std::uint64_t generation) const noexcept {
    return m_generation.load() == generation;
  }

  boost::asio::any_io_executor m_executor;
  std::shared_ptr<TtsBackend> m_backend;
  std::shared_ptr<TtsPlayer> m_player;
  runtime::broadcast<TtsEvent>::sender m_events;
  runtime::async_mutex m_queue_lock;
  TtsQueue m_queue;  // guarded by m_queue_lock
  runtime::async_mutex m_worker;
  // Raised only under m_queue_lock (read anywhere).
  std::atomic<std::uint64_t> m_generation{0};
  std::atomic<std::uint64_t> m_playback_failures{0};
};

}  // namespace quillora::tts
