/*
 * Lets a plain test thread empty an asynchronous queue without blocking on it. Both helpers start
 * one receive at a time on a private io_context and poll it: a finished receive adds its item to
 * the result, while one still waiting means that nothing is queued, so it is cancelled and the
 * loop ends. Items returned are gone from the router or receiver.
 */
#pragma once

// Helpers for the audio suites: reading the router and the error broadcast from the test thread.

#include <future>
#include <optional>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "backend/audio/router.hpp"
#include "backend/error/app_error.hpp"
#include "backend/runtime/broadcast.hpp"

namespace quillora::audio::test_support {

// Takes whatever is queued in `router` now, without closing it.
inline std::vector<RoutedChunk> take_queued(const AudioRouter& router) {
  namespace asio = boost::asio;
  std::vector<RoutedChunk> out;
  asio::io_context io;
  for (;;) {
    asio::cancellation_signal signal;
    auto next = asio::co_spawn(io, router.recv(), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    // A poll that runs out of work leaves the context stopped, and without the restart the next
    // receive would never run.
    io.restart();
    io.poll();
    if (next.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      signal.emit(asio::cancellation_type::terminal);
      // The cancelled coroutine needs this second poll to finish; until then get() would block, as
      // no other thread runs the context.
      io.restart();
      io.poll();
      try {
        next.get();
      } catch (...) {
      }
      return out;
    }
    auto chunk = next.get();
    if (!chunk) {
      return out;
    }
    out.push_back(std::move(*chunk));
  }
}

// Everything the receiver can read now.
inline std::vector<error::AppError> take_errors(runtime::broadcast<error::AppError>::receiver& rx) {
  namespace asio = boost::asio;
  std::vector<error::AppError> out;
  asio::io_context io;
  for (;;) {
    asio::cancellation_signal signal;
    auto next = asio::co_spawn(io, rx.recv(), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    io.restart();
    io.poll();
    if (next.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      signal.emit(asio::cancellation_type::terminal);
      io.restart();
      io.poll();
      // The exception expected here is the cancellation just requested, so it is swallowed.
      try {
        next.get();
      } catch (...) {
      }
      return out;
    }
    auto item = next.get();
    if (!item) {
      return out;
    }
    out.push_back(std::move(*item));
  }
}

}  // namespace quillora::audio::test_support
