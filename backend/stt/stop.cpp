// Teardown: the stop of the connection side of a session, and the bounded close every path uses.

#include <utility>

#include "backend/runtime/deadline.hpp"
#include "backend/stt/manager.hpp"
#include "backend/stt/stt_errors.hpp"

namespace quillora::stt {

using boost::asio::awaitable;

awaitable<stt_outcome> stt_close_with_deadline(std::shared_ptr<SttTransport> transport,
                                               std::shared_ptr<runtime::clock> clock,
                                               std::chrono::milliseconds limit) {
  // The close runs as a child that owns its shares; past the limit it is abandoned.
  auto close = [transport = std::move(transport), clock]() -> awaitable<stt_outcome> {
    co_return co_await transport->close();
  };
  auto closed = co_await runtime::with_deadline(*clock, limit, std::move(close));
  if (!closed) {
    co_return stt_close_timeout();
  }
  co_return std::move(*closed);
}

awaitable<void> SttManager::clear_result_path() {
  {
    auto guard = co_await m_assembler_lock.lock();
    m_assembler.reset();
  }
  {
    auto guard = co_await m_segments_lock.lock();
    m_segments.clear();
  }
  {
    auto guard = co_await m_throttle_lock.lock();
    m_throttle.reset_for_stop();
  }
}

awaitable<stt_outcome> SttManager::stop() {
  auto lifecycle = co_await m_lifecycle_lock.lock();
  // Before the cancel, so that an attempt finishing meanwhile already finds itself outdated; and
  // before Connection(disconnected), so that nothing the old connection's receive and flush tasks
  // publish can follow it.
  (void)advance_generation();
  co_await cancel_connect();

  std::shared_ptr<SttTransport> transport;
  {
    auto guard = co_await m_state_lock.lock();
    m_state.closed = true;
    m_state.connection = SttConnectionState::disconnected;
    m_state.failure.reset();
    m_state.pending_start.reset();
    m_state.connect_cell.reset();
    transport = std::move(m_state.transport);
    m_state.transport.reset();
  }
  co_await clear_result_path();
  publish(SttEvent{SttEvent::Connection{SttConnectionState::disconnected}});
  if (!transport) {
    co_return stt_outcome();
  }
  stt_outcome closed = co_await stt_close_with_deadline(transport, m_clock, m_options.close_limit);
  if (!closed) {
    publish(SttEvent{SttEvent::Error{closed.error()}});
  }
  co_return closed;
}

awaitable<stt_outcome> stt_stop_task(std::shared_ptr<SttManager> manager) {
  co_return co_await manager->stop();
}

}  // namespace quillora::stt
