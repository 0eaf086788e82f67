/*
 * Keeps a steady and a system time that advance() and advance_to_next() move by hand, and parks
 * sleepers until their deadlines are reached. One mutex guards both times and the sleeper queue,
 * which stays sorted by deadline so that its front is due next. Wake-ups are collected under the
 * lock and posted after its release.
 */
#include "backend/runtime/manual_clock.hpp"

#include <boost/asio/this_coro.hpp>

namespace quillora::runtime {
namespace {

clock::steady_time deadline_of(const detail::waiter& w) {
  return *static_cast<const clock::steady_time*>(w.payload);
}

}  // namespace

manual_clock::manual_clock()
    : manual_clock(steady_time{} + std::chrono::hours(1),
                   system_time{} + std::chrono::seconds(1704067200)) {}

manual_clock::manual_clock(steady_time start, system_time system_start)
    : m_steady(start), m_system(system_start) {}

// Sleepers still parked resume with operation_aborted; sleep_until() touches no member of the
// clock after that.
manual_clock::~manual_clock() {
  detail::wake_list wakes;
  std::lock_guard lk(m_mutex);
  wakes.add_all(m_sleepers, detail::k_wake_cancelled);
}

clock::steady_time manual_clock::steady_now() const {
  std::lock_guard lk(m_mutex);
  return m_steady;
}

clock::system_time manual_clock::system_now() const {
  std::lock_guard lk(m_mutex);
  return m_system;
}

boost::asio::awaitable<void> manual_clock::sleep_until(steady_time deadline) {
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  if (detail::is_cancelled(cs)) {
    detail::throw_aborted();
  }
  const auto code = co_await detail::park(
      m_mutex,
      [this, d = &deadline](detail::waiter& w,
                            detail::wake_list&) -> std::optional<detail::wake_code> {
        // Checked under the lock that advance() takes, so time cannot move between this test and
        // the queueing.
        if (*d <= m_steady) {
          return detail::k_wake_ready;
        }
        w.payload = d;
        // Insert after every sleeper due no later; new sleepers are usually the latest.
        detail::waiter* pos = nullptr;
        for (detail::waiter* it = m_sleepers.front(); it; it = it->next) {
          // Strictly greater keeps equal deadlines in arrival order: with 5, 10, 10 queued,
          // another 10 goes last and a 7 goes before the first 10.
          if (deadline_of(*it) > *d) {
            pos = it;
            break;
          }
        }
        m_sleepers.insert_before(pos, w);
        return std::nullopt;
      });
  if (code != detail::k_wake_ready) {
    detail::throw_aborted();
  }
}

void manual_clock::wake_due(detail::wake_list& wakes) {
  // The order lets this stop at the first later deadline: at time 10, sleepers due at 5 and 10
  // wake, one due at 12 stays.
  while (detail::waiter* w = m_sleepers.front()) {
    if (deadline_of(*w) > m_steady) {
      break;
    }
    m_sleepers.erase(*w);
    wakes.add(*w, detail::k_wake_ready);
  }
}

void manual_clock::advance(duration d) {
  detail::wake_list wakes;
  std::lock_guard lk(m_mutex);
  m_steady += d;
  m_system += std::chrono::duration_cast<system_time::duration>(d);
  wake_due(wakes);
}

bool manual_clock::advance_to_next() {
  detail::wake_list wakes;
  std::lock_guard lk(m_mutex);
  detail::waiter* first = m_sleepers.front();
  if (!first) {
    return false;
  }
  // From time 4 with deadlines 10, 10, 15, both times move by 6 and the two sleepers due at 10
  // wake together.
  const auto target = deadline_of(*first);
  if (target > m_steady) {
    const auto d = target - m_steady;
    m_steady = target;
    m_system += std::chrono::duration_cast<system_time::duration>(d);
  }
  wake_due(wakes);
  return true;
}

std::size_t manual_clock::sleeper_count() const {
  std::lock_guard lk(m_mutex);
  return m_sleepers.size();
}

std::optional<clock::steady_time> manual_clock::next_deadline() const {
  std::lock_guard lk(m_mutex);
  if (detail::waiter* w = m_sleepers.front()) {
    return deadline_of(*w);
  }
  return std::nullopt;
}

}  // namespace quillora::runtime
