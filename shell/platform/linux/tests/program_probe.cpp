// program_probe: the program as main.cpp builds it (the real `run`, the GTK shell, the
// application state and its managers), for the program tests that need a live session, which the
// program cannot start on its own while it has no sign-in. Stand-ins sit only where the program
// meets its servers, each through the state's own builder hooks: a signed-in device (also in the
// sign-in state the controls page shows, so that the page keeps its compact bar), a usage lease,
// the relay's temporary-key endpoint and the speech provider (fake servers on 127.0.0.1), and a
// relay text-to-speech back end that answers every request with one WAV clip (a 440 Hz tone).
//
// Once the audio page has registered its player and the overlay has asked for its state, the
// probe starts a session with speech on, as the controls page would: through the request handler
// the program installed in the shell. The provider then answers with one final line and its
// translation, which the program shows on the overlay and speaks through the audio window.
//
// With QUILLORA_PROBE_GO naming a file, the session waits until that file exists.
//
// The shell is the GTK one behind a thin wrapper that writes what passes to stderr:
//   [probe] request <label> <command> <payload>   register_audio_player, audio_playback_completed
//   [probe] reply start_session ok|error <json>
//   [probe] event <label> <event> <payload>       subtitle://update, tts://state, app://error
//   [probe] pages up
//   [probe] synthesized <id> <bytes>
//   [probe] failed <text>                         the probe could not do its part
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "backend/app_context/application_context.hpp"
#include "backend/app_shell/app_run.hpp"
#include "backend/stt/soniox_transport.hpp"
#include "backend/tts/tts_backend.hpp"
#include "shell/application.hpp"
#include "testing/fake_device_session.hpp"
#include "testing/fake_provider.hpp"
#include "testing/fake_relay.hpp"
#include "testing/fake_usage.hpp"
#include "testing/pcm_signal.hpp"
#include "testing/polling.hpp"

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

// 24 kHz mono 16-bit PCM behind its 44-byte header: what the relay's raw replies become.
std::vector<std::uint8_t> tone_wav(double seconds, double hz) {
  constexpr std::uint32_t rate = 24000;
  const auto frames = static_cast<std::uint32_t>(seconds * rate);
  const std::uint32_t data_bytes = frames * 2;
  std::vector<std::uint8_t> out;
  const auto put = [&out](std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
  };
  const auto u32 = [&out](std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const auto u16 = [&out](std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  put("RIFF");
  u32(36 + data_bytes);
  put("WAVEfmt ");
  u32(16);
  u16(1);  // PCM
  u16(1);  // mono
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  put("data");
  u32(data_bytes);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double value = 0.5 * std::sin(2.0 * std::numbers::pi * hz * i / rate);
    u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(value * 32767.0)));
  }
  return out;
}

// Every synthesis yields the same tone for the request's id.
class tone_backend final : public quillora::tts::TtsBackend {
 public:
  boost::asio::awaitable<quillora::tts::tts_result<quillora::tts::TtsClip>> synthesize(
      const quillora::tts::TtsRequest& request) override {
    quillora::tts::TtsClip clip{request.id, "wav", tone_wav(1.5, 440.0)};
    say("synthesized " + clip.id + " " + std::to_string(clip.bytes.size()));
    co_return clip;
  }
  boost::asio::awaitable<void> cancel() override { co_return; }
};

bool is_watched_request(std::string_view command) {
  return command == "register_audio_player" || command == "audio_playback_completed" ||
         command == "get_overlay_state";
}

bool is_watched_event(std::string_view event) {
  return event == "subtitle://update" || event == "tts://state" || event == "app://error";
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
  // written to stderr.
  bool call(std::string label, std::string command, std::string payload) {
    shell::request_handler handler;
    {
      std::lock_guard lock(m_mutex);
      handler = m_handler;
    }
    if (!handler)
      return false;
    auto queued =
        m_inner->run_on_main_thread([handler, label = std::move(label),
                                     command = std::move(command), payload = std::move(payload)] {
          shell::page_request request;
          request.command = command;
          request.window_label = label;
          request.payload = shell::json_payload{payload};
          request.reply = shell::reply_handle(command, [command](shell::page_reply reply) {
            say("reply " + command + (reply.ok ? " ok " : " error ") + reply.json);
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

}  // namespace

int main() {
  namespace step = quillora::testing::ws_step;
  // The servers live as long as the process, which ends without destructors.
  auto* relay = new quillora::testing::fake_relay();
  auto* provider = new quillora::testing::fake_provider();
  quillora::testing::relay_response key;
  key.headers = {{"Content-Type", "application/json"}};
  key.body = R"({"api_key":"temp:probe-key","expires_at":")" + quillora::testing::utc_text_in(1h) +
             R"("})";
  relay->add_response(key);
  // One final line and its translation once audio flows, then the connection stays up.
  provider->add_script({
      step::wait_frames{4, 30000ms},
      step::send_text{
          R"({"tokens":[{"text":"Hello world.","is_final":true,"language":"en"},)"
          R"({"text":"Hola mundo.","is_final":true,"language":"es","source_language":"en",)"
          R"("translation_status":"translation"},{"text":"<end>","is_final":true}],)"
          R"("final_audio_proc_ms":900,"total_audio_proc_ms":900})"},
      step::pause{std::chrono::hours(1)},
  });
  ::setenv("RTT_SERVER_URL", relay->url("").c_str(), 1);
  ::setenv("SUPABASE_FUNCTIONS_URL", "http://127.0.0.1:9/functions/v1/device-auth", 1);

  // Signed in as the pages see it too: the controls page then keeps its compact bar, where a
  // signed-out desktop would have it ask for the expanded window and start a pairing.
  auto device = std::make_shared<quillora::testing::fake_device_session>();
  device->set_state(quillora::device_auth::DeviceAuthState{
      quillora::device_auth::SignedIn{"device-probe", "probe@example.test"}});
  auto usage = std::make_shared<quillora::testing::fake_usage>();
  usage->prepare("lease-probe", "proof-probe");
  usage->set_tts_proof("tts-proof-probe");

  app_shell::run_options options;
  static std::atomic<probe_shell*> wrapper{nullptr};
  options.make_shell = []() -> shell::shell_result<std::shared_ptr<shell::desktop_shell>> {
    auto built = shell::make_platform_shell(quillora::app_context::make_application_description());
    if (!built)
      return built.error();
    auto made = std::make_shared<probe_shell>(std::move(*built));
    wrapper = made.get();  // the shell lives until the process ends
    return std::shared_ptr<shell::desktop_shell>(std::move(made));
  };
  options.stored_credential = [] {
    return false;
  };
  options.inputs.builders.device_auth = [device](const std::string&) {
    return app_shell::edge_result_device(
        std::shared_ptr<quillora::device_auth::device_session>(device));
  };
  options.inputs.builders.usage = [usage](const std::string&,
                                          std::shared_ptr<quillora::device_auth::device_session>) {
    return app_shell::edge_result_usage(std::shared_ptr<quillora::usage::usage_service>(usage));
  };
  options.inputs.builders.relay_tts = [](const std::string&, app_shell::tts_proof_fn) {
    return boost::system::result<std::shared_ptr<quillora::tts::TtsBackend>,
                                 quillora::error::AppError>(std::make_shared<tone_backend>());
  };
  quillora::stt::SonioxConnectorOptions connector;
  connector.url = provider->url("/transcribe-websocket");
  options.inputs.stt_connector = std::make_shared<quillora::stt::SonioxConnector>(connector);

  // The session starts once the pages that show and speak its lines are up. The probe reads the
  // signs from the program's requests, which the wrapper sees on the main thread.
  std::thread driver([] {
    if (!quillora::testing::poll_until(60s, [] {
          auto* shell = wrapper.load();
          return shell != nullptr && shell->pages_up();
        })) {
      say("failed the pages did not come up");
      return;
    }
    say("pages up");
    // The test may look at the pages first: it then names a file in QUILLORA_PROBE_GO and
    // creates it when the session may start.
    if (const char* go = std::getenv("QUILLORA_PROBE_GO")) {
      if (!quillora::testing::poll_until(120s, [go] { return ::access(go, F_OK) == 0; })) {
        say("failed no go");
        return;
      }
    } else {
      // The overlay's listeners are added as it mounts, around its state request.
      std::this_thread::sleep_for(500ms);
    }
    if (!wrapper.load()->call("controls", "start_session",
                              R"({"settings":{"langA":"en","langB":"es","ttsEnabled":true},)"
                              R"("source":{"type":"account","id":"account-probe"}})"))
      say("failed the session could not be asked for");
  });
  driver.detach();
  app_shell::run(std::move(options));
}
