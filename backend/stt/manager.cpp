/*
 * Decides when a stored single-use key turns into a provider connection, and keeps the record that
 * other tasks consult about it. A keyed start leaves a pending key in the state. The first caller
 * to report a sample rate takes the key out, places a result cell and spawns the connect task,
 * while callers arriving meanwhile find the cell and wait on it. A generation counter ties keys,
 * attempts and events together, so work begun under an older number can be recognised and dropped.
 * State changes are made under the async state lock and announced after it is released.
 */
#include "backend/stt/manager.hpp"

#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "backend/stt/stt_errors.hpp"

namespace quillora::stt {

using boost::asio::awaitable;

std::shared_ptr<SttManager> SttManager::create(boost::asio::any_io_executor executor,
                                               std::shared_ptr<SttConnector> connector,
                                               std::shared_ptr<runtime::clock> clock,
                                               SttManagerOptions options) {
  // The constructor is private, so make_shared could not reach it. The shared_ptr must own the
  // object from the start because shared_from_this and weak_from_this are used later.
  return std::shared_ptr<SttManager>(
      new SttManager(std::move(executor), std::move(connector), std::move(clock), options));
}

// Members are initialised in declaration order, so m_clock is already set when the assembler and
// the segments are built from it. The `clock` parameter has been moved from by then and must not
// be used for them.
SttManager::SttManager(boost::asio::any_io_executor executor,
                       std::shared_ptr<SttConnector> connector,
                       std::shared_ptr<runtime::clock> clock, SttManagerOptions options)
    : m_executor(std::move(executor)),
      m_connector(std::move(connector)),
      m_clock(std::move(clock)),
      m_options(options),
      // The receiver made with the channel goes at once: events sent before the first
      // subscription reach nobody.
      m_events(runtime::broadcast<SttEvent>::create(k_stt_event_capacity).first),
      m_assembler(*m_clock),
      m_segments(*m_clock) {}

// A connect task still in its handle sees the cancel sender go and gives up.
SttManager::~SttManager() = default;

runtime::broadcast<SttEvent>::receiver SttManager::subscribe() const {
  return m_events.subscribe();
}

void SttManager::publish(SttEvent event) {
  m_events.send(std::move(event));
}

bool SttManager::publish_current(std::uint64_t generation, SttEvent event) {
  std::lock_guard lock(m_publish_mutex);
  // The mutex makes check and send one step. With generation 1 replaced by 2, an event carrying 1
  // is either sent before the move or refused here.
  if (m_connect_generation.load() != generation) {
    return false;
  }
  m_events.send(std::move(event));
  return true;
}

std::uint64_t SttManager::connection_generation() const noexcept {
  return m_connect_generation.load();
}

std::uint64_t SttManager::advance_generation() {
  std::lock_guard lock(m_publish_mutex);
  // fetch_add returns the old value, so the first move, from 0, returns 1.
  return m_connect_generation.fetch_add(1) + 1;
}

awaitable<stt_outcome> SttManager::ensure_connected(std::uint32_t sample_rate) {
  if (sample_rate == 0) {
    co_return invalid_sample_rate();
  }
  // Callers hold a share anyway; this one keeps the call safe should one not.
  auto self = shared_from_this();
  std::shared_ptr<ConnectResultCell> cell;
  std::optional<PendingStart> pending;
  {
    auto guard = co_await m_state_lock.lock();
    // A cell stays for later callers too: while it is set, the recorded rate is left alone and no
    // second attempt can start.
    if (m_state.connect_cell) {
      cell = m_state.connect_cell;
    } else {
      const bool rate_changed = sample_rate != m_state.sample_rate;
      m_state.sample_rate = sample_rate;
      // Exchanged rather than moved, since a moved-from optional stays engaged and the next caller
      // would take the used key again.
      pending = std::exchange(m_state.pending_start, std::nullopt);
      // Connected at 48000, a call with 44100 ends the connection. Before any connection the same
      // call merely records 44100 and goes on.
      if (rate_changed && m_state.connection == SttConnectionState::connected) {
        // The key went into this connection's configuration: another rate needs a new key.
        m_state.closed = true;
        m_state.connection = SttConnectionState::failed;
        m_state.failure = sample_rate_changed_after_key_consumed();
        std::shared_ptr<SttTransport> transport = std::move(m_state.transport);
        m_state.transport.reset();
        pending.reset();
        guard.unlock();
        // The state lock is already released, so readers of the state are not held up by the
        // close. The generation moves first, so results still arriving from the old stream are
        // refused while it closes.
        if (transport) {
          (void)advance_generation();
          (void)co_await stt_close_with_deadline(std::move(transport), m_clock,
                                                 m_options.close_limit);
        }
        publish(SttEvent{SttEvent::Connection{SttConnectionState::failed}});
        co_return sample_rate_changed_after_key_consumed();
      }
      if (!pending) {
        co_return stt_outcome();
      }
      cell = std::make_shared<ConnectResultCell>(sample_rate);
      // Stored under the same lock hold that took the key, so no caller can see the key gone
      // without finding the cell to join.
      m_state.connect_cell = cell;
    }
  }

  if (!pending) {
    if (cell->sample_rate != sample_rate) {
      co_return sample_rate_changed_while_connecting();
    }
    co_return co_await stt_await_connect_result(cell);
  }

  {
    // A keyed start moves the generation before cancel_connect takes this mutex. So either the
    // check below sees the new number, or the task is already in m_connect_task for cancel_connect
    // to find.
    std::unique_lock lock(m_connect_task_mutex);
    if (m_connect_generation.load() != pending->generation) {
      // A stop or a newer key came in since the key was taken.
      lock.unlock();
      pending.reset();
      store_connect_result(cell, operation_cancelled());
    } else {
      if (m_connect_task) {
        m_connect_task->cancel.send(true);
        m_connect_task->task.abort();
        m_connect_task.reset();
      }
      auto [cancel_tx, cancel_rx] = runtime::watch<bool>::create(false);
      ConnectTaskLimits limits{m_clock, m_options.connect_limit, m_options.close_limit};
      auto task = runtime::spawn(
          m_executor, stt_connect_task(std::move(*pending), weak_from_this(), m_connector, cell,
                                       std::move(cancel_rx), limits));
      m_connect_task.emplace(ConnectTaskHandle{std::move(cancel_tx), std::move(task), cell});
    }
  }
  co_return co_await stt_await_connect_result(cell);
}

awaitable<std::shared_ptr<SttTransport>> SttManager::active_transport() {
  auto guard = co_await m_state_lock.lock();
  // fail_connection leaves the transport in the record, so the pointer alone does not mean the
  // connection is live.
  if (m_state.connection == SttConnectionState::connected && m_state.transport) {
    co_return m_state.transport;
  }
  co_return nullptr;
}

awaitable<SttConnectionState> SttManager::connection_state() {
  auto guard = co_await m_state_lock.lock();
  co_return m_state.connection;
}

awaitable<std::optional<error::AppError>> SttManager::connection_failure() {
  auto guard = co_await m_state_lock.lock();
  if (m_state.connection != SttConnectionState::failed) {
    co_return std::nullopt;
  }
  co_return m_state.failure;
}

awaitable<std::uint32_t> SttManager::accepted_sample_rate() {
  auto guard = co_await m_state_lock.lock();
  co_return m_state.sample_rate;
}

awaitable<void> SttManager::set_connection_state(SttConnectionState state) {
  {
    auto guard = co_await m_state_lock.lock();
    m_state.connection = state;
    m_state.failure.reset();
  }
  publish(SttEvent{SttEvent::Connection{state}});
}

awaitable<void> SttManager::fail_connection(error::AppError failure) {
  {
    auto guard = co_await m_state_lock.lock();
    m_state.connection = SttConnectionState::failed;
    m_state.failure = std::move(failure);
  }
  publish(SttEvent{SttEvent::Connection{SttConnectionState::failed}});
}

awaitable<void> SttManager::cancel_connect() {
  using namespace boost::asio::experimental::awaitable_operators;
  std::optional<ConnectTaskHandle> handle;
  {
    std::lock_guard lock(m_connect_task_mutex);
    // Taken out under the mutex, then awaited without it: a blocking mutex must not be held across
    // a suspension.
    handle = std::exchange(m_connect_task, std::nullopt);
  }
  if (!handle) {
    co_return;
  }
  handle->cancel.send(true);
  // Usually the task ended long ago (its handle stays until the next cancel): no timer then.
  if (handle->task.is_finished()) {
    // A task that threw or was aborted may have left its cell empty, and its waiters would sleep
    // on. If it did store an outcome, this store changes nothing.
    if (!(co_await handle->task.join()).returned()) {
      store_connect_result(handle->cell, stt_connect_teardown_failed());
    }
    co_return;
  }
  // Index 0 means the join won, index 1 that the wait ran out.
  auto ended = co_await (handle->task.join() || m_clock->sleep_for(m_options.cancel_wait));
  if (ended.index() == 0) {
    if (!std::get<0>(ended).returned()) {
      store_connect_result(handle->cell, stt_connect_teardown_failed());
    }
  } else {
    handle->task.abort();
    (void)co_await handle->task.join();
    // Stored only after the join, so an outcome the task managed to store while ending takes
    // precedence.
    store_connect_result(handle->cell, operation_cancelled());
  }
  // The cancel sender, the task's handle and the cell go with `handle`.
}

void SttManager::spawn_receive_task(std::uint64_t generation,
                                    std::shared_ptr<SttTransport> transport) {
  runtime::spawn(m_executor,
                 stt_receive_task(shared_from_this(), std::move(transport), generation));
}

void SttManager::store_connect_result(const std::shared_ptr<ConnectResultCell>& cell,
                                      stt_outcome outcome) {
  {
    std::lock_guard lock(cell->mutex);
    if (cell->result) {
      return;
    }
    cell->result.emplace(std::move(outcome));
  }
  cell->notify.notify_waiters();
}

awaitable<stt_outcome> stt_await_connect_result(std::shared_ptr<ConnectResultCell> cell) {
  for (;;) {
    auto registration = cell->notify.register_wait();
    {
      std::lock_guard lock(cell->mutex);
      if (cell->result) {
        // Copied, not moved, because other callers may read the same cell.
        co_return *cell->result;
      }
    }
    co_await registration.wait();
  }
}

awaitable<stt_outcome> await_lifecycle_task(runtime::join_handle<stt_outcome> task) {
  auto outcome = co_await task.join();
  if (outcome.returned()) {
    co_return std::move(outcome).value();
  }
  co_return stt_lifecycle_failed();
}

}  // namespace quillora::stt
