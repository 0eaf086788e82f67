#include "backend/runtime/blocking.hpp"

#include <algorithm>
#include <thread>

namespace quillora::runtime {

namespace {

struct blocking_calls {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t in_flight = 0;  // guarded by mutex
};

// Never destroyed: the pool's threads may still end a call while static objects are destroyed
// at exit (the pool itself is a static, made before this one and so destroyed after it).
blocking_calls& calls() {
  static auto* const instance = new blocking_calls;
  return *instance;
}

}  // namespace

boost::asio::thread_pool& blocking_pool() {
  // Blocking calls are few and short-lived; a handful of threads keeps them from queueing
  // behind one another without competing with the io_context's workers.
  static boost::asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

void shutdown_blocking_pool() {
  blocking_pool().join();
}

bool wait_for_blocking_calls(std::chrono::milliseconds limit) {
  auto& c = calls();
  std::unique_lock lock(c.mutex);
  return c.idle.wait_for(lock, limit, [&c] { return c.in_flight == 0; });
}

namespace detail {

void blocking_call_started() noexcept {
  auto& c = calls();
  std::lock_guard lock(c.mutex);
  ++c.in_flight;
}

void blocking_call_ended() noexcept {
  auto& c = calls();
  std::lock_guard lock(c.mutex);
  if (--c.in_flight == 0) {
    c.idle.notify_all();
  }
}

}  // namespace detail

}  // namespace quillora::runtime
