// app_run_probe: the program's run over the headless shell, driven through one scenario named on
// the command line, for the exit tests (which need the process to end as the program's does).
//   build_fails | missing_overlay | missing_controls | exit | hang | second_exit
// It writes "[probe] ..." lines to the standard error stream beside the program's own, and when
// the process ends, "[probe] ended code=C after_exit_request_ms=T" (T: since the first exit
// request, -1 when there was none).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/app_shell/app_run.hpp"
#include "backend/credentials/memory_store.hpp"
#include "backend/windowing/tray_menu.hpp"
#include "testing/headless_shell.hpp"
#include "testing/polling.hpp"

namespace {

using namespace std::chrono_literals;
using quillora::testing::headless_shell;
namespace app_shell = quillora::app_shell;
namespace device_auth = quillora::device_auth;

// A device sign-in whose token never comes: a session start waits in its first step for ever,
// holding the session's operation lock, so that a stop behind it hangs. The wait is a timer of
// the run-time, as a stuck network call's would be.
class hanging_device_session final : public device_auth::device_sign_in {
 public:
  using sign_in_result =
      boost::system::result<device_auth::DeviceAuthState, device_auth::EdgeError>;

  boost::asio::awaitable<boost::system::result<std::optional<quillora::credentials::secret_string>,
                                               device_auth::EdgeError>>
  access_token() override {
    m_requests.fetch_add(1);
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, 24h);
    co_await never.async_wait(boost::asio::use_awaitable);
    co_return std::optional<quillora::credentials::secret_string>();
  }
  boost::asio::awaitable<boost::system::result<void, device_auth::EdgeError>> refresh() override {
    co_return boost::system::result<void, device_auth::EdgeError>();
  }
  [[nodiscard]] device_auth::DeviceAuthState snapshot() const override { return {}; }
  // No scenario signs in or out: each answers the signed-out state at once.
  boost::asio::awaitable<sign_in_result> begin_login(std::string, std::string, std::string,
                                                     std::string) override {
    co_return device_auth::DeviceAuthState{};
  }
  boost::asio::awaitable<sign_in_result> cancel_login() override {
    co_return device_auth::DeviceAuthState{};
  }
  boost::asio::awaitable<sign_in_result> logout() override {
    co_return device_auth::DeviceAuthState{};
  }
  [[nodiscard]] int requests() const { return m_requests.load(); }

 private:
  std::atomic<int> m_requests{0};
};

std::atomic<long long> g_exit_requested_at{-1};

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void say(std::string_view line) {
  std::fprintf(stderr, "[probe] %.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

void request_exit(headless_shell& shell, int code) {
  long long unset = -1;
  g_exit_requested_at.compare_exchange_strong(unset, now_ms());
  const auto decision = shell.fire_exit_request(code);
  say(std::string("exit request ") + std::to_string(code) +
      (decision == quillora::shell::exit_decision::prevent ? " prevented" : " proceeds"));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scenario = argc > 1 ? argv[1] : "";
  auto shell = std::make_shared<headless_shell>();
  auto hanging = std::make_shared<hanging_device_session>();
  auto store = std::make_shared<quillora::credentials::memory_store>();

  app_shell::run_options options;
  options.inputs.env = [](std::string_view) {
    return std::optional<std::string>();
  };
  options.inputs.open_credential = [store](std::string_view service, std::string_view account) {
    return quillora::credentials::open_entry(store, service, account);
  };
  options.make_shell = [shell, scenario] {
    using built = quillora::shell::shell_result<std::shared_ptr<quillora::shell::desktop_shell>>;
    if (scenario == "build_fails")
      return built(quillora::shell::shell_error{"cannot open display"});
    return built(std::shared_ptr<quillora::shell::desktop_shell>(shell));
  };
  options.stored_credential = [] {
    return false;
  };
  options.end_process = [shell](int code) {
    for (const auto& call : shell->calls()) {
      if (call.starts_with("setup_failed "))
        say(call);
    }
    const long long asked = g_exit_requested_at.load();
    say("ended code=" + std::to_string(code) +
        " after_exit_request_ms=" + std::to_string(asked < 0 ? -1 : now_ms() - asked));
    std::fflush(nullptr);
    std::_Exit(code);
  };
  if (scenario == "hang" || scenario == "second_exit") {
    options.inputs.builders.device_auth = [hanging](const std::string&) {
      return app_shell::edge_result_device(std::shared_ptr<device_auth::device_sign_in>(hanging));
    };
  }
  if (scenario == "missing_overlay")
    shell->remove_window("overlay");
  if (scenario == "missing_controls")
    shell->remove_window("controls");

  // The driver stands in for the user and the window system; it never ends on its own.
  std::thread driver([shell, hanging, scenario] {
    if (scenario != "exit" && scenario != "hang" && scenario != "second_exit")
      return;
    if (!quillora::testing::poll_until(
            60s, [&] { return shell->tray(quillora::windowing::k_tray_id).has_value(); })) {
      say("setup did not finish");
      std::_Exit(90);
    }
    if (scenario == "exit") {
      request_exit(*shell, 3);
      return;
    }
    auto reply = shell->fire_page_request(
        "controls", "start_session",
        quillora::shell::json_payload{R"({"settings":{"langA":"en","langB":"de"},)"
                                      R"("source":{"type":"account","id":"acct-1"}})"});
    if (!quillora::testing::poll_until(60s, [&] { return hanging->requests() > 0; })) {
      say("the session start did not reach the sign-in");
      std::_Exit(91);
    }
    say(reply->reply() ? "start answered" : "start waiting");
    request_exit(*shell, 0);
    if (scenario == "second_exit")
      request_exit(*shell, 5);
  });
  driver.detach();

  app_shell::run(std::move(options));
}
