/*
 * Scripts both sides of a provider connection through state under a mutex. In the transport,
 * push() and end_stream() change the queue and wake next_event(), which drains it before it
 * reports the end; commands are counted or recorded, then shown to the observer, and answered as
 * the test configured. In the connector, each attempt has a slot with a gate: resolve() sets it,
 * connect() waits on it, and whichever comes first creates the slot. No lock is held across a
 * co_await or while the observer runs.
 */
#include "testing/manager_fakes.hpp"

#include <exception>
#include <new>
#include <thread>
#include <utility>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

namespace quillora::stt::testing_support {

using boost::asio::awaitable;
using void_result = boost::system::result<void, error::AppError>;

void fake_transport::push(SttTransportEvent event) {
  {
    std::lock_guard lock(m_mutex);
    m_events.push_back(std::move(event));
  }
  m_changed.notify_waiters();
}

void fake_transport::push_result(SonioxResult result) {
  push(SttTransportEvent{SttTransportEvent::Result{std::move(result)}});
}

// The end is a flag beside the queue, not an entry in it, so queued events still come out first.
// After push(a) and end_stream(true), next_event() yields a, then Ended, then nothing on every
// later call.
void fake_transport::end_stream(bool with_marker) {
  {
    std::lock_guard lock(m_mutex);
    if (with_marker) {
      m_events.push_back(SttTransportEvent{SttTransportEvent::Ended{}});
    }
    m_ended = true;
  }
  m_changed.notify_waiters();
}

void fake_transport::set_close_mode(close_mode mode, error::AppError close_error) {
  std::lock_guard lock(m_mutex);
  m_close_mode = mode;
  m_close_error = std::move(close_error);
}

void fake_transport::fail_finalize(error::AppError error) {
  std::lock_guard lock(m_mutex);
  m_finalize_error = std::move(error);
}

void fake_transport::on_command(std::function<void(std::string_view)> observer) {
  std::lock_guard lock(m_mutex);
  m_observer = std::move(observer);
}

bool fake_transport::idle() const {
  std::lock_guard lock(m_mutex);
  // m_waiting alone is not enough: after push() it stays true until the reader wakes and takes the
  // event, so the queue and the end flag are checked under the same lock.
  return m_waiting && m_events.empty() && !m_ended;
}

std::size_t fake_transport::finalize_count() const {
  std::lock_guard lock(m_mutex);
  return m_finalizes;
}

void fake_transport::release_close() {
  m_close_released.set(true);
}

std::size_t fake_transport::close_count() const {
  std::lock_guard lock(m_mutex);
  return m_closes;
}

std::vector<std::vector<std::uint8_t>> fake_transport::audio() const {
  std::lock_guard lock(m_mutex);
  return m_audio;
}

void fake_transport::notify_observer(std::string_view command) {
  std::function<void(std::string_view)> observer;
  {
    std::lock_guard lock(m_mutex);
    // Copied so that the call happens outside the lock: an observer may then call back into this
    // fake, which would otherwise deadlock on the non-recursive mutex.
    observer = m_observer;
  }
  if (observer) {
    observer(command);
  }
}

awaitable<void_result> fake_transport::send_audio(std::vector<std::uint8_t> bytes) {
  {
    std::lock_guard lock(m_mutex);
    m_audio.push_back(std::move(bytes));
  }
  notify_observer("audio");
  co_return void_result();
}

awaitable<void_result> fake_transport::finalize() {
  std::optional<error::AppError> failure;
  {
    std::lock_guard lock(m_mutex);
    ++m_finalizes;
    // The error is copied, not consumed, so once set it fails each later finalize as well. Failed
    // requests are still counted and observed.
    failure = m_finalize_error;
  }
  notify_observer("finalize");
  if (failure) {
    co_return *failure;
  }
  co_return void_result();
}

awaitable<void_result> fake_transport::keepalive() {
  co_return void_result();
}

awaitable<void_result> fake_transport::close() {
  close_mode mode;
  error::AppError failure;
  {
    std::lock_guard lock(m_mutex);
    ++m_closes;
    // The mode is read once, at the start: a later set_close_mode() affects the next close, not
    // one already waiting.
    mode = m_close_mode;
    failure = m_close_error;
  }
  notify_observer("close");
  switch (mode) {
    case close_mode::answered:
      end_stream(false);
      co_return void_result();
    case close_mode::never:
      co_await m_never.notified();  // ends only when the caller is cancelled
      co_return void_result();
    case close_mode::fails:
      // Unlike `answered`, this leaves the event stream open; a test that wants it to end calls
      // end_stream() itself.
      co_return failure;
    case close_mode::throws:
      (void)co_await m_close_released.wait();
      throw std::bad_alloc();
  }
  co_return void_result();
}

awaitable<std::optional<SttTransportEvent>> fake_transport::next_event() {
  for (;;) {
    // Registered before the state is checked. A push() that lands between the check and the wait
    // then still wakes this reader; registering afterwards could miss it and sleep with an event
    // queued.
    auto registration = m_changed.register_wait();
    {
      std::lock_guard lock(m_mutex);
      if (!m_events.empty()) {
        SttTransportEvent event = std::move(m_events.front());
        m_events.pop_front();
        m_waiting = false;
        co_return event;
      }
      if (m_ended) {
        m_waiting = false;
        co_return std::nullopt;
      }
      m_waiting = true;
    }
    co_await registration.wait();
  }
}

// The caller must hold m_mutex. Missing slots are filled in up to `index`: resolve(2) on a new
// connector creates 0, 1 and 2, and the first connect() still takes 0. Slots are shared pointers,
// so a waiting attempt keeps its own while the vector grows.
std::shared_ptr<fake_connector::attempt_state> fake_connector::slot_locked(std::size_t index) {
  while (m_attempts.size() <= index) {
    m_attempts.push_back(std::make_shared<attempt_state>());
  }
  return m_attempts[index];
}

void fake_connector::resolve(std::size_t index, connect_result outcome) {
  std::shared_ptr<attempt_state> slot;
  {
    std::lock_guard lock(m_mutex);
    slot = slot_locked(index);
  }
  // Set outside the lock, because the attempt it wakes takes m_mutex to record its end.
  slot->gate.set(std::move(outcome));
}

void fake_connector::ignore_cancellation(std::size_t index) {
  std::lock_guard lock(m_mutex);
  slot_locked(index)->ignores_cancellation = true;
}

std::size_t fake_connector::attempt_count() const {
  std::lock_guard lock(m_mutex);
  return m_begun;
}

bool fake_connector::wait_for_attempts(std::size_t count, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The count is checked before the deadline, so even a zero limit succeeds when enough attempts
  // have begun.
  while (attempt_count() < count) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

fake_connector::attempt_record fake_connector::attempt(std::size_t index) const {
  std::lock_guard lock(m_mutex);
  // An index without a slot gives an empty record, as does a slot that was resolved but has not
  // begun; compare attempt_count() to tell whether the attempt started.
  return index < m_attempts.size() ? m_attempts[index]->record : attempt_record{};
}

bool fake_connector::attempt_ended(std::size_t index) const {
  std::lock_guard lock(m_mutex);
  return index < m_attempts.size() && m_attempts[index]->ended;
}

bool fake_connector::attempt_cancelled(std::size_t index) const {
  std::lock_guard lock(m_mutex);
  return index < m_attempts.size() && m_attempts[index]->cancelled;
}

awaitable<connect_result> fake_connector::connect(const TempKey& key,
                                                  const SessionSettings& settings,
                                                  std::uint32_t sample_rate) {
  std::shared_ptr<attempt_state> slot;
  bool ignores_cancellation = false;
  {
    std::lock_guard lock(m_mutex);
    // Numbering and slot lookup share one lock, so concurrent calls get different attempts.
    slot = slot_locked(m_begun++);
    slot->began = true;
    slot->record = attempt_record{std::string(key.api_key.expose()), settings, sample_rate};
    ignores_cancellation = slot->ignores_cancellation;
  }
  if (ignores_cancellation) {
    // The filter maps every cancellation type to none, so a cancelled task stays on the gate until
    // resolve() is called. The flag was read above, so setting it later does not change this
    // attempt.
    co_await boost::asio::this_coro::reset_cancellation_state(
        [](boost::asio::cancellation_type) { return boost::asio::cancellation_type::none; });
  }
  try {
    connect_result outcome = co_await slot->gate.wait();
    std::lock_guard lock(m_mutex);
    slot->ended = true;
    co_return outcome;
  } catch (...) {
    // Any exception out of the wait is recorded as a cancellation, then rethrown so that the
    // awaiting task sees it too.
    std::lock_guard lock(m_mutex);
    slot->ended = true;
    slot->cancelled = true;
    throw;
  }
}

TempKey test_key(std::string text) {
  return TempKey{credentials::secret_string(std::move(text)), {}};
}

}  // namespace quillora::stt::testing_support
