#include "backend/stt/audio_feed.hpp"

#include <utility>

namespace quillora::stt {

boost::asio::awaitable<void> audio_router_task(audio::AudioRouter router,
                                               std::shared_ptr<SttManager> manager) {
  for (;;) {
    auto chunk = co_await router.recv();
    if (!chunk)
      co_return;
    auto transport = co_await manager->active_transport();
    if (!transport)
      continue;
    auto sent = co_await transport->send_audio(std::move(chunk->bytes));
    if (!sent)
      manager->publish(SttEvent{SttEvent::Error{std::move(sent.error())}});
  }
}

}  // namespace quillora::stt
