#include "backend/app_shell/shutdown.hpp"

#include <utility>

#include "backend/runtime/deadline.hpp"
#include "backend/runtime/spawn.hpp"

namespace quillora::app_shell {

exit_decision on_exit_request(AppState& state, std::optional<int> /*requested_code*/,
                              exit_with_code exit) {
  if (state.shutting_down.exchange(true))
    return exit_decision::proceed;
  runtime::spawn(state.executor,
                 shutdown_task(std::move(exit), state.session, state.usage, state.clock));
  return exit_decision::prevent;
}

boost::asio::awaitable<void> shutdown_task(exit_with_code exit,
                                           std::shared_ptr<session::SessionCoordinator> session,
                                           std::shared_ptr<usage::usage_service> usage,
                                           std::shared_ptr<runtime::clock> clock) {
  try {
    // The stop runs as a child of the deadline: when the deadline passes first the wait ends and
    // the child is aborted; the coordinator's own clean-up keeps running to its end.
    auto stop = [session, usage]() -> boost::asio::awaitable<void> {
      (void)co_await session->stop();
      if (usage)
        co_await usage->stops_settled();
    };
    (void)co_await runtime::with_deadline(*clock, k_shutdown_deadline, std::move(stop));
  } catch (...) {
    // Whatever the stop did, the program ends with code 0.
  }
  try {
    exit(0);
  } catch (...) {
    // An exit callback that throws must not take the task's root with it; the shell's own exit
    // path is the only thing left to try and it has failed.
  }
}

}  // namespace quillora::app_shell
