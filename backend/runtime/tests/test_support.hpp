#pragma once

// Helpers shared by the runtime suites: drive an io_context deterministically on the test
// thread, or on a few worker threads for the stress tests.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/runtime/spawn.hpp"

namespace quillora::runtime::testing_support {

namespace asio = boost::asio;

// Runs every ready handler on this thread until none is left. Coroutines parked on a
// primitive or a manual clock stay parked.
inline void run_until_idle(asio::io_context& ctx) {
  for (;;) {
    ctx.restart();
    if (ctx.poll() == 0) {
      return;
    }
  }
}

// Joins `h` from a helper task and returns the outcome; the task must be able to finish
// without anything but ready handlers.
template <class T>
join_outcome<T> join_now(asio::io_context& ctx, join_handle<T>& h) {
  std::optional<join_outcome<T>> out;
  auto joiner = spawn(ctx, [&]() -> asio::awaitable<void> { out.emplace(co_await h.join()); });
  run_until_idle(ctx);
  if (!out) {
    throw std::runtime_error("join_now: the task has not finished");
  }
  return std::move(*out);
}

// Runs `ctx` on `threads` threads until it runs out of work.
inline void run_on_threads(asio::io_context& ctx, std::size_t threads) {
  std::vector<std::thread> pool;
  for (std::size_t i = 0; i < threads; ++i) {
    pool.emplace_back([&ctx] { ctx.run(); });
  }
  for (auto& t : pool) {
    t.join();
  }
}

// Lets other handlers run before the calling coroutine continues.
inline asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace quillora::runtime::testing_support
