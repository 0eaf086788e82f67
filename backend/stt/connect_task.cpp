// The connect task: one attempt per key, raced against the cancel signal and the connect limit.

#include <atomic>
#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "backend/stt/manager.hpp"
#include "backend/stt/stt_errors.hpp"

namespace quillora::stt {

using boost::asio::awaitable;
using connect_result = boost::system::result<std::shared_ptr<SttTransport>, error::AppError>;

// The steps that reach into the manager; a friend of it.
struct connect_task_steps {
  // A failed attempt (or the limit): reported while the key's generation is current.
  static awaitable<stt_outcome> report_failure(const std::weak_ptr<SttManager>& weak,
                                               std::uint64_t generation, error::AppError failure) {
    if (auto manager = weak.lock(); manager && manager->m_connect_generation.load() == generation) {
      co_await manager->fail_connection(failure);
      manager->publish(SttEvent{SttEvent::Error{failure}});
    }
    co_return failure;
  }

  // A transport from the attempt: installed when its generation is current and the manager not
  // closed, otherwise closed.
  static awaitable<stt_outcome> install(const std::weak_ptr<SttManager>& weak,
                                        std::uint64_t generation,
                                        std::shared_ptr<SttTransport> transport,
                                        const ConnectTaskLimits& limits) {
    auto manager = weak.lock();
    if (!manager) {
      (void)co_await stt_close_with_deadline(std::move(transport), limits.clock,
                                             limits.close_limit);
      co_return operation_cancelled();
    }
    bool installed = false;
    {
      auto guard = co_await manager->m_state_lock.lock();
      if (manager->m_connect_generation.load() == generation && !manager->m_state.closed) {
        // An earlier transport still held is let go without a close: its key is spent.
        manager->m_state.transport = transport;
        manager->m_state.connection = SttConnectionState::connected;
        manager->m_state.failure.reset();
        installed = true;
      }
    }
    if (installed) {
      manager->publish(SttEvent{SttEvent::Connection{SttConnectionState::connected}});
      manager->spawn_receive_task(generation, std::move(transport));
    } else {
      (void)co_await stt_close_with_deadline(std::move(transport), limits.clock,
                                             limits.close_limit);
    }
    const bool current = manager->m_connect_generation.load() == generation;
    const SttConnectionState state = co_await manager->connection_state();
    if (current && state == SttConnectionState::connected) {
      co_return stt_outcome();
    }
    co_return operation_cancelled();
  }

  static awaitable<void> forget_cell(const std::weak_ptr<SttManager>& weak,
                                     const std::shared_ptr<ConnectResultCell>& cell) {
    if (auto manager = weak.lock()) {
      auto guard = co_await manager->m_state_lock.lock();
      if (manager->m_state.connect_cell == cell) {
        manager->m_state.connect_cell.reset();
      }
    }
  }
};

namespace {

// The attempt's outcome goes to exactly one side: the attempt claims it when it ends, the
// connect task when it gives up first. Whoever claims second deals with the other's part.
using claim_flag = std::shared_ptr<std::atomic<bool>>;

// Lets go of the attempt when the connect task ends, however it ends. An attempt still running is
// aborted and, should it still yield a transport, closes it itself (it finds the claim taken). An
// attempt that ended with an outcome nobody took has it taken and its transport closed by a
// task of its own, so that ending never waits here.
class attempt_release {
 public:
  attempt_release(runtime::join_handle<connect_result>& attempt, claim_flag claimed,
                  const ConnectTaskLimits& limits, boost::asio::any_io_executor executor)
      : m_attempt(attempt),
        m_claimed(std::move(claimed)),
        m_limits(limits),
        m_executor(std::move(executor)) {}
  attempt_release(const attempt_release&) = delete;
  attempt_release& operator=(const attempt_release&) = delete;

  void outcome_taken() noexcept { m_taken = true; }

  ~attempt_release() {
    if (!m_claimed->exchange(true)) {
      m_attempt.abort();
      return;
    }
    if (m_taken) {
      return;
    }
    try {
      auto cleanup = [attempt = std::move(m_attempt),
                      limits = m_limits]() mutable -> awaitable<void> {
        auto outcome = co_await attempt.join();
        if (outcome.returned() && outcome.value()) {
          (void)co_await stt_close_with_deadline(*outcome.value(), limits.clock,
                                                 limits.close_limit);
        }
      };
      runtime::spawn(m_executor, std::move(cleanup));
    } catch (const std::exception&) {
      // Out of memory: the transport is dropped unclosed; the provider ends it on its own.
    }
  }

 private:
  runtime::join_handle<connect_result>& m_attempt;
  claim_flag m_claimed;
  ConnectTaskLimits m_limits;
  boost::asio::any_io_executor m_executor;
  bool m_taken = false;
};

connect_result attempt_result(runtime::join_outcome<connect_result> outcome) {
  if (outcome.returned()) {
    return std::move(outcome).value();
  }
  if (outcome.cancelled()) {
    return operation_cancelled();
  }
  return stt_connect_failed("The connection attempt ended unexpectedly");
}

enum class race_winner { cancel, limit, attempt };

}  // namespace

awaitable<void> stt_connect_task(PendingStart pending, std::weak_ptr<SttManager> manager,
                                 std::shared_ptr<SttConnector> connector,
                                 std::shared_ptr<ConnectResultCell> cell,
                                 runtime::watch<bool>::receiver cancel, ConnectTaskLimits limits) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  try {
    runtime::clock& clock = *limits.clock;
    const auto executor = co_await boost::asio::this_coro::executor;
    auto claimed = std::make_shared<std::atomic<bool>>(false);
    auto body = [connector, key = pending.key, settings = pending.settings,
                 rate = cell->sample_rate, claimed, limits]() -> awaitable<connect_result> {
      connect_result opened = co_await connector->connect(key, settings, rate);
      if (claimed->exchange(true)) {
        // The connect task gave up on this attempt while it ran.
        if (opened) {
          (void)co_await stt_close_with_deadline(std::move(*opened), limits.clock,
                                                 limits.close_limit);
        }
        co_return operation_cancelled();
      }
      co_return opened;
    };
    auto attempt = runtime::spawn(executor, std::move(body));
    attempt_release release(attempt, claimed, limits, executor);
    const auto deadline = clock.steady_now() + limits.connect_limit;

    bool cancelled = false;
    std::optional<connect_result> attempted;
    race_winner winner = race_winner::attempt;
    for (;;) {
      cancelled = cancelled || cancel.has_changed() || cancel.is_closed();
      if (cancelled) {
        winner = race_winner::cancel;
        break;
      }
      if (clock.steady_now() >= deadline) {
        winner = race_winner::limit;
        break;
      }
      if (attempted) {
        winner = race_winner::attempt;
        break;
      }
      auto woke = co_await (cancel.changed() || clock.sleep_until(deadline) || attempt.join());
      if (woke.index() == 0) {
        cancelled = true;
      } else if (woke.index() == 2) {
        release.outcome_taken();
        attempted.emplace(attempt_result(std::get<2>(std::move(woke))));
      }
    }

    stt_outcome outcome;
    if (winner != race_winner::attempt && attempted && *attempted) {
      // The attempt connected just as the race was decided against it.
      (void)co_await stt_close_with_deadline(std::move(**attempted), limits.clock,
                                             limits.close_limit);
    }
    switch (winner) {
      case race_winner::cancel:
        outcome = operation_cancelled();
        break;
      case race_winner::limit:
        outcome = co_await connect_task_steps::report_failure(manager, pending.generation,
                                                              stt_connect_timeout());
        break;
      case race_winner::attempt:
        if (*attempted) {
          outcome = co_await connect_task_steps::install(manager, pending.generation,
                                                         std::move(**attempted), limits);
        } else {
          outcome = co_await connect_task_steps::report_failure(manager, pending.generation,
                                                                attempted->error());
        }
        break;
    }

    SttManager::store_connect_result(cell, std::move(outcome));
    co_await connect_task_steps::forget_cell(manager, cell);
  } catch (...) {
    // Aborted: whoever aborted the task stores the outcome. Anything else is a fault of ours;
    // the waiters must not wait for ever.
    if (cancellation.cancelled() == boost::asio::cancellation_type::none) {
      SttManager::store_connect_result(cell, stt_connect_teardown_failed());
    }
    throw;
  }
}

}  // namespace quillora::stt
