#include "backend/runtime/worker_pool.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/runtime/spawn.hpp"
#include "testing/io_thread_pool.hpp"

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

// The program's pool and the tests' pool end the same way: what is queued when they go still runs.
template <class Pool>
std::unique_ptr<Pool> make_pool(std::chrono::milliseconds drain_limit) {
  if constexpr (std::is_same_v<Pool, worker_pool>)
    return std::make_unique<worker_pool>(2, worker_pool::escape_handler{}, drain_limit);
  else
    return std::make_unique<Pool>(2, std::function<void()>{},
                                  std::function<void(std::exception_ptr)>{}, drain_limit);
}

template <class Pool>
class PoolEnd : public ::testing::Test {};

using pools = ::testing::Types<worker_pool, quillora::testing::io_thread_pool>;
TYPED_TEST_SUITE(PoolEnd, pools);

// An aborted task's cancellation is posted to its strand; a chain of handlers each posts the next.
// Both are queued when the pool goes, and both run before it is gone: the task ends (its frame
// freed by its own end, not with the io_context) and the chain reaches its last link. The limit
// is far beyond what the drain takes, so nothing here depends on timing.
TYPED_TEST(PoolEnd, WorkQueuedWhenThePoolGoesRunsFirst) {
  constexpr int k_links = 1000;
  // Declared before the pool: the drain runs the chain while the pool goes.
  struct chain {
    std::atomic<int> links{0};
    void next(asio::any_io_executor executor) {
      if (++links < k_links)
        asio::post(executor, [this, executor] { next(executor); });
    }
  } posted;
  std::atomic<bool> woken{false};
  {
    auto pool = make_pool<TypeParam>(std::chrono::minutes(1));
    std::promise<void> parked;
    auto task = spawn(pool->executor(), [&woken, &parked]() -> asio::awaitable<void> {
      asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
      parked.set_value();
      try {
        co_await never.async_wait(asio::use_awaitable);
      } catch (...) {
        woken = true;
        throw;
      }
    });
    parked.get_future().wait();

    asio::post(pool->executor(), [&posted, executor = pool->executor()] { posted.next(executor); });
    task.abort();
  }
  EXPECT_EQ(posted.links.load(), k_links);
  EXPECT_TRUE(woken.load());
}

// Work that stays parked does not hold the end past the limit; its frame goes with the pool.
TYPED_TEST(PoolEnd, ParkedWorkIsDroppedAtTheLimit) {
  struct marks_destroyed {
    std::atomic<bool>* destroyed;
    ~marks_destroyed() { destroyed->store(true); }
  };
  std::atomic<bool> destroyed{false};
  {
    auto pool = make_pool<TypeParam>(std::chrono::milliseconds(1));
    std::promise<void> parked;
    (void)spawn(pool->executor(), [&destroyed, &parked]() -> asio::awaitable<void> {
      marks_destroyed held{&destroyed};
      asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
      parked.set_value();
      co_await never.async_wait(asio::use_awaitable);
    });
    parked.get_future().wait();
    EXPECT_FALSE(destroyed.load());
  }
  EXPECT_TRUE(destroyed.load());
}

}  // namespace
}  // namespace quillora::runtime
