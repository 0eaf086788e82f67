// The receive task of one provider connection.

#include <utility>
#include <variant>
#include <vector>

#include "backend/stt/manager.hpp"
#include "backend/stt/stt_errors.hpp"

namespace quillora::stt {

using boost::asio::awaitable;

awaitable<void> stt_receive_result(SttManager& manager, SonioxResult result) {
  const bool segment_end = result.endpoint || result.finalized;
  std::vector<SttResultPayload> items;
  bool want_finalize = false;
  {
    // Free unless a keyed start or a stop resets the assembler right now: no wait then.
    std::optional<runtime::async_mutex::guard> guard = manager.m_assembler_lock.try_lock();
    if (!guard) {
      guard.emplace(co_await manager.m_assembler_lock.lock());
    }
    items = manager.m_assembler.ingest(result);
    want_finalize = manager.m_assembler.take_finalize_requested();
  }
  for (SttResultPayload& item : items) {
    co_await manager.publish_throttled(std::move(item));
  }

  if (want_finalize) {
    // Only the connection the manager holds as connected is asked; after a stop or a stream's
    // end nothing is sent.
    std::shared_ptr<SttTransport> transport = co_await manager.active_transport();
    if (transport) {
      auto sent = co_await transport->finalize();
      if (!sent) {
        manager.publish(SttEvent{SttEvent::Error{std::move(sent).error()}});
      }
    }
  }

  if (segment_end) {
    {
      std::optional<runtime::async_mutex::guard> guard = manager.m_assembler_lock.try_lock();
      if (!guard) {
        guard.emplace(co_await manager.m_assembler_lock.lock());
      }
      items = manager.m_assembler.close_segment();
    }
    for (SttResultPayload& item : items) {
      co_await manager.publish_throttled(std::move(item));
    }
  }
}

awaitable<void> stt_receive_task(std::shared_ptr<SttManager> manager,
                                 std::shared_ptr<SttTransport> transport,
                                 std::uint64_t generation) {
  for (;;) {
    std::optional<SttTransportEvent> event = co_await transport->next_event();
    if (!event) {
      break;
    }
    if (auto* failed = std::get_if<SttTransportEvent::Error>(&event->value)) {
      manager->publish(SttEvent{SttEvent::Error{std::move(failed->error)}});
    } else if (auto* result = std::get_if<SttTransportEvent::Result>(&event->value)) {
      co_await stt_receive_result(*manager, std::move(result->result));
    } else {
      break;  // the provider ended the stream
    }
  }

  {
    auto guard = co_await manager->m_state_lock.lock();
    // A stop, a keyed start or a rate change has taken this connection over: its end is theirs
    // to report.
    if (manager->m_connect_generation.load() != generation || manager->m_state.closed) {
      co_return;
    }
    manager->m_state.transport.reset();
    manager->m_state.connection = SttConnectionState::failed;
  }
  manager->publish(SttEvent{SttEvent::Connection{SttConnectionState::failed}});
  manager->publish(SttEvent{SttEvent::Error{single_use_key_disconnected()}});
  // Text still open in the assembler stays unpublished: the session is over.
}

}  // namespace quillora::stt
