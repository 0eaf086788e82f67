#pragma once

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillora::net::detail {

namespace asio = boost::asio;

// Runs `op` on `strand` and hands its result back to the awaiting coroutine's executor. A
// cancellation of the caller is passed on to the operation on the strand.
//
// Asio's own forwarding (co_spawn with use_awaitable across executors) posts the cancellation to
// the other executor through a signal that the caller owns and frees once the operation has
// completed, so a cancellation racing the completion can reach freed memory. Here the signal is
// shared by everything that can still reach it, and it is emitted and retired on the strand only.
//
// The caller's own cancellations and the completion handed back to it must not overlap: await
// from a strand (every task of the async kit runs on one).
template <class T, class Executor>
asio::awaitable<T> run_on_strand(asio::strand<Executor> strand, asio::awaitable<T> op) {
  auto initiate = [strand](auto handler, asio::awaitable<T> work) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto caller_slot = asio::get_associated_cancellation_slot(handler);
    if (caller_slot.is_connected()) {
      caller_slot.assign([strand, signal](asio::cancellation_type type) {
        asio::dispatch(strand, [signal, type] { signal->emit(type); });
      });
    }
    auto done = [signal, handler = std::move(handler)](std::exception_ptr error, T value) mutable {
      // On the strand: no cancellation reaches the finished operation after this.
      signal->slot().clear();
      auto home = asio::get_associated_executor(handler);
      asio::dispatch(home,
                     [handler = std::move(handler), error, value = std::move(value)]() mutable {
                       std::move(handler)(error, std::move(value));
                     });
    };
    asio::co_spawn(strand, std::move(work),
                   asio::bind_cancellation_slot(signal->slot(), std::move(done)));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                          void(std::exception_ptr, T)>(
      std::move(initiate), asio::use_awaitable, std::move(op));
}

}  // namespace quillora::net::detail
