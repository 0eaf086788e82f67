#pragma once

// Helpers for the audio suites: reading the router and the error broadcast from the test thread.

#include <chrono>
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

namespace quillora::audio::testing_support {

// Everything `recv()` yields without waiting, in order: runs it on a private io_context until a
// call would wait (that call is then cancelled) or yields an empty item (the end, or an error).
template <class Item, class Recv>
std::vector<Item> take_ready(Recv recv) {
  namespace asio = boost::asio;
  std::vector<Item> out;
  asio::io_context io;
  for (;;) {
    asio::cancellation_signal signal;
    auto next =
        asio::co_spawn(io, recv(), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    io.restart();
    io.poll();
    if (next.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      signal.emit(asio::cancellation_type::terminal);
      io.restart();
      io.poll();
      try {
        next.get();
      } catch (...) {}
      return out;
    }
    auto item = next.get();
    if (!item) {
      return out;
    }
    out.push_back(std::move(*item));
  }
}

// Takes whatever is queued in `router` now, without closing it.
inline std::vector<RoutedChunk> take_queued(const AudioRouter& router) {
  return take_ready<RoutedChunk>([&router] { return router.recv(); });
}

// Everything the receiver can read now.
inline std::vector<error::AppError> take_errors(runtime::broadcast<error::AppError>::receiver& rx) {
  return take_ready<error::AppError>([&rx] { return rx.recv(); });
}

}  // namespace quillora::audio::testing_support
