// program_probe: the program as main.cpp builds it (the real `run`, the GTK shell, the
// application state and its managers), for the program tests that need a live session, which the
// program cannot start on its own while it has no sign-in, or that look into its pages. Stand-ins
// sit only where the program meets its servers, each through the state's own builder hooks: a
// signed-in device (also in the sign-in state the controls page shows, so that the page keeps its
// compact bar), a usage lease (active once a session runs), the relay's temporary-key endpoint and
// the speech provider (fake servers on 127.0.0.1), and the relay's speech socket, which answers
// every request with one clip of 24 kHz PCM (a 440 Hz tone) on the same origin as the key. Speech
// is the program's own relay back end.
//
// With QUILLORA_PROBE_SIGN_IN=program the device and usage stand-ins are left out: sign-in and
// usage are then the program's own (device sign-in on the keyring against a functions URL on
// which nothing listens, so that every sign-in fails at once; no usage metering), and so is
// everything the pages show of them.
//
// With QUILLORA_PROBE_SIGN_IN=hosted the probe is the program as main.cpp builds it, configured
// through the environment the test gives (SUPABASE_FUNCTIONS_URL and RTT_SERVER_URL name the
// test's servers): the program's own device sign-in on the keyring, usage metering and relay
// speech. Only the provider connector's address differs: the probe's provider answers the first
// session with one final line, and with one more each time it is told to (`next-line`).
//
// The probe reads commands from its standard input, one a line, and acts on them once the audio
// page has registered its player and the overlay has asked for its state:
//   start spoken-line   starts a session with speech on, as the controls page would, through the
//                       request handler the program installed in the shell; the provider then
//                       answers with one final line and its translation, which the program shows
//                       on the overlay and speaks through the audio window
//   start three-lines   the same with speech off; the provider answers with three final lines
//   stop                stops the session as the controls page would (stop_session through the
//                       same request handler); once it has stopped, the stand-in lease reports
//                       itself stopped, as the usage manager does when its lease ends
//   tts-stop            stops speech as the controls page would (tts_stop)
//   next-line           (hosted) the provider answers the running session with its next final
//                       line: "Good morning.", "See you there." and "The train leaves at nine.",
//                       each with its translation
//   js <label> <id> <body>
//                       runs <body> (one line) as the body of an async function in the page of
//                       the window <label> and writes what it settled with
// A session is started once per probe: the relay answers one temporary-key request and speaks one
// line (1.5 s of the tone).
//
// The shell is the GTK one behind a thin wrapper that writes what passes to stderr:
//   [probe] request <label> <command> <payload>   register_audio_player, audio_playback_completed
//   [probe] reply start_session|stop_session|tts_stop ok|error <json>
//   [probe] event <label> <event> <payload>       subtitle://update, tts://state, app://error,
//                                                 usage://state, usage://exhausted,
//                                                 session://state
//   [probe] pages up
//   [probe] answer <id> ok <json>                 what a page's script settled with, as JSON
//   [probe] answer <id> error <text>
//   [probe] failed <text>                         the probe could not do its part
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "backend/app_context/application_context.hpp"
#include "backend/app_shell/app_run.hpp"
#include "backend/app_shell/device_sign_in.hpp"
#include "backend/app_shell/relay_speech.hpp"
#include "backend/app_shell/usage_metering.hpp"
#include "backend/stt/soniox_transport.hpp"
#include "shell/application.hpp"
#include "shell/platform/linux/gtk_shell.hpp"
#include "testing/fake_device_session.hpp"
#include "testing/fake_provider.hpp"
#include "testing/fake_relay_origin.hpp"
#include "testing/fake_usage.hpp"
#include "testing/pcm_signal.hpp"
#include "testing/polling.hpp"
#include "testing/provider_lines.hpp"
#include "testing/relay_speech_replies.hpp"

namespace {

using namespace std::chrono_literals;
namespace shell = quillora::shell;
namespace app_shell = quillora::app_shell;

std::mutex g_say_mutex;

void say(std::string_view line) {
  std::lock_guard lock(g_say_mutex);
  std::fprintf(stderr, "[probe] %.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

bool is_watched_request(std::string_view command) {
  return command == "register_audio_player" || command == "audio_playback_completed" ||
         command == "get_overlay_state";
}

bool is_watched_event(std::string_view event) {
  return event == "subtitle://update" || event == "tts://state" || event == "app://error" ||
         event == "usage://state" || event == "usage://exhausted" || event == "session://state";
}

std::string payload_text(const shell::request_payload& payload) {
  if (const auto* json = std::get_if<shell::json_payload>(&payload))
    return json->text;
  return "<bytes>";
}

// The GTK shell, every call passed on unchanged; the requests and events the checks need are
// written to stderr on their way, and the program's request handler is kept so that the probe
// can call a command as a page does.
class probe_shell final : public shell::desktop_shell {
 public:
  explicit probe_shell(std::shared_ptr<shell::desktop_shell> inner) : m_inner(std::move(inner)) {}

  boost::system::result<void, quillora::events::emit_error> emit_to(
      std::string_view label, std::string_view event, std::string payload_json) override {
    if (is_watched_event(event))
      say("event " + std::string(label) + " " + std::string(event) + " " + payload_json);
    return m_inner->emit_to(label, event, std::move(payload_json));
  }
  int run(shell::setup_hook setup) override { return m_inner->run(std::move(setup)); }
  shell::shell_result<void> run_on_main_thread(std::function<void()> fn) override {
    return m_inner->run_on_main_thread(std::move(fn));
  }
  void request_exit(int code) override { m_inner->request_exit(code); }
  void set_exit_request_handler(shell::exit_request_handler handler) override {
    m_inner->set_exit_request_handler(std::move(handler));
  }
  void set_request_handler(shell::request_handler handler) override {
    {
      std::lock_guard lock(m_mutex);
      m_handler = handler;
    }
    m_inner->set_request_handler([this, handler](shell::page_request& request) {
      if (is_watched_request(request.command)) {
        say("request " + request.window_label + " " + request.command + " " +
            payload_text(request.payload));
      }
      if (request.command == "register_audio_player")
        m_audio_registered = true;
      if (request.command == "get_overlay_state" && request.window_label == "overlay")
        m_overlay_asked = true;
      return handler(request);
    });
  }
  std::vector<std::string> window_labels() const override { return m_inner->window_labels(); }
  bool has_window(std::string_view label) const override { return m_inner->has_window(label); }
  shell::shell_result<void> show(std::string_view label) override { return m_inner->show(label); }
  shell::shell_result<void> hide(std::string_view label) override { return m_inner->hide(label); }
  shell::shell_result<void> focus(std::string_view label) override { return m_inner->focus(label); }
  shell::shell_result<void> set_position(std::string_view label, std::int32_t x,
                                         std::int32_t y) override {
    return m_inner->set_position(label, x, y);
  }
  shell::shell_result<void> set_size(std::string_view label, std::uint32_t width,
                                     std::uint32_t height) override {
    return m_inner->set_size(label, width, height);
  }
  shell::shell_result<void> set_ignore_cursor_events(std::string_view label, bool ignore) override {
    return m_inner->set_ignore_cursor_events(label, ignore);
  }
  shell::shell_result<void> reload(std::string_view label) override {
    return m_inner->reload(label);
  }
  shell::shell_result<double> scale_factor(std::string_view label) override {
    return m_inner->scale_factor(label);
  }
  shell::shell_result<std::optional<shell::WindowBounds>> primary_monitor() override {
    return m_inner->primary_monitor();
  }
  std::optional<shell::WindowBounds> monitor_work_area(std::string_view label) override {
    return m_inner->monitor_work_area(label);
  }
  shell::shell_result<void> register_shortcut(std::string_view accelerator,
                                              shell::shortcut_handler handler) override {
    return m_inner->register_shortcut(accelerator, std::move(handler));
  }
  shell::shell_result<void> unregister_shortcut(std::string_view accelerator) override {
    return m_inner->unregister_shortcut(accelerator);
  }
  shell::shell_result<void> create_tray(shell::tray_definition tray) override {
    return m_inner->create_tray(std::move(tray));
  }
  shell::shell_result<void> set_tray_item_enabled(std::string_view tray_id,
                                                  std::string_view item_id, bool enabled) override {
    return m_inner->set_tray_item_enabled(tray_id, item_id, enabled);
  }
  shell::shell_result<void> set_tray_item_checked(std::string_view tray_id,
                                                  std::string_view item_id, bool checked) override {
    return m_inner->set_tray_item_checked(tray_id, item_id, checked);
  }

  // The audio page registered its player and the overlay asked for its state: both listen.
  [[nodiscard]] bool pages_up() const { return m_audio_registered && m_overlay_asked; }

  // Any thread. Calls `command` as the window `label` would, on the main thread; the reply is
  // written to stderr, and `replied` is told whether it succeeded.
  bool call(std::string label, std::string command, std::string payload,
            std::function<void(bool)> replied = {}) {
    shell::request_handler handler;
    {
      std::lock_guard lock(m_mutex);
      handler = m_handler;
    }
    if (!handler)
      return false;
    auto queued = m_inner->run_on_main_thread(
        [handler, label = std::move(label), command = std::move(command),
         payload = std::move(payload), replied = std::move(replied)] {
          shell::page_request request;
          request.command = command;
          request.window_label = label;
          request.payload = shell::json_payload{payload};
          request.reply = shell::reply_handle(command, [command, replied](shell::page_reply reply) {
            say("reply " + command + (reply.ok ? " ok " : " error ") + reply.json);
            if (replied)
              replied(reply.ok);
          });
          if (!handler(request))
            say("failed the program took no " + command);
        });
    return queued.has_value();
  }

 private:
  std::shared_ptr<shell::desktop_shell> m_inner;
  std::mutex m_mutex;
  shell::request_handler m_handler;  // guarded by m_mutex
  std::atomic<bool> m_audio_registered{false};
  std::atomic<bool> m_overlay_asked{false};
};

// Runs `body` as an async function in the page of the window `label` and writes what it settled
// with. Main thread.
void answer_script(shell::gtk::gtk_shell& gtk, const std::string& label, const std::string& id,
                   const std::string& body) {
  WebKitWebView* view = gtk.native_view(label);
  if (view == nullptr) {
    say("answer " + id + " error no window is labelled " + label);
    return;
  }
  auto* held = new std::string(id);
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<std::string> id(static_cast<std::string*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          std::string text = error != nullptr ? error->message : "no value";
          for (auto& c : text)
            c = c == '\n' ? ' ' : c;
          say("answer " + *id + " error " + text);
          if (error != nullptr)
            g_error_free(error);
          return;
        }
        char* json = jsc_value_to_json(value, 0);
        say("answer " + *id + " ok " + (json != nullptr ? json : "null"));
        g_free(json);
        g_object_unref(value);
      },
      held);
}

enum class line_script {
  one_line,     // "Hello world."
  three_lines,  // three lines, 100 ms apart
  held_lines,   // "Hello world.", then one more line at each release (`next-line`)
};

// What the provider answers once audio flows; then the connection stays up.
std::vector<quillora::testing::ws_script_step> provider_script(line_script lines) {
  namespace step = quillora::testing::ws_step;
  std::vector<quillora::testing::ws_script_step> script{step::wait_frames{4, 30000ms}};
  if (lines == line_script::three_lines) {
    // Sent apart, as speech ends its lines: the program names a line by the millisecond at which
    // it opened, so lines that the provider closed within one millisecond of each other would
    // share that name, and the overlay would show the later in the earlier's place.
    constexpr auto apart = std::chrono::milliseconds(100);
    script.push_back(
        step::send_text{quillora::testing::provider_final_line("Good morning.", "Buenos días.")});
    script.push_back(step::pause{apart});
    script.push_back(step::send_text{quillora::testing::provider_final_line(
        "The train leaves at nine.", "El tren sale a las nueve.")});
    script.push_back(step::pause{apart});
    script.push_back(step::send_text{
        quillora::testing::provider_final_line("See you there.", "Nos vemos allí.")});
  } else {
    script.push_back(
        step::send_text{quillora::testing::provider_final_line("Hello world.", "Hola mundo.")});
  }
  if (lines == line_script::held_lines) {
    constexpr auto k_held = std::chrono::hours(1);
    script.push_back(step::wait_release{k_held});
    script.push_back(
        step::send_text{quillora::testing::provider_final_line("Good morning.", "Buenos días.")});
    script.push_back(step::wait_release{k_held});
    script.push_back(step::send_text{
        quillora::testing::provider_final_line("See you there.", "Nos vemos allí.")});
    script.push_back(step::wait_release{k_held});
    script.push_back(step::send_text{quillora::testing::provider_final_line(
        "The train leaves at nine.", "El tren sale a las nueve.")});
  }
  script.push_back(step::pause{std::chrono::hours(1)});
  return script;
}

std::atomic<probe_shell*> g_wrapper{nullptr};
std::atomic<shell::gtk::gtk_shell*> g_gtk{nullptr};
// The stand-in lease, when the desktop is signed in; it lives as long as the process.
std::shared_ptr<quillora::testing::fake_usage> g_usage;

// One command of the standard input (see the top of this file). Any thread but the main one.
void obey(const std::string& line, quillora::testing::fake_provider& provider) {
  auto* wrapper = g_wrapper.load();
  if (line == "start spoken-line" || line == "start three-lines") {
    const bool three_lines = line == "start three-lines";
    provider.add_script(
        provider_script(three_lines ? line_script::three_lines : line_script::one_line));
    const std::string settings = three_lines ? R"({"langA":"en","langB":"es","ttsEnabled":false})"
                                             : R"({"langA":"en","langB":"es","ttsEnabled":true})";
    // Once the session runs, its lease is active, as the usage manager would report it: the
    // bar's usage gauge shows it.
    const auto started = [](bool ok) {
      if (ok && g_usage) {
        quillora::usage::UsageSnapshot active;
        active.phase = quillora::usage::UsagePhase::active;
        active.lease_id = "lease-probe";
        active.remaining_seconds = 3600;
        g_usage->publish(active);
      }
    };
    if (!wrapper->call(
            "controls", "start_session",
            R"({"settings":)" + settings + R"(,"source":{"type":"account","id":"account-probe"}})",
            started))
      say("failed the session could not be asked for");
    return;
  }
  if (line == "stop") {
    const auto stopped = [](bool ok) {
      if (ok && g_usage) {
        quillora::usage::UsageSnapshot ended;
        ended.phase = quillora::usage::UsagePhase::stopped;
        ended.remaining_seconds = 3600;
        g_usage->publish(ended);
      }
    };
    if (!wrapper->call("controls", "stop_session", "{}", stopped))
      say("failed the stop could not be asked for");
    return;
  }
  if (line == "tts-stop") {
    if (!wrapper->call("controls", "tts_stop", "{}"))
      say("failed speech could not be asked to stop");
    return;
  }
  if (line == "next-line") {
    // The running session's connection is the newest.
    const auto connections = provider.connection_count();
    if (connections == 0)
      say("failed no session is connected to the provider");
    else
      provider.release(connections - 1);
    return;
  }
  if (line.starts_with("js ")) {
    const auto label_end = line.find(' ', 3);
    const auto id_end = label_end == std::string::npos ? label_end : line.find(' ', label_end + 1);
    if (id_end == std::string::npos) {
      say("failed a script needs a label, an id and a body: " + line);
      return;
    }
    auto label = line.substr(3, label_end - 3);
    auto id = line.substr(label_end + 1, id_end - label_end - 1);
    auto body = line.substr(id_end + 1);
    auto* gtk = g_gtk.load();
    if (gtk == nullptr ||
        !wrapper
             ->run_on_main_thread([gtk, label = std::move(label), id, body = std::move(body)] {
               answer_script(*gtk, label, id, body);
             })
             .has_value())
      say("answer " + id + " error the shell takes no more work");
    return;
  }
  say("failed unknown command: " + line);
}

}  // namespace

int main() {
  const char* sign_in = std::getenv("QUILLORA_PROBE_SIGN_IN");
  const bool own_sign_in = sign_in != nullptr && std::string_view(sign_in) == "program";
  const bool hosted = sign_in != nullptr && std::string_view(sign_in) == "hosted";
  // The servers live as long as the process, which ends without destructors.
  auto* provider = new quillora::testing::fake_provider();
  if (hosted) {
    provider->add_script(provider_script(line_script::held_lines));
  } else {
    auto* relay = new quillora::testing::fake_relay_origin();
    quillora::testing::relay_response key;
    key.headers = {{"Content-Type", "application/json"}};
    key.body = R"({"api_key":"temp:probe-key","expires_at":")" +
               quillora::testing::utc_text_in(1h) + R"("})";
    relay->http().add_response(key);
    relay->speech().add_script(quillora::testing::pcm_tone_reply(1500ms, 440.0, 250ms));
    ::setenv("RTT_SERVER_URL", relay->url().c_str(), 1);
    ::setenv("SUPABASE_FUNCTIONS_URL", "http://127.0.0.1:9/functions/v1/device-auth", 1);
  }

  app_shell::run_options options;
  options.make_shell = []() -> shell::shell_result<std::shared_ptr<shell::desktop_shell>> {
    auto built = shell::make_platform_shell(quillora::app_context::make_application_description());
    if (!built)
      return built.error();
    g_gtk = dynamic_cast<shell::gtk::gtk_shell*>(built->get());
    auto made = std::make_shared<probe_shell>(std::move(*built));
    g_wrapper = made.get();  // the shell lives until the process ends
    return std::shared_ptr<shell::desktop_shell>(std::move(made));
  };
  if (own_sign_in || hosted) {
    auto sign_in = app_shell::make_device_sign_in();
    options.inputs.builders.device_auth = std::move(sign_in.build);
    options.stored_credential = std::move(sign_in.stored_credential);
    if (hosted)
      options.inputs.builders.usage = app_shell::make_usage_metering();
  } else {
    // Signed in as the pages see it too: the controls page then keeps its compact bar, where a
    // signed-out desktop would have it ask for the expanded window and start a pairing.
    auto device = std::make_shared<quillora::testing::fake_device_session>();
    options.stored_credential = [] {
      return false;
    };
    device->set_state(quillora::device_auth::DeviceAuthState{
        quillora::device_auth::SignedIn{"device-probe", "probe@example.test"}});
    auto usage = std::make_shared<quillora::testing::fake_usage>();
    usage->prepare("lease-probe", "proof-probe");
    usage->set_tts_proof("tts-proof-probe");
    g_usage = usage;
    options.inputs.builders.device_auth = [device](const std::string&) {
      return app_shell::edge_result_device(
          std::shared_ptr<quillora::device_auth::device_sign_in>(device));
    };
    options.inputs.builders.usage = [usage](
                                        const std::string&,
                                        std::shared_ptr<quillora::device_auth::device_session>) {
      return app_shell::edge_result_usage(std::shared_ptr<quillora::usage::usage_service>(usage));
    };
  }
  options.inputs.builders.relay_tts = app_shell::make_relay_speech();
  quillora::stt::SonioxConnectorOptions connector;
  connector.url = provider->url("/transcribe-websocket");
  options.inputs.stt_connector = std::make_shared<quillora::stt::SonioxConnector>(connector);

  // Commands wait until the pages that show and speak a session's lines are up. The probe reads
  // the signs from the program's requests, which the wrapper sees on the main thread. The reader
  // blocks on its input and so costs nothing while the program rests.
  std::thread driver([provider] {
    if (!quillora::testing::poll_until(60s, [] {
          auto* shell = g_wrapper.load();
          return shell != nullptr && shell->pages_up();
        })) {
      say("failed the pages did not come up");
      return;
    }
    say("pages up");
    for (std::string line; std::getline(std::cin, line);) {
      if (!line.empty())
        obey(line, *provider);
    }
  });
  driver.detach();
  app_shell::run(std::move(options));
}
