// The keyed start: a new single-use key stored for the connection that the capture's first
// sample rate opens.

#include <utility>

#include "backend/stt/manager.hpp"

namespace quillora::stt {

using boost::asio::awaitable;

awaitable<stt_outcome> stt_keyed_start_task(std::shared_ptr<SttManager> manager,
                                            SessionSettings settings, TempKey key) {
  SttManager& m = *manager;
  auto lifecycle = co_await m.m_lifecycle_lock.lock();
  // Every attempt and receive task of the previous key is outdated from here on.
  const std::uint64_t generation = m.advance_generation();
  co_await m.cancel_connect();

  std::shared_ptr<SttTransport> previous;
  {
    auto guard = co_await m.m_state_lock.lock();
    previous = std::move(m.m_state.transport);
    m.m_state.transport.reset();
    m.m_state.closed = false;
    m.m_state.pending_start.emplace(PendingStart{std::move(key), settings, generation});
    m.m_state.connect_cell.reset();
  }

  if (previous) {
    stt_outcome closed =
        co_await stt_close_with_deadline(std::move(previous), m.m_clock, m.m_options.close_limit);
    if (!closed) {
      {
        auto guard = co_await m.m_state_lock.lock();
        m.m_state.connection = SttConnectionState::failed;
        m.m_state.failure = closed.error();
        m.m_state.closed = true;
        m.m_state.pending_start.reset();  // the new key is not kept
        m.m_state.connect_cell.reset();
      }
      co_await m.clear_result_path();
      m.publish(SttEvent{SttEvent::Connection{SttConnectionState::failed}});
      m.publish(SttEvent{SttEvent::Error{closed.error()}});
      co_return closed;
    }
  }

  {
    auto guard = co_await m.m_assembler_lock.lock();
    m.m_assembler.reset();
  }
  {
    auto guard = co_await m.m_segments_lock.lock();
    m.m_segments.clear();
    m.m_segments.set_source_lang(settings.lang_a);
  }
  {
    auto guard = co_await m.m_throttle_lock.lock();
    m.m_throttle.reset_for_keyed_start();
  }
  co_await m.set_connection_state(SttConnectionState::connecting);
  co_return stt_outcome();
}

}  // namespace quillora::stt
