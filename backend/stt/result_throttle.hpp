#pragma once

#include <chrono>
#include <optional>

#include "backend/runtime/clock.hpp"
#include "backend/stt/stt_event.hpp"

namespace quillora::stt {

// Whether a result item goes out at once (final) or through the throttle window (partial): its
// `end_of_segment`, or any of its words or translation elements marked final.
[[nodiscard]] bool is_final_item(const SttResultPayload& item) noexcept;

// The decisions of the 200 ms window that holds back partial result events, on steady time the
// caller reads (`clock::steady_now()`), with no clock, task or publishing of its own.
//
// State: `pending`, the one parked partial (transcript and translation items share the slot,
// the newer replacing the older), and `last_emit`, the time of the latest result event that went
// out through the throttle. The window runs for `k_window` after `last_emit`.
//
// The owner's part (the manager, holding the throttle behind an asynchronous lock that is never
// held while publishing):
// - final item: `on_final(now)`, then publish the item;
// - partial item: `on_partial(item, now)`, then publish the item on `publish_now`; on
//   `park_and_spawn_flush` spawn one flush task for `flush_at`; on `parked` do nothing (a flush
//   task is already due);
// - flush task: sleep until its `flush_at`, call `flush(now)`, publish what it returns. A flush
//   task that finds nothing ends; one that finds a partial parked after its spawn publishes that.
//
// Threads: not thread-safe; the owner serialises every call.
class ResultThrottle {
 public:
  using steady_time = runtime::clock::steady_time;

  static constexpr std::chrono::milliseconds k_window{200};

  enum class partial_action {
    publish_now,           // publish the item now; `last_emit` is now, nothing is parked
    park_and_spawn_flush,  // parked in an empty slot: spawn a flush task for `flush_at`
    parked,                // replaced a parked item: the flush task already spawned publishes it
  };

  struct partial_decision {
    partial_action action = partial_action::publish_now;
    steady_time flush_at{};  // the window end, for the two parking actions

    friend bool operator==(const partial_decision&, const partial_decision&) = default;
  };

  // A final item goes out: the parked partial, if any, is dropped unpublished; `last_emit` = now.
  void on_final(steady_time now) noexcept;

  // Outside the window (no `last_emit`, now at or after its end, or an end past the clock's
  // range): `publish_now`. A partial still parked then (its flush task runs late) is dropped: it
  // is older than the one going out, and published after it would show stale text. Inside the
  // window: a copy of `item` is parked, replacing one parked before.
  [[nodiscard]] partial_decision on_partial(const SttResultPayload& item, steady_time now);

  // The flush task's step at its window end: takes the parked item; when there was one,
  // `last_emit` = now.
  [[nodiscard]] std::optional<SttResultPayload> flush(steady_time now);

  // Keyed start: nothing parked, no `last_emit`, so the session's first partial goes out at once.
  void reset_for_keyed_start() noexcept;

  // Stop: nothing parked; `last_emit` stays.
  void reset_for_stop() noexcept;

  [[nodiscard]] bool has_pending() const noexcept { return m_pending.has_value(); }
  [[nodiscard]] std::optional<steady_time> last_emit() const noexcept { return m_last_emit; }

 private:
  std::optional<SttResultPayload> m_pending;
  std::optional<steady_time> m_last_emit;
};

}  // namespace quillora::stt
