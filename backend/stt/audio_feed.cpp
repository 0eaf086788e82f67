#include "backend/stt/audio_feed.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/audio/audio_mixer.hpp"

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

struct feed_wake {
  bool ended = false;                       // the router is closed and drained
  std::optional<audio::RoutedChunk> chunk;  // a chunk taken, when one was
};

// The next chunk, or the deadline of held audio, whichever comes first. Both results are looked
// at, so a chunk that the router handed out just as the timer fired is kept, not lost with the
// cancelled wait.
asio::awaitable<feed_wake> feed_next(const audio::AudioRouter& router, runtime::clock& clock,
                                     std::optional<runtime::clock::steady_time> deadline) {
  // A chunk already queued (the other input's, pushed right behind the one just taken) is taken
  // without setting up the race below, which costs the task a few trips through its executor.
  if (auto queued = router.try_recv())
    co_return feed_wake{false, std::move(queued)};
  if (!deadline) {
    auto chunk = co_await router.recv();
    co_return feed_wake{!chunk, std::move(chunk)};
  }
  const auto executor = co_await asio::this_coro::executor;
  // The chunk is stored by the wait itself rather than carried in the group's result, which
  // GCC's flow analysis cannot follow (it warns that the optional may be used uninitialised).
  bool received = false;
  std::optional<audio::RoutedChunk> chunk;
  auto receive = [&]() -> asio::awaitable<void> {
    chunk = co_await router.recv();
    received = true;
  };
  auto [order, recv_error, sleep_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, receive(), asio::deferred),
          asio::co_spawn(executor, clock.sleep_until(*deadline), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)sleep_error;
  if (received)
    co_return feed_wake{!chunk, std::move(chunk)};
  // The wait for a chunk was cancelled: by the timer, or by an abort of the task, which the
  // task's next wait then reports (Asio throws operation_aborted from every wait of a cancelled
  // coroutine). Any other failure of the router is a broken invariant.
  if (recv_error) {
    try {
      std::rethrow_exception(recv_error);
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted)
        throw;
    }
  }
  co_return feed_wake{};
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
  std::vector<audio::audio_mixer::chunk> out;
  for (;;) {
    auto wake = co_await feed_next(router, *clock, mixer.next_deadline());
    if (wake.ended) {
      mixer.drain(out);
    } else if (wake.chunk) {
      mixer.push(wake.chunk->source, std::move(wake.chunk->bytes), clock->steady_now(), out);
    } else {
      mixer.poll(clock->steady_now(), out);
    }
    for (auto& bytes : out)
      co_await feed_send(*manager, std::move(bytes));
    out.clear();
    if (wake.ended)
      co_return;
  }
}

}  // namespace quillora::stt
