#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "backend/audio/input_kind.hpp"

namespace quillora::audio {

// One queued chunk: mono s16le PCM as the capture delivered it (16 kHz for both inputs), the rate
// of those samples, and which capture produced it.
struct RoutedChunk {
  std::vector<std::uint8_t> bytes;
  std::uint32_t sample_rate = 0;
  InputKind source = InputKind::microphone;
};

// What recv_or_wake() yields: a chunk; or `woken` (no chunk taken); or neither: the end.
struct router_wake {
  std::optional<RoutedChunk> chunk;
  bool woken = false;
};

// The one queue between the capture threads and the audio feed. Bounded by a number of chunks;
// when it is full the oldest chunk is dropped to make room, so a producer never waits.
//
// Copies of the handle share the queue. Every operation is safe from any thread: push from capture
// threads (constant work under a short lock, no allocation of its own), recv from one coroutine
// on the asynchronous run-time, close and reset from the session runtime. The lock is never held
// while notifying or waiting.
class AudioRouter {
 public:
  // An open, empty router with room for `capacity` chunks reserved. A capacity of 0 is a
  // programming error and stops the program ("audio router capacity must be positive").
  explicit AudioRouter(std::size_t capacity);

  // Never fails and never waits; accepted whether or not the router is closed.
  void push(InputKind source, std::uint32_t sample_rate, std::vector<std::uint8_t> bytes);

  // The oldest queued chunk; waits while the queue is empty and the router open; nothing once the
  // router is closed and drained. One consumer at a time. Cancellation: throws operation_aborted
  // and takes nothing out.
  boost::asio::awaitable<std::optional<RoutedChunk>> recv() const;
  // The oldest queued chunk if there is one, without waiting (nothing when the queue is empty,
  // open or closed). For the same one consumer as recv().
  std::optional<RoutedChunk> try_recv() const;

  // As recv(), unless a wake-up is pending (see wake()): then {nothing, woken = true}, taking no
  // chunk and consuming the wake-up. A wake-up is reported before the chunks queued with it; once
  // the router is closed and drained, only the end is. Cancellation as for recv(); a pending
  // wake-up stays for the next call.
  boost::asio::awaitable<router_wake> recv_or_wake() const;
  // Any thread; never waits. Sets a pending wake-up for recv_or_wake() and wakes the consumer
  // waiting there; wake-ups do not add up, and recv() and try_recv() do not see them. This lets
  // the consumer wait on the router alone while a rarer source (its timer) still reaches it,
  // instead of racing two waits for every chunk.
  void wake();

  // Marks the router closed and wakes every waiting consumer; queued chunks are still handed out.
  void close();
  // Releases every queued chunk, drops a pending wake-up and opens the router again. Wakes
  // nobody.
  void reset();

 private:
  struct shared;
  std::shared_ptr<shared> m_shared;
};

}  // namespace quillora::audio
