#include "backend/stt/audio_feed.hpp"

#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "backend/audio/audio_mixer.hpp"
#include "backend/stt/feed_hold_timer.hpp"

namespace quillora::stt {

namespace {

namespace asio = boost::asio;

asio::awaitable<void> feed_send(SttManager& manager, std::vector<std::uint8_t> bytes) {
  auto transport = co_await manager.active_transport();
  if (!transport)
    co_return;
  auto sent = co_await transport->send_audio(std::move(bytes));
  if (!sent)
    manager.publish(SttEvent{SttEvent::Error{sent.error()}});
}

}  // namespace

asio::awaitable<void> audio_router_task(audio::AudioRouter router,
                                        std::shared_ptr<SttManager> manager) {
  auto clock = manager->clock();
  co_await audio_router_task(std::move(router), std::move(manager), std::move(clock));
}

asio::awaitable<void> audio_router_task(audio::AudioRouter router,
                                        std::shared_ptr<SttManager> manager,
                                        std::shared_ptr<runtime::clock> clock) {
  audio::audio_mixer mixer;
  // The feed waits on the router alone; held audio that falls due reaches it as a wake-up.
  // (Awaited in a statement of its own: g++ 12 mishandles co_await among a call's arguments.)
  const auto executor = co_await asio::this_coro::executor;
  feed_hold_timer hold_timer(executor, clock, [router]() mutable { router.wake(); });
  std::vector<audio::audio_mixer::chunk> out;
  for (;;) {
    auto wake = co_await router.recv_or_wake();
    const bool ended = !wake.chunk && !wake.woken;
    if (ended) {
      mixer.drain(out);
    } else if (wake.chunk) {
      mixer.push(wake.chunk->source, std::move(wake.chunk->bytes), clock->steady_now(), out);
    } else {
      mixer.poll(clock->steady_now(), out);
    }
    for (auto& bytes : out)
      co_await feed_send(*manager, std::move(bytes));
    out.clear();
    if (ended)
      co_return;
    // After the sends, so that a frame due now is not kept waiting by the timer's start.
    hold_timer.arm(mixer.next_deadline());
  }
}

}  // namespace quillora::stt
