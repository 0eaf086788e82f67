// The whole command table of the application, driven through a real dispatcher over the state
// that start-up builds without any configuration beyond the built-in URLs and without a service
// builder: every command answers once, with what an absent service answers.

#include "backend/commands/app_commands.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/credentials/memory_store.hpp"
#include "backend/runtime/manual_clock.hpp"
#include "testing/headless_shell.hpp"
#include "testing/io_thread_pool.hpp"
#include "testing/polling.hpp"

namespace quillora::shell {

inline void PrintTo(const page_reply& reply, std::ostream* out) {
  *out << (reply.ok ? "ok " : "error ") << reply.json;
}

}  // namespace quillora::shell

namespace quillora::commands {
namespace {

// A loopback backend with one source and a granted permission; it never captures.
class fixed_system_audio final : public system_audio::SystemAudioBackend {
 public:
  system_audio::system_audio_result<std::vector<system_audio::SystemAudioSource>> list_sources()
      override {
    return std::vector<system_audio::SystemAudioSource>{
        {"default-output", "Default output", std::nullopt}};
  }
  system_audio::system_audio_result<void> start(system_audio::SystemAudioFilter,
                                                system_audio::AudioFormat,
                                                system_audio::system_audio_callback) override {
    ADD_FAILURE() << "no case starts system audio";
    return {};
  }
  system_audio::system_audio_result<void> stop() override { return {}; }
  system_audio::PermissionStatus permission_status() override {
    return system_audio::PermissionStatus::granted;
  }
  bool request_permission() override { return true; }
};

class null_channel final : public shell::page_channel {
 public:
  shell::shell_result<void> send(std::string) override { return {}; }
};

class AppCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_shell::app_state_inputs inputs;
    inputs.env = [](std::string_view) -> std::optional<std::string> {
      return std::nullopt;
    };
    inputs.open_credential = [store = m_store](std::string_view service, std::string_view account) {
      return credentials::open_entry(store, service, account);
    };
    inputs.executor = m_pool.executor();
    inputs.clock = std::make_shared<runtime::manual_clock>();
    inputs.microphone = []() -> std::unique_ptr<audio_engine::CaptureSource> {
      ADD_FAILURE() << "no case opens the microphone";
      return nullptr;
    };
    inputs.system_audio = [] {
      return std::make_unique<fixed_system_audio>();
    };
    m_state = app_shell::make_app_state(std::move(inputs));
    m_dispatcher.emplace(m_pool.executor(), make_command_bodies(m_state, m_shell));
    m_shell->set_request_handler(
        [this](shell::page_request& request) { return m_dispatcher->invoke_handler(request); });
  }

  std::shared_ptr<credentials::memory_store> m_store =
      std::make_shared<credentials::memory_store>();
  quillora::testing::io_thread_pool m_pool{2};
  std::shared_ptr<quillora::testing::headless_shell> m_shell =
      std::make_shared<quillora::testing::headless_shell>();
  std::shared_ptr<app_shell::AppState> m_state;
  std::optional<command_dispatcher> m_dispatcher;
};

struct command_case {
  const char* command;
  const char* payload;
  bool ok;
  const char* reply;
};

constexpr const char* k_device_auth_missing =
    R"({"code":"invalid_configuration","message":"Device authentication is unavailable",)"
    R"("recoverable":false,"source":"auth","suggestedAction":"Configure SUPABASE_FUNCTIONS_URL"})";
constexpr const char* k_desktop_missing =
    R"({"code":"desktop_auth_unavailable","message":"Desktop sign-in is unavailable.",)"
    R"("recoverable":false,"source":"auth","suggestedAction":null})";
constexpr const char* k_usage_missing =
    R"({"code":"invalid_configuration","message":"SUPABASE_FUNCTIONS_URL and RTT_SERVER_URL are )"
    R"(required","recoverable":false,"source":"usage","suggestedAction":"Configure )"
    R"(SUPABASE_FUNCTIONS_URL and RTT_SERVER_URL"})";
constexpr const char* k_idle_session =
    R"({"phase":"idle","langA":"en","langB":"ko","maxEndpointDelayMs":1500,"ttsEnabled":false,)"
    R"("activeInputs":[],"sttConnection":"disconnected"})";

// Run one after the other, in this order: later rows see what earlier ones changed.
const std::vector<command_case> k_cases{
    {"apply_subtitle_preferences",
     R"({"preferences":{"layout":"translation","fontSize":24,"visibleLines":2,"reset":false}})",
     true, "null"},
    {"audio_playback_completed", R"({"id":"clip-1","error":null})", true, "null"},
    {"begin_auth_login", "{}", false, k_device_auth_missing},
    {"cancel_auth_login", "{}", false, k_device_auth_missing},
    {"cancel_desktop_pairing", "{}", false, k_desktop_missing},
    {"check_system_audio_permission", "{}", true, R"({"status":"granted","granted":true})"},
    {"create_desktop_pairing", "{}", false, k_desktop_missing},
    {"diagnostic_log", R"({"scope":"frontend","message":"table test"})", true, "null"},
    {"get_auth_state", "{}", false, k_device_auth_missing},
    {"get_desktop_auth_state", "{}", true,
     R"({"status":"failed","data":{"code":"desktop_auth_unavailable","message":"Desktop sign-in is )"
     R"(unavailable."}})"},
    {"get_entitlements", "{}", false, k_usage_missing},
    {"get_overlay_state", R"({"state":5})", true,
     R"({"clickThrough":true,"statusUiVisible":true})"},
    {"get_platform_capabilities", "{}", true,
     R"({"platform":"windows","systemAudioSupported":true,"systemAudioLabel":"WASAPI Loopback",)"
     R"("applicationFilterSupported":false})"},
    {"get_session_state", "{}", true, k_idle_session},
    {"get_tts_status", "{}", true,
     R"({"enabled":false,"isPlaying":false,"queueLength":0,"routeSettings":{}})"},
    {"get_usage_state", "{}", false, k_usage_missing},
    {"list_system_audio_sources", "{}", true,
     R"([{"id":"default-output","name":"Default output","bundleId":null}])"},
    {"logout_desktop", "{}", false, k_desktop_missing},
    {"logout_device", "{}", false, k_device_auth_missing},
    {"register_audio_player", "{}", true, "null"},
    {"request_system_audio_permission", "{}", true, R"({"status":"granted","granted":true})"},
    {"set_click_through", R"({"enabled":false})", true,
     R"({"clickThrough":false,"statusUiVisible":true})"},
    {"set_controls_mode", R"({"expanded":true})", true, "null"},
    {"set_tts_route", R"({"lang":"Korean","route":"earphone"})", true,
     R"({"enabled":false,"isPlaying":false,"queueLength":0,"routeSettings":{"ko":"earphone"}})"},
    {"start_session", R"({"settings":{},"source":{"type":"account","id":"authenticated-account"}})",
     false,
     R"({"code":"authentication_required","message":"Device authentication is unavailable",)"
     R"("recoverable":false,"source":"auth","suggestedAction":null})"},
    {"start_synthetic_capture", "{}", true, R"({"status":"capturing"})"},
    {"start_system_audio", R"({"filter":5})", false,
     R"("invalid args `filter` for command `start_system_audio`: invalid type: integer `5`, )"
     R"(expected a string")"},
    {"stop_session", "{}", true, k_idle_session},
    {"stop_synthetic_capture", "{}", true, R"({"status":"idle"})"},
    {"stop_system_audio", "{}", false,
     R"({"code":"system_audio_not_running","message":"System audio capture is not running",)"
     R"("recoverable":true,"source":"system_audio","suggestedAction":"Start system audio capture )"
     R"(first"})"},
    {"toggle_status_ui", "{}", true, R"({"clickThrough":false,"statusUiVisible":false})"},
    // A translation carries the clock's time; its refusal does not.
    {"translate_mock", R"({"request":{"sourceLang":"en"}})", false,
     R"("invalid args `request` for command `translate_mock`: missing field `text`")"},
    {"tts_stop", "{}", true, "null"},
};

TEST_F(AppCommandsTest, EveryCommandAnswersOnceAsItsServiceStandsWithoutConfiguration) {
  ASSERT_EQ(k_cases.size(), k_command_count);
  std::vector<std::shared_ptr<quillora::testing::headless_shell::reply_record>> records;
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.command);
    std::map<std::string, std::shared_ptr<shell::page_channel>, std::less<>> channels;
    if (std::string_view{c.command} == "register_audio_player")
      channels.emplace("channel", std::make_shared<null_channel>());
    auto record = m_shell->fire_page_request("controls", c.command, shell::json_payload{c.payload},
                                             std::move(channels));
    ASSERT_TRUE(quillora::testing::poll_until(std::chrono::seconds(30), [&] {
      m_shell->run_main_thread_tasks();
      return record->reply().has_value();
    }));
    EXPECT_EQ(*record->reply(), (shell::page_reply{c.ok, c.reply}));
    records.push_back(std::move(record));
  }
  for (std::size_t i = 0; i < records.size(); ++i)
    EXPECT_EQ(records[i]->replies().size(), 1u) << k_cases[i].command;
}

}  // namespace
}  // namespace quillora::commands
