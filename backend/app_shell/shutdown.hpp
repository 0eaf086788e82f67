#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "backend/app_shell/app_state.hpp"
#include "backend/runtime/clock.hpp"
#include "backend/session/coordinator.hpp"
#include "backend/usage/usage_service.hpp"

// The orderly end of the program: the first exit request is held back while the live session is
// stopped, then the program exits with code 0; every later request passes.
//
// Threads: `on_exit_request` runs where the shell reports the request (the main thread); the
// shutdown task runs on the application state's executor and calls `exit` from there, so the
// callback must be safe to call from a worker thread (the shell posts it to its own loop).
namespace quillora::app_shell {

// How long the shutdown waits for the session stop, counted from the start of its task. The stop
// bounds its own clean-up by a deadline of the same length; whichever passes first ends the wait.
inline constexpr std::chrono::seconds k_shutdown_deadline{3};

// Asks the application to end with the given code.
using exit_with_code = std::function<void(int code)>;

enum class exit_decision { prevent, proceed };

// The exit-request half of the run-event hook. Atomically sets `shutting_down`: the first request
// is prevented and spawns `shutdown_task`; any later one proceeds. The code the request carried
// (`requested_code`) changes nothing: the program always ends with 0.
[[nodiscard]] exit_decision on_exit_request(AppState& state, std::optional<int> requested_code,
                                            exit_with_code exit);

// Runs the session stop and then, with a usage service, the wait until no usage stop request is
// under way (so the lease is not left billed), both under `k_shutdown_deadline` on `clock`; drops
// their outcome (a snapshot, an error, the missed deadline or an exception), then asks for exit
// code 0. The clock must outlive the task.
boost::asio::awaitable<void> shutdown_task(exit_with_code exit,
                                           std::shared_ptr<session::SessionCoordinator> session,
                                           std::shared_ptr<usage::usage_service> usage,
                                           std::shared_ptr<runtime::clock> clock);

}  // namespace quillora::app_shell
