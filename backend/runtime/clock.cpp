#include "backend/runtime/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillora::runtime {

boost::asio::awaitable<void> clock::sleep_for(duration d) {
  return sleep_until(steady_now() + d);
}

clock::steady_time real_clock::steady_now() const {
  return std::chrono::steady_clock::now();
}

clock::system_time real_clock::system_now() const {
  return std::chrono::system_clock::now();
}

boost::asio::awaitable<void> real_clock::sleep_until(steady_time deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

clock& default_clock() noexcept {
  static real_clock instance;
  return instance;
}

}  // namespace quillora::runtime
