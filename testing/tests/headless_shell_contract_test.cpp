// The headless shell under the shell contract. What a page or a user would do goes through the
// shell's firing calls, on the test thread, which stands in for the main thread.
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "testing/contracts/shell_contract.hpp"
#include "testing/headless_shell.hpp"

namespace quillora::testing {
namespace {

// Builds a shell where each label in k_contract_windows is granted the whole of
// k_contract_commands, so that a contract test does not meet a permission refusal for a command on
// that list.
std::shared_ptr<headless_shell> granted_shell() {
  auto shell = std::make_shared<headless_shell>();
  std::set<std::string, std::less<>> granted(std::begin(k_contract_commands),
                                             std::end(k_contract_commands));
  for (const auto label : k_contract_windows) {
    shell->set_permissions(std::string(label), granted);
  }
  return shell;
}

class headless_driver final : public shell_driver {
 public:
  std::shared_ptr<shell::desktop_shell> shell() override { return m_shell; }
  // A separate shell on each call. The other methods here keep acting on m_shell, so pump_until
  // does not run work queued on a shell returned from here.
  std::shared_ptr<shell::desktop_shell> fresh_shell() override { return granted_shell(); }

  // Stands in for the main loop: queued tasks run on the calling thread, then `done` is asked, and
  // the clock is looked at last. Even a limit of zero therefore runs the tasks once and asks once.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      m_shell->run_main_thread_tasks();
      if (done()) {
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // The reply may already be there when the firing call returns, or may come later through a
  // queued task or another thread, so the record is polled for up to 20 seconds. nullopt means
  // that no reply came; a refused command still yields a reply.
  std::optional<shell::page_reply> invoke(std::string_view label, std::string_view command,
                                          std::string_view args_json) override {
    auto record = m_shell->fire_page_request(std::string(label), std::string(command),
                                             shell::json_payload{std::string(args_json)});
    if (!pump_until([&] { return record->reply().has_value(); }, std::chrono::seconds(20))) {
      return std::nullopt;
    }
    return record->reply();
  }

  // Nothing has to be subscribed, because received() reads the shell's own record of calls
  // afterwards.
  bool listen(std::string_view, std::string_view) override { return true; }

  std::vector<std::string> received(std::string_view label, std::string_view event) override {
    // The headless shell has no pages: what reached a window is what was emitted to a label
    // that names one.
    std::vector<std::string> out;
    if (!m_shell->has_window(label)) {
      return out;
    }
    const std::string prefix = "emit " + std::string(label) + " " + std::string(event) + " ";
    for (const auto& line : m_shell->calls()) {
      if (line.starts_with(prefix)) {
        out.push_back(line.substr(prefix.size()));
      }
    }
    return out;
  }

  std::optional<bool> visible(std::string_view label) override {
    const auto window = m_shell->window(label);
    if (!window) {
      return std::nullopt;
    }
    return window->visible;
  }

  // Sends a full press and release. The result says that the keys could be sent, not that a
  // handler was registered for them.
  bool press(std::string_view accelerator) override {
    (void)m_shell->fire_shortcut(accelerator, shell::shortcut_state::pressed);
    (void)m_shell->fire_shortcut(accelerator, shell::shortcut_state::released);
    return true;
  }

  bool pick_tray_item(const shell::tray_definition&, std::string_view item_id) override {
    return m_shell->fire_tray_menu_item(item_id);
  }

 private:
  std::shared_ptr<headless_shell> m_shell = granted_shell();
};

// The factory makes a new driver, and with it a new granted shell, on each call, so recorded calls
// and window states do not carry over between drivers.
shell_under_test headless() {
  return {"HeadlessShell", [] {
            return std::make_unique<headless_driver>();
          }};
}

INSTANTIATE_TEST_SUITE_P(Headless, ShellContract, ::testing::Values(headless()),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Headless, ShellRunContract, ::testing::Values(headless()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quillora::testing
