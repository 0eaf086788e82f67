#include "backend/runtime/blocking.hpp"

#include <algorithm>
#include <thread>

namespace quillora::runtime {

boost::asio::thread_pool& blocking_pool() {
  // Blocking calls are few and short-lived; a handful of threads keeps them from queueing
  // behind one another without competing with the io_context's workers.
  static boost::asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

void shutdown_blocking_pool() {
  blocking_pool().join();
}

}  // namespace quillora::runtime
