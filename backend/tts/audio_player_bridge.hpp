#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "backend/error/error_row.hpp"
#include "backend/runtime/async_mutex.hpp"
#include "backend/runtime/clock.hpp"
#include "backend/runtime/once_cell.hpp"
#include "backend/tts/tts_backend.hpp"
#include "shell/shell.hpp"

// The player of translated speech: hands each clip to the hidden audio window on the message
// channel its page registered, and waits until the page acknowledges that the clip has played.
//
// The page and the bridge meet only on that channel (the bridge sends `PlayerMessage` texts, see
// play_message_json) and through two commands: `register_audio_player` (register_channel) and
// `audio_playback_completed` (complete). The page registers a fresh channel each time it loads,
// acknowledges every clip it plays, in order, and on "stop" drops what it plays and has queued
// without acknowledging it: the bridge ends those waits itself.
//
// Executor: every operation is a coroutine for the run-time's worker threads; each may run on
// any task and thread while the others are in progress (stop and complete typically arrive while
// a play waits).
//
// Locks: two asynchronous locks, one for the channel and one for the pending acknowledgements.
// No operation holds both at once, and none is held while a play waits for its outcome. A play
// copies the channel and releases its lock, then sends under the pending lock; a stop sends while
// it holds the channel lock (the channel's send never waits for the page).
//
// Ordering: a play asks its caller whether the clip is still wanted, registers its wait and sends
// its message in one section under the pending lock, which a stop takes after its stop message
// went out. A caller that marks its clips stale before it stops the bridge (the manager raises its
// generation first) therefore never has a play message of an older clip reach the page after the
// stop message.
//
// Time: a play waits at most play_time_limit of its clip, measured on the given clock from just
// after its message was sent.
//
// Lifetime: shared by the application state (for the commands) and the text-to-speech manager
// (as its player). Destroying it closes every wait that is still registered.
namespace quillora::tts {

// The stop message, the whole text.
inline constexpr std::string_view k_stop_message_json = R"({"action":"stop"})";

// {"action":"play","id":...,"format":...,"bytes":[82,73,...]}: compact, the clip's id and format
// as JSON strings and every byte as a decimal integer, in order. Throws only when memory runs out.
[[nodiscard]] std::string play_message_json(const TtsClip& clip);

// How long a play of a clip of `byte_count` bytes waits for its acknowledgement: 5 s plus the
// clip's estimated play time, at least 0.25 s. A "wav" clip is taken as 24 kHz mono 16-bit PCM
// behind a 44-byte header (48,000 bytes a second); a clip of any other format as compressed audio
// at 2,000 bytes a second. Rounded to the nanosecond.
[[nodiscard]] runtime::clock::duration play_time_limit(std::size_t byte_count,
                                                       std::string_view format);

class AudioPlayerBridge final : public TtsPlayer {
 public:
  // No channel and no pending acknowledgement. `clock` measures the plays' time limits.
  explicit AudioPlayerBridge(std::shared_ptr<runtime::clock> clock);
  ~AudioPlayerBridge() override;

  AudioPlayerBridge(const AudioPlayerBridge&) = delete;
  AudioPlayerBridge& operator=(const AudioPlayerBridge&) = delete;

  // Sends the clip and waits for its outcome: success on an acknowledgement without error;
  // "tts_playback_failed" with the page's text, "tts_playback_cancelled" after a stop,
  // "tts_player_closed" when a later play of the same id took its place (or at teardown),
  // "tts_playback_timeout" past the limit. Fails at once with "tts_player_unavailable" while no
  // channel is registered, with "tts_player_send_failed" (the send's text) when the channel
  // refuses the message, and with "tts_playback_cancelled" when `current` answers false; none of
  // them leaves anything pending. `current` is asked under the lock that registers the wait and
  // sends the message, the lock a stop takes to cancel the waits.
  boost::asio::awaitable<tts_result<void>> play(TtsClip clip, still_current current) override;

  // Sends the stop message when a channel is registered (a failure is ignored), then cancels
  // every waiting play. Never fails.
  boost::asio::awaitable<void> stop() override;

  // Makes `channel` the one every later message goes to, in place of the one before. Waiting
  // plays are left as they are: any page may still acknowledge them.
  boost::asio::awaitable<void> register_channel(std::shared_ptr<shell::page_channel> channel);

  // The acknowledgement of the clip `id`: no error text is success, any text (the empty one
  // included) a failure with that text. An id with no waiting play is ignored.
  boost::asio::awaitable<void> complete(std::string id, std::optional<std::string> error);

  // How many plays wait for an acknowledgement now, read under the lock.
  [[nodiscard]] boost::asio::awaitable<std::size_t> pending_count();

 private:
  // Nothing in it: the slot was discarded without an outcome.
  using slot_value = std::optional<tts_result<void>>;
  using slot_cell = runtime::once_cell<slot_value>;

  // The completing side of one play's wait. Discarding it without an outcome closes the wait;
  // release() lets it go without a word (the play itself gave up on it).
  class completion_slot {
   public:
    explicit completion_slot(std::shared_ptr<slot_cell> cell) : m_cell(std::move(cell)) {}
    completion_slot(completion_slot&&) noexcept = default;
    completion_slot& operator=(completion_slot&& other) noexcept;
    completion_slot(const completion_slot&) = delete;
    completion_slot& operator=(const completion_slot&) = delete;
    ~completion_slot();

    void complete(tts_result<void> outcome);
    void release() noexcept { m_cell.reset(); }
    [[nodiscard]] bool feeds(const std::shared_ptr<slot_cell>& cell) const noexcept {
      return m_cell == cell;
    }

   private:
    void close() noexcept;

    std::shared_ptr<slot_cell> m_cell;
  };

  // Removes the entry under `id` when it is still the one of `cell`.
  boost::asio::awaitable<void> forget(const std::string& id,
                                      const std::shared_ptr<slot_cell>& cell);

  std::shared_ptr<runtime::clock> m_clock;
  runtime::async_mutex m_channel_lock;
  std::shared_ptr<shell::page_channel> m_channel;  // guarded by m_channel_lock
  runtime::async_mutex m_pending_lock;
  std::unordered_map<std::string, completion_slot> m_pending;  // guarded by m_pending_lock
};

// The bridge's errors, for the check across all tables.
[[nodiscard]] std::span<const error::error_row> audio_player_error_rows() noexcept;

}  // namespace quillora::tts
