#include "backend/runtime/blocking.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "backend/runtime/notify.hpp"
#include "backend/runtime/spawn.hpp"
#include "backend/runtime/tests/test_support.hpp"

namespace quillora::runtime {
namespace {

using testing_support::join_now;
namespace asio = boost::asio;

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallersExecutor) {
  asio::io_context ctx;
  const auto io_thread = std::this_thread::get_id();  // ctx runs on this thread only
  std::thread::id fn_thread, resumed_thread;
  auto h = spawn(ctx, [&]() -> asio::awaitable<int> {
    const int v = co_await run_blocking([&] {
      fn_thread = std::this_thread::get_id();
      return 6 * 7;
    });
    resumed_thread = std::this_thread::get_id();
    co_return v;
  });
  ctx.run();
  EXPECT_NE(fn_thread, io_thread);
  EXPECT_EQ(resumed_thread, io_thread);
  EXPECT_EQ(join_now(ctx, h).value(), 42);
}

// While the blocking call waits, the io_context's only thread keeps serving other tasks: here
// the call blocks until another task releases it.
TEST(RunBlocking, IoThreadStaysFreeWhileTheCallBlocks) {
  asio::io_context ctx;
  asio::thread_pool pool(1);
  std::promise<void> release;
  auto released = release.get_future();
  auto blocked = spawn(ctx, [&]() -> asio::awaitable<void> {
    co_await run_blocking(pool, [&] { released.wait(); });
  });
  auto other = spawn(ctx, [&]() -> asio::awaitable<void> {
    co_await testing_support::yield();
    release.set_value();
  });
  ctx.run();  // would hang if run_blocking blocked this thread
  EXPECT_TRUE(join_now(ctx, blocked).returned());
  pool.join();
}

TEST(RunBlocking, ExceptionOfTheCallReachesTheCaller) {
  asio::io_context ctx;
  std::optional<std::string> caught;
  auto h = spawn(ctx, [&]() -> asio::awaitable<void> {
    try {
      co_await run_blocking([]() -> int { throw std::runtime_error("store unavailable"); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
  });
  ctx.run();
  EXPECT_EQ(caught, "store unavailable");
}

// Once the await ends, the pool thread has let go of the call and of the caller's io_context, so
// a caller may destroy what the call held (or its io_context) right away. The call's closure is
// slow to destroy here: had the caller resumed first, it would see the closure still alive.
TEST(RunBlocking, TheCallIsDestroyedBeforeTheCallerResumes) {
  struct slow_to_destroy {
    std::atomic<bool>* destroyed;
    ~slow_to_destroy() {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      destroyed->store(true);
    }
  };
  asio::io_context ctx;
  asio::thread_pool pool(1);
  std::atomic<bool> destroyed{false};
  bool destroyed_on_resume = false;
  auto h = spawn(ctx, [&]() -> asio::awaitable<void> {
    auto held = std::make_shared<slow_to_destroy>();
    held->destroyed = &destroyed;
    co_await run_blocking(pool, [held = std::move(held)] { return held != nullptr; });
    destroyed_on_resume = destroyed.load();
  });
  ctx.run();
  EXPECT_TRUE(join_now(ctx, h).returned());
  EXPECT_TRUE(destroyed_on_resume);
  pool.join();
}

// A latch a pool thread waits on and the test opens.
struct gate {
  std::atomic<bool> open{false};
  void release() {
    open.store(true);
    open.notify_all();
  }
  void wait() const { open.wait(false); }
};

// A task whose blocking call opens `entered` and then waits until `released` opens.
join_handle<void> spawn_gated_call(asio::io_context& ctx, asio::thread_pool& pool, gate& entered,
                                   gate& released) {
  return spawn(ctx, [&pool, &entered, &released]() -> asio::awaitable<void> {
    co_await run_blocking(pool, [&entered, &released] {
      entered.release();
      released.wait();
    });
  });
}

// At exit the io_context's threads are stopped while a call may still run; its frame may be
// destroyed only once the call let go of it. The wait tells when that is.
TEST(RunBlocking, TheWaitForCallsEndsOnlyWhenTheLastCallHasLetGo) {
  asio::io_context ctx;
  asio::thread_pool pool(1);
  gate entered;
  gate released;
  auto h = spawn_gated_call(ctx, pool, entered, released);
  std::thread io([&ctx] { ctx.run(); });
  entered.wait();
  EXPECT_FALSE(wait_for_blocking_calls(std::chrono::milliseconds(20)));
  released.release();
  EXPECT_TRUE(wait_for_blocking_calls(std::chrono::seconds(30)));
  io.join();
  EXPECT_TRUE(h.is_finished());
  pool.join();
}

// A caller whose io_context was stopped never resumes; the call still ends and is counted out.
TEST(RunBlocking, ACallWhoseCallerNeverResumesIsStillCountedOut) {
  asio::thread_pool pool(1);
  gate entered;
  gate released;
  {
    asio::io_context ctx;
    auto work = asio::make_work_guard(ctx);
    auto h = spawn_gated_call(ctx, pool, entered, released);
    std::thread io([&ctx] { ctx.run(); });
    entered.wait();
    ctx.stop();
    io.join();
    released.release();
    EXPECT_TRUE(wait_for_blocking_calls(std::chrono::seconds(30)));
  }
  pool.join();
}

}  // namespace
}  // namespace quillora::runtime
