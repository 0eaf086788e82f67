/*
 * Keeps registrations in a FIFO list under one mutex and records each wake-up as a state on the
 * registration it reaches, so it holds even before a coroutine parks. Notifying unlinks the
 * registration, sets its state and wakes whatever is parked; wait() then marks the state consumed.
 * The destructor reads that state to unlink, pass the wake-up on or do nothing.
 */
#include "backend/runtime/notify.hpp"

#include <optional>
#include <variant>

namespace quillora::runtime {

notify::registration::registration(notify& owner) : m_owner(&owner) {
  std::lock_guard lk(owner.m_mutex);
  // A permit is stored only while the list is empty, and taking it skips linking, so a permit and
  // linked registrations never coexist.
  if (std::exchange(owner.m_permit, false)) {
    m_state = state::notified_one;
  } else {
    owner.link(*this);
  }
}

notify::registration::~registration() {
  // Declared before the lock, so it is destroyed after the mutex is released.
  detail::wake_list wakes;
  std::lock_guard lk(m_owner->m_mutex);
  if (m_linked) {
    m_owner->unlink(*this);
  } else if (m_state == state::notified_one) {
    m_owner->deliver_one(wakes);  // an unconsumed notify_one() goes to the next in line
  }
}

boost::asio::awaitable<void> notify::registration::wait() {
  // A wait cancelled after the wake-up came leaves it unconsumed; the destructor then passes
  // on a notify_one().
  co_await detail::wait_until<std::monostate>(
      m_owner->m_mutex, m_parked, [this](detail::wake_list&) -> std::optional<std::monostate> {
        if (m_state == state::registered) {
          return std::nullopt;
        }
        m_state = state::consumed;
        return std::monostate{};
      });
}

void notify::link(registration& r) {
  r.m_prev = m_tail;
  r.m_next = nullptr;
  (m_tail ? m_tail->m_next : m_head) = &r;
  m_tail = &r;
  r.m_linked = true;
}

void notify::unlink(registration& r) {
  (r.m_prev ? r.m_prev->m_next : m_head) = r.m_next;
  (r.m_next ? r.m_next->m_prev : m_tail) = r.m_prev;
  r.m_prev = r.m_next = nullptr;
  r.m_linked = false;
}

void notify::deliver_one(detail::wake_list& wakes) {
  registration* r = m_head;
  if (!r) {
    m_permit = true;
    return;
  }
  unlink(*r);
  r->m_state = registration::state::notified_one;
  // Null if nothing is parked yet; the state set above then lets wait() finish without suspending.
  if (detail::waiter* w = r->m_parked.pop_front()) {
    wakes.add(*w, detail::k_wake_ready);
  }
}

void notify::notify_one() {
  detail::wake_list wakes;
  std::lock_guard lk(m_mutex);
  deliver_one(wakes);
}

void notify::notify_waiters() {
  detail::wake_list wakes;
  std::lock_guard lk(m_mutex);
  while (registration* r = m_head) {
    unlink(*r);
    // Distinct from notified_one so that the destructor doesn't hand a broadcast on to a later
    // registration.
    r->m_state = registration::state::notified_all;
    wakes.add_all(r->m_parked, detail::k_wake_ready);
  }
}

boost::asio::awaitable<void> notify::notified() {
  auto reg = register_wait();
  co_await reg.wait();
}

}  // namespace quillora::runtime
