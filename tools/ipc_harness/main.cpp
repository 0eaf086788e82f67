// ipc_harness: the application's commands over the headless shell, driven by JSON lines on
// standard input (see ipc_harness.hpp). The installation identifier is kept in memory only, so a
// run never touches the keyring; the environment is the process's own.

#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>

#include "backend/app_shell/app_state.hpp"
#include "backend/credentials/memory_store.hpp"
#include "testing/io_thread_pool.hpp"
#include "tools/ipc_harness/ipc_harness.hpp"

int main() {
  try {
    quillora::testing::io_thread_pool pool{2};
    auto store = std::make_shared<quillora::credentials::memory_store>();
    quillora::app_shell::app_state_inputs inputs;
    inputs.open_credential = [store](std::string_view service, std::string_view account) {
      return quillora::credentials::open_entry(store, service, account);
    };
    inputs.executor = pool.executor();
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
