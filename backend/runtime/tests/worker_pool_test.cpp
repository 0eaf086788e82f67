#include "backend/runtime/worker_pool.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/runtime/spawn.hpp"

namespace quillora::runtime {
namespace {

namespace asio = boost::asio;

TEST(WorkerPool, AHandlerThatThrowsIsReportedAndTheWorkersRunOn) {
  std::promise<std::string> escaped;
  worker_pool pool(1, [&escaped](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& error) {
      escaped.set_value(error.what());
    }
  });
  asio::post(pool.executor(), [] { throw std::runtime_error("handler failed"); });
  EXPECT_EQ(escaped.get_future().get(), "handler failed");

  // The only worker threw once and still runs the next handler.
  std::promise<void> ran;
  asio::post(pool.executor(), [&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// What an unfinished task holds stays alive across stop(), so that whatever still writes into it
// can finish, and goes with the pool.
TEST(WorkerPool, StopKeepsUnfinishedTasksUntilThePoolGoes) {
  struct marks_destroyed {
    std::atomic<bool>* destroyed;
    ~marks_destroyed() { destroyed->store(true); }
  };
  std::atomic<bool> destroyed{false};
  {
    std::promise<void> waiting;
    worker_pool pool(2, {});
    // Parked on a timer of the io_context, as a task waiting on the network is.
    auto task = spawn(pool.executor(), [&destroyed, &waiting]() -> asio::awaitable<void> {
      marks_destroyed held{&destroyed};
      asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
      waiting.set_value();
      co_await never.async_wait(asio::use_awaitable);
    });
    waiting.get_future().wait();

    pool.stop();
    pool.stop();  // idempotent
    EXPECT_FALSE(destroyed.load());
    EXPECT_FALSE(task.is_finished());
  }  // the task's handle goes first, then the pool
  EXPECT_TRUE(destroyed.load());
}

}  // namespace
}  // namespace quillora::runtime
