#pragma once

// with_deadline: bounds how long the caller waits for an operation.
//
// The operation runs as a child task (see spawn.hpp) on a new strand over the caller's executor,
// raced against the clock. When the deadline comes first, the child is aborted and the caller
// gets `deadline_exceeded` at once, without waiting for the child to wind down: a child that
// ignores cancellation keeps running on its own until it ends. So the operation must own (or
// share) everything it touches, never borrow from the caller's frame.
//
// The caller resumes on its own executor. Cancelling the caller aborts the child and ends the
// call with system_error(operation_aborted). An exception escaping the operation before the
// deadline is rethrown to the caller.

#include <concepts>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include "backend/runtime/clock.hpp"
#include "backend/runtime/spawn.hpp"

namespace quillora::runtime {

// The error of a call that ran out of time; `limit` is the time it was given.
struct deadline_exceeded {
  clock::duration limit{};
};

// Lets boost::system::result<T, deadline_exceeded>::value() throw: system_error(errc::timed_out).
[[noreturn]] void throw_exception_from_error(const deadline_exceeded& e,
                                             const boost::source_location& loc);

template <class T>
using deadline_result = boost::system::result<T, deadline_exceeded>;

namespace detail {

template <class T, class Body>
boost::asio::awaitable<deadline_result<T>> with_deadline_body(clock& clk, clock::duration limit,
                                                              Body body) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto deadline = clk.steady_now() + limit;
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  auto child = spawn_body<T>(co_await boost::asio::this_coro::executor, std::move(body));

  // Both sides of the race end promptly when cancelled (a join and a sleep), so `||` returns as
  // soon as either finishes, whatever the child does. Index 1 means the deadline came first.
  std::optional<std::variant<join_outcome<T>, std::monostate>> out;
  try {
    out.emplace(co_await (child.join() || clk.sleep_until(deadline)));
  } catch (...) {
    // A cancelled caller makes both sides fail, which `||` reports as multiple_exceptions.
    child.abort();
    if (is_cancelled(cs)) {
      throw_aborted();
    }
    throw;
  }
  if (out->index() == 1) {
    child.abort();
    co_return deadline_result<T>(boost::system::in_place_error, deadline_exceeded{limit});
  }
  if constexpr (std::is_void_v<T>) {
    std::get<0>(std::move(*out)).get();
    co_return deadline_result<T>();
  } else {
    co_return deadline_result<T>(boost::system::in_place_value, std::get<0>(std::move(*out)).get());
  }
}

}  // namespace detail

// Runs `op` with `limit` measured on `clk` (which must outlive the child).
template <class T>
boost::asio::awaitable<deadline_result<T>> with_deadline(clock& clk, clock::duration limit,
                                                         boost::asio::awaitable<T> op) {
  return detail::with_deadline_body<T>(clk, limit, detail::awaitable_body<T>{std::move(op)});
}

// As above, with `f()` (a callable returning an awaitable) as the operation; the callable and
// its captures live as long as the child. With g++ 12, name a capturing lambda before the
// co_await instead of writing it inline (see runtime.hpp).
template <class F>
requires std::invocable<F&> boost::asio::awaitable<deadline_result<detail::body_result_t<F>>>
with_deadline(clock& clk, clock::duration limit, F&& f) {
  return detail::with_deadline_body<detail::body_result_t<F>>(clk, limit, std::forward<F>(f));
}

// Real-time variants on default_clock().
template <class Op>
auto with_deadline(clock::duration limit, Op&& op) {
  return with_deadline(default_clock(), limit, std::forward<Op>(op));
}

}  // namespace quillora::runtime
