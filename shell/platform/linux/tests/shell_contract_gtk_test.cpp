// The GTK shell under the shell contract, on the private X display and session bus of the desktop
// wrapper: requests and events through the real pages of its web views, keys pressed through the
// X server (xdotool), tray items picked through a panel on the session bus.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/json/parse.hpp>

#include "shell/platform/linux/tests/fake_panel.hpp"
#include "shell/platform/linux/tests/shell_fixture.hpp"
#include "testing/contracts/shell_contract.hpp"

namespace quillora::shell::gtk::testing_support {
namespace {

using namespace std::chrono_literals;
using quillora::testing::k_forbidden_command;
using quillora::testing::shell_driver;
using quillora::testing::shell_under_test;
using quillora::testing::ShellContract;
using quillora::testing::ShellRunContract;

// The test windows and pages, with every command but the forbidden one granted to every window.
application_description contract_description() {
  // Keeps the fixture's windows and pages but replaces its grant check, so the fixture's table of
  // grants has no say in these tests.
  auto description = test_description();
  description.is_allowed = [](std::string_view command, std::string_view) {
    return command != k_forbidden_command;
  };
  return description;
}

// One shell per process for the cases that do not run the loop, as in the program.
std::shared_ptr<gtk_shell> process_shell() {
  // Made by the first call and kept until the process ends. A throw leaves the static unset, so
  // the next call tries again instead of returning a null shell.
  static const std::shared_ptr<gtk_shell> shell = [] {
    auto made = make_platform_shell(contract_description());
    if (!made) {
      throw std::runtime_error("the contract's shell could not be made: " + made.error().message);
    }
    // The driver needs the concrete type for native_window() and native_view().
    return std::dynamic_pointer_cast<gtk_shell>(*made);
  }();
  return shell;
}

// The session's tray watcher, for the rest of the process (see tray_test.cpp for why it stays).
fake_panel& session_panel() {
  static fake_panel panel;
  return panel;
}

// A one-argument form of pump_until() to hand to the panel: a default argument is not part of a
// function's type, so the 20 s limit has to be filled in here.
bool pump(const std::function<bool()>& done) {
  return pump_until(done);
}

// `text` as a script's string literal.
std::string js_string(std::string_view text) {
  return json_text(text);
}

// Carries out the contract's steps on the real GTK shell. Whatever takes a window label goes to
// the process's shell, not to one from fresh_shell(). Page steps run scripts that answer in JSON,
// which is parsed here; a step that could not be carried out comes back as an empty optional,
// false or an empty list.
class gtk_driver final : public shell_driver {
 public:
  gtk_driver() {
    // Waits for the panel to own the watcher's name before a case uses the shell, so that a tray
    // icon finds a watcher to register with.
    if (!session_panel().wait_until_owned(20s)) {
      throw std::runtime_error("the tray watcher's name was not given to the panel");
    }
  }

  std::shared_ptr<desktop_shell> shell() override { return process_shell(); }

  // Gives a new shell on each call, or null when it cannot be made, so a case may end its loop and
  // leave the process's shell running.
  std::shared_ptr<desktop_shell> fresh_shell() override {
    (void)process_shell();  // GTK is initialised by the first one
    auto made = gtk_shell::create(contract_description());
    if (!made) {
      return nullptr;
    }
    return *made;
  }

  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) override {
    // The qualified name matters: a plain pump_until would find this member and call itself
    // without end.
    return testing_support::pump_until(done, limit);
  }

  std::optional<page_reply> invoke(std::string_view label, std::string_view command,
                                   std::string_view args_json) override {
    if (!page_ready(label)) {
      return std::nullopt;
    }
    // The script catches a rejected invoke and returns it as a value, so `result.ok` is false only
    // when the script itself failed. A reply of null arrives as {"ok":true,"value":"null"}, a
    // rejection with `ok` false and the error's JSON. `args_json` is pasted in unquoted, so it
    // must be a valid script expression.
    const auto result = run(label,
                            "try { return {ok: true, value: JSON.stringify(await "
                            "window.__QUILLORA_IPC__.invoke(" +
                                js_string(command) + ", " + std::string(args_json) +
                                "))}; } catch (e) { return {ok: false, value: "
                                "JSON.stringify(e)}; }");
    if (!result.ok) {
      return std::nullopt;
    }
    boost::system::error_code error;
    const auto value = boost::json::parse(result.value, error);
    if (error || !value.is_object()) {
      return std::nullopt;
    }
    const auto& object = value.as_object();
    const auto* ok = object.if_contains("ok");
    const auto* text = object.if_contains("value");
    // JSON leaves out a member that is undefined, so a reply with no JSON form has no `value` and
    // ends here as no reply.
    if (ok == nullptr || !ok->is_bool() || text == nullptr || !text->is_string()) {
      return std::nullopt;
    }
    return page_reply{ok->as_bool(), std::string(text->as_string())};
  }

  bool listen(std::string_view label, std::string_view event) override {
    if (!page_ready(label)) {
      return false;
    }
    // Payloads are kept as JSON text in an array on the page's window object, one array per event
    // name, where received() reads them. An array that exists is kept, so listening again loses
    // nothing recorded before. The await holds back the answer until the listener's registration
    // has settled.
    const auto result = run(label, R"(
      const name = )" + js_string(event) +
                                       R"(;
      window.__contract = window.__contract || {};
      window.__contract[name] = window.__contract[name] || [];
      await window.__QUILLORA_IPC__.listen(name, (e) => window.__contract[name].push(JSON.stringify(e.payload)));
      return true;)");
    return result.ok && result.value == "true";
  }

  // Returns what has been recorded so far without clearing it or waiting for more, so a caller
  // that expects an event has to poll. An event never listened to and a failed script both give an
  // empty list.
  std::vector<std::string> received(std::string_view label, std::string_view event) override {
    std::vector<std::string> out;
    const auto result = run(
        label, "return (window.__contract && window.__contract[" + js_string(event) + "]) || [];");
    if (!result.ok) {
      return out;
    }
    boost::system::error_code error;
    const auto value = boost::json::parse(result.value, error);
    if (error || !value.is_array()) {
      return out;
    }
    for (const auto& item : value.as_array()) {
      if (item.is_string()) {
        out.emplace_back(item.as_string());
      }
    }
    return out;
  }

  std::optional<bool> visible(std::string_view label) override {
    GtkWindow* window = process_shell()->native_window(label);
    if (window == nullptr) {
      return std::nullopt;
    }
    // This is the widget's own flag: a window covered by another one still counts as visible.
    return gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE;
  }

  bool press(std::string_view accelerator) override {
    // "CommandOrControl+Shift+K" is xdotool's "ctrl+shift+k".
    std::string keys(accelerator);
    // Lower case first, so that the prefix below is compared in one spelling.
    std::transform(keys.begin(), keys.end(), keys.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string control = "commandorcontrol";
    if (keys.starts_with(control)) {
      keys.replace(0, control.size(), "ctrl");
    }
    // True means only that xdotool ran and exited with 0. The key press reaches the shell's
    // handler once the main loop is turned.
    return command_output("xdotool key " + keys).has_value();
  }

  // The panel knows entries by number and label, not by the contract's ids, so the id is first
  // turned into the item's text and the text is then looked up in the exported menu. An id that is
  // not in `tray.menu` gives false at once.
  bool pick_tray_item(const tray_definition& tray, std::string_view item_id) override {
    const auto item = std::find_if(tray.menu.begin(), tray.menu.end(),
                                   [&](const tray_menu_item& i) { return i.id == item_id; });
    if (item == tray.menu.end()) {
      return false;
    }
    auto& panel = session_panel();
    std::optional<panel_item> registered;
    if (!testing_support::pump_until([&] {
          // A wait of 0 ms only looks; the waiting is done by the surrounding pump_until(), which
          // turns the loop between looks.
          registered = panel.wait_for_item(0ms);
          return registered.has_value();
        })) {
      return false;
    }
    const auto path = panel.menu_path(*registered, pump);
    if (path.empty()) {
      return false;
    }
    // dbusmenu builds its layout from the GTK menu when the loop is idle.
    std::optional<std::int32_t> id;
    // The menu is read anew on each turn until an enabled entry has the text. The result is not
    // checked here because an unset `id` says the same below.
    testing_support::pump_until([&] {
      for (const auto& entry : panel.menu(*registered, path, pump)) {
        if (entry.label == item->text && entry.enabled) {
          id = entry.id;
        }
      }
      return id.has_value();
    });
    return id && panel.click(*registered, path, *id, pump);
  }

 private:
  static js_result run(std::string_view label, const std::string& body) {
    WebKitWebView* view = process_shell()->native_view(label);
    if (view == nullptr) {
      return {false, "no such window"};
    }
    return run_js_in(view, body);
  }

  // Waits for the page object, since a script run earlier would find no __QUILLORA_IPC__ to call.
  // Results are JSON, so the string arrives with its quotes: "object" with them once the object is
  // there, "undefined" with them before.
  static bool page_ready(std::string_view label) {
    return testing_support::pump_until([&] {
      const auto result = run(label, "return typeof window.__QUILLORA_IPC__;");
      return result.ok && result.value == "\"object\"";
    });
  }
};

// Each call of the factory makes a new driver, but all drivers share the process's shell and
// panel.
shell_under_test gtk() {
  return {"GtkShell", [] {
            return std::make_unique<gtk_driver>();
          }};
}

// The generator ends the test names in "GtkShell" instead of an index.
INSTANTIATE_TEST_SUITE_P(Gtk, ShellContract, ::testing::Values(gtk()),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Gtk, ShellRunContract, ::testing::Values(gtk()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quillora::shell::gtk::testing_support
