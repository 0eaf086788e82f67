// ipc_harness: the application's commands over the headless shell, driven by JSON lines on
// standard input (see ipc_harness.hpp). The installation identifier is kept in memory only, so a
// run never touches the keyring; the environment is the process's own.
//
//   ipc_harness [--fake-session | --hosted-session]
//       --fake-session    a signed-in desktop whose sessions run against local stand-ins for the
//                         servers, with the test tone as microphone (session_fakes.hpp)
//       --hosted-session  the program's own device sign-in and usage metering against fake
//                         servers, with the program's event bridges running and their events
//                         written as they come (hosted_session.hpp)

#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "backend/app_shell/app_run.hpp"
#include "backend/app_shell/app_state.hpp"
#include "backend/credentials/memory_store.hpp"
#include "testing/io_thread_pool.hpp"
#include "tools/ipc_harness/hosted_session.hpp"
#include "tools/ipc_harness/ipc_harness.hpp"
#include "tools/ipc_harness/session_fakes.hpp"

namespace {

// Aborts the bridges and waits for each to end.
void end_bridges(std::vector<quillora::runtime::join_handle<void>>& bridges,
                 boost::asio::any_io_executor executor) {
  for (auto& bridge : bridges)
    bridge.abort();
  for (auto& bridge : bridges) {
    auto joined = [&bridge]() -> boost::asio::awaitable<void> {
      (void)co_await bridge.join();
    };
    quillora::testing::run_awaitable(executor, joined(), std::chrono::seconds(10));
  }
  bridges.clear();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc == 2 ? std::string_view{argv[1]} : std::string_view{};
  const bool fake_session = mode == "--fake-session";
  const bool hosted_session = mode == "--hosted-session";
  if (argc > 2 || (argc == 2 && !fake_session && !hosted_session)) {
    std::fprintf(stderr, "usage: ipc_harness [--fake-session | --hosted-session]\n");
    return 2;
  }
  try {
    quillora::testing::io_thread_pool pool{2};
    auto store = std::make_shared<quillora::credentials::memory_store>();
    quillora::app_shell::app_state_inputs inputs;
    inputs.open_credential = [store](std::string_view service, std::string_view account) {
      return quillora::credentials::open_entry(store, service, account);
    };
    inputs.executor = pool.executor();
    // Declared after the pool, so that the servers stop before its threads do.
    std::optional<quillora::tools::harness_session_fakes> fakes;
    std::optional<quillora::tools::harness_hosted_session> hosted;
    if (fake_session)
      fakes.emplace().fill(inputs);
    if (hosted_session)
      hosted.emplace().fill(inputs);
    quillora::tools::ipc_harness_parts parts;
    parts.state = quillora::app_shell::make_app_state(std::move(inputs));
    parts.shell = std::make_shared<quillora::testing::headless_shell>();
    parts.executor = pool.executor();
    std::vector<quillora::runtime::join_handle<void>> bridges;
    if (hosted) {
      parts.stream_events = true;
      const quillora::app_shell::app_handle app{parts.shell, parts.state};
      if (auto ready = quillora::app_shell::setup_shell(app, hosted->stored_credential(), bridges);
          !ready) {
        std::fprintf(stderr, "ipc_harness: %s\n", ready.error().message.c_str());
        return 2;
      }
    }
    const int status = quillora::tools::run_ipc_harness(parts, std::cin, std::cout);
    end_bridges(bridges, pool.executor());
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ipc_harness: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "ipc_harness: unknown failure\n");
  }
  return 2;
}
