#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "backend/runtime/clock.hpp"
#include "backend/runtime/spawn.hpp"

namespace quillora::stt {

// The audio feed's timer for held audio: calls `wake` once the deadline last given has passed,
// so that the feed releases what its mixer holds although no chunk comes to do it.
//
// Why not a timer per wait: with two inputs a hold begins and ends with every pair of chunks, and
// racing each wait for a chunk against a sleep of its own cost the feed two more tasks, a timer
// armed and cancelled and several trips through the executor per chunk. Here one sleeper task
// sleeps on the clock until the deadline it was started for. A later deadline given meanwhile
// costs nothing until then: the sleeper, once its deadline has passed, sleeps on until the one
// given last. So while audio flows the clock is armed about once per hold bound. An earlier
// deadline replaces the sleeper (the mixer's deadlines only move later, so this is rare). The
// sleeper ends when it wakes to find nothing held, and after calling `wake`; the next deadline
// given starts another.
//
// Threads: arm() and the destructor belong to the owner's coroutine (one owner). The sleeper runs
// on a strand of its own over `executor`; `wake` is called there, so it must be safe from any
// thread (AudioRouter::wake is). Started from a thread of the io_context, the sleeper runs up to
// its sleep within arm().
//
// Lifetime: the sleeper holds the clock, `wake` and the shared state, and may outlive the owner:
// the destructor aborts it without waiting, and it calls `wake` no more.
//
// Exceptions: arm() throws what starting a sleeper throws (out of memory). A sleeper that ends on
// an exception of its own calls `wake`, so that the owner looks at its audio and arms again; only
// a `wake` that itself fails is lost (the held audio then leaves with the next chunk).
class feed_hold_timer {
 public:
  using steady_time = runtime::clock::steady_time;

  feed_hold_timer(boost::asio::any_io_executor executor, std::shared_ptr<runtime::clock> clock,
                  std::function<void()> wake);
  ~feed_hold_timer();

  feed_hold_timer(const feed_hold_timer&) = delete;
  feed_hold_timer& operator=(const feed_hold_timer&) = delete;

  // When held audio falls due; nothing while nothing is held.
  void arm(std::optional<steady_time> due);

 private:
  struct shared;

  // Sleeps until the deadline given last has passed and calls `wake`; ends without a call once
  // nothing is held or another sleeper has taken over (`id` is no longer current).
  static boost::asio::awaitable<void> sleep(std::shared_ptr<shared> state,
                                            std::shared_ptr<runtime::clock> clock,
                                            std::function<void()> wake, std::uint64_t id);

  boost::asio::any_io_executor m_executor;
  std::shared_ptr<runtime::clock> m_clock;
  std::function<void()> m_wake;
  std::shared_ptr<shared> m_shared;
  runtime::join_handle<void> m_sleeper;  // the sleeper started last
};

}  // namespace quillora::stt
