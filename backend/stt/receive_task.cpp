// The receive task of one provider connection.

#include <utility>
#include <variant>
#include <vector>

#include "backend/stt/manager.hpp"
#include "backend/stt/stt_errors.hpp"

namespace quillora::stt {

using boost::asio::awaitable;

awaitable<void> stt_receive_result(SttManager& manager, std::uint64_t generation,
                                   SonioxResult result) {
  const bool segment_end = result.endpoint || result.finalized;
  std::vector<SttResultPayload> items;
  bool want_finalize = false;
  {
    // Free unless a keyed start or a stop resets the assembler right now: no wait then.
    std::optional<runtime::async_mutex::guard> guard = manager.m_assembler_lock.try_lock();
    if (!guard) {
      guard.emplace(co_await manager.m_assembler_lock.lock());
    }
    // Checked under the assembler lock, which the resets take after moving the generation on:
    // an outdated connection's text never reaches the assembler of the next one.
    if (manager.m_connect_generation.load() != generation) {
      co_return;
    }
    items = manager.m_assembler.ingest(result);
    want_finalize = manager.m_assembler.take_finalize_requested();
  }
  for (SttResultPayload& item : items) {
    co_await manager.publish_throttled(std::move(item), generation);
  }

  if (want_finalize) {
    // Only the connection the manager holds as connected is asked; after a stop or a stream's
    // end nothing is sent.
    std::shared_ptr<SttTransport> transport = co_await manager.active_transport();
    if (transport) {
      auto sent = co_await transport->finalize();
      if (!sent) {
        (void)manager.publish_current(generation,
                                      SttEvent{SttEvent::Error{std::move(sent).error()}});
      }
    }
  }

  if (segment_end) {
    {
      std::optional<runtime::async_mutex::guard> guard = manager.m_assembler_lock.try_lock();
      if (!guard) {
        guard.emplace(co_await manager.m_assembler_lock.lock());
      }
      if (manager.m_connect_generation.load() != generation) {
        co_return;
      }
      items = manager.m_assembler.close_segment();
    }
    for (SttResultPayload& item : items) {
      co_await manager.publish_throttled(std::move(item), generation);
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
      (void)manager->publish_current(generation,
                                     SttEvent{SttEvent::Error{std::move(failed->error)}});
    } else if (auto* result = std::get_if<SttTransportEvent::Result>(&event->value)) {
      co_await stt_receive_result(*manager, generation, std::move(result->result));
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
    manager->m_state.failure = single_use_key_disconnected();
  }
  // A stop that comes in now moves the generation on: it announces the end itself.
  if (manager->publish_current(generation,
                               SttEvent{SttEvent::Connection{SttConnectionState::failed}})) {
    (void)manager->publish_current(generation,
                                   SttEvent{SttEvent::Error{single_use_key_disconnected()}});
  }
  // Text still open in the assembler stays unpublished: the session is over.
}

}  // namespace quillora::stt
