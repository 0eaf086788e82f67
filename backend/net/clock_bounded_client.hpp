#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "backend/net/http_client.hpp"
#include "backend/runtime/clock.hpp"
#include "backend/runtime/spawn.hpp"

namespace quillora::net {

// One HTTP exchange whose whole length is bounded on a `runtime::clock` (the program's clock, or
// a manual one in tests), on top of the client's own real-time deadlines.
//
// Limit: a task on `executor` sleeps on `clock` until `limit` after construction, then closes the
// client, which ends whatever the exchange waits for at once; the step that was waiting fails as
// on a broken connection, and `timed_out()` tells the caller to report the limit instead.
//
// Lifetime: build it as a local of the coroutine that runs the exchange. `finish()` ends the
// limit task and waits for it, so that nothing touches `clock` after it; call it before the
// coroutine returns while `clock` still lives. Leaving the coroutine in any other way (a cancelled
// caller leaves it by an exception at its next wait) aborts the limit task and closes the client
// in the destructor, at once.
//
// Threads: the exchange and `finish()` run on the coroutine's executor; `timed_out()` may be read
// from any thread.
class clock_bounded_client {
 public:
  // Makes the client from `options`; `ready()` is false when that fails (the options' TLS set-up
  // refused), and nothing is started then.
  clock_bounded_client(const boost::asio::any_io_executor& executor, http_client_options options,
                       runtime::clock& clock, runtime::clock::duration limit);
  ~clock_bounded_client();
  clock_bounded_client(const clock_bounded_client&) = delete;
  clock_bounded_client& operator=(const clock_bounded_client&) = delete;

  [[nodiscard]] bool ready() const noexcept { return m_http != nullptr; }
  // Only while ready.
  [[nodiscard]] http_client& client() const noexcept { return *m_http; }
  [[nodiscard]] bool timed_out() const noexcept { return m_timed_out->load(); }

  // Ends the limit task and waits until it has ended. The client stays open (its body may still
  // be unread) until destruction.
  boost::asio::awaitable<void> finish();

 private:
  std::shared_ptr<http_client> m_http;
  std::shared_ptr<std::atomic<bool>> m_timed_out = std::make_shared<std::atomic<bool>>(false);
  runtime::join_handle<void> m_limit;
};

}  // namespace quillora::net
