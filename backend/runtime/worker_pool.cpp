#include "backend/runtime/worker_pool.hpp"

#include <algorithm>
#include <utility>

namespace quillora::runtime {

worker_pool::worker_pool(unsigned threads, escape_handler on_escape,
                         std::chrono::milliseconds drain_limit)
    : m_on_escape(std::move(on_escape)), m_drain_limit(drain_limit) {
  m_io.emplace();
  m_work.emplace(boost::asio::make_work_guard(*m_io));
  threads = std::max(1u, threads);
  m_threads.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    m_threads.emplace_back([this] { work_loop(); });
  }
}

worker_pool::~worker_pool() {
  stop();
  m_io.reset();
}

boost::asio::any_io_executor worker_pool::executor() {
  return m_io->get_executor();
}

void worker_pool::work_loop() {
  for (;;) {
    try {
      m_io->run();
      {
        std::lock_guard lock(m_mutex);
        ++m_returned_workers;
      }
      m_worker_returned.notify_all();
      return;
    } catch (...) {
      if (m_on_escape) {
        try {
          m_on_escape(std::current_exception());
        } catch (...) {
          // The escape handler must not throw; if it does, the thread still runs on.
        }
      }
    }
  }
}

void worker_pool::stop() {
  // Without the guard, run() returns once nothing is queued or parked: the drain.
  m_work.reset();
  {
    std::unique_lock lock(m_mutex);
    m_worker_returned.wait_for(lock, m_drain_limit,
                               [this] { return m_returned_workers >= m_threads.size(); });
  }
  m_io->stop();
  for (auto& thread : m_threads) {
    if (thread.joinable()) {
      thread.join();
    }
  }
  m_threads.clear();
}

}  // namespace quillora::runtime
