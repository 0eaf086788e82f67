// ipc_harness: the application's commands over the headless shell, driven by JSON lines on
// standard input (see ipc_harness.hpp). The installation identifier is kept in memory only, so a
// run never touches the keyring; the environment is the process's own.
//
//   ipc_harness [--fake-session]
//       --fake-session  a signed-in desktop whose sessions run against local stand-ins for the
//                       servers, with the test tone as microphone (session_fakes.hpp)

#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string_view>

#include "backend/app_shell/app_state.hpp"
#include "backend/credentials/memory_store.hpp"
#include "testing/io_thread_pool.hpp"
#include "tools/ipc_harness/ipc_harness.hpp"
#include "tools/ipc_harness/session_fakes.hpp"

int main(int argc, char** argv) {
  const bool fake_session = argc == 2 && std::string_view{argv[1]} == "--fake-session";
  if (argc > 2 || (argc == 2 && !fake_session)) {
    std::fprintf(stderr, "usage: ipc_harness [--fake-session]\n");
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
    if (fake_session)
      fakes.emplace().fill(inputs);
    quillora::tools::ipc_harness_parts parts;
    parts.state = quillora::app_shell::make_app_state(std::move(inputs));
    parts.shell = std::make_shared<quillora::testing::headless_shell>();
    parts.executor = pool.executor();
    return quillora::tools::run_ipc_harness(parts, std::cin, std::cout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ipc_harness: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "ipc_harness: unknown failure\n");
  }
  return 2;
}
