// The whole command table of the application, driven through a real dispatcher over the state
// that start-up builds without any configuration beyond the built-in URLs and without a service
// builder: every command answers once, with what an absent service answers.

#include "backend/commands/app_commands.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "backend/app_shell/app_command_context.hpp"
#include "backend/commands/tests/page_reply_print.hpp"
#include "backend/credentials/memory_store.hpp"
#include "backend/runtime/manual_clock.hpp"
#include "backend/usage/usage_snapshot.hpp"
#include "testing/fake_device_session.hpp"
#include "testing/fake_usage.hpp"
#include "testing/headless_shell.hpp"
#include "testing/io_thread_pool.hpp"
#include "testing/polling.hpp"
#include "testing/recording_channel.hpp"

namespace quillora::commands {
namespace {

// A loopback backend with one source and a granted permission; it never captures.
class fixed_system_audio final : public system_audio::SystemAudioBackend {
 public:
  // The missing third value is what the table's list_system_audio_sources row shows as
  // "bundleId":null.
  system_audio::system_audio_result<std::vector<system_audio::SystemAudioSource>> list_sources()
      override {
    return std::vector<system_audio::SystemAudioSource>{
        {"default-output", "Default output", std::nullopt}};
  }
  system_audio::system_audio_result<void> start(system_audio::SystemAudioFilter,
                                                system_audio::AudioFormat,
                                                system_audio::system_audio_callback) override {
    // The table's start_system_audio row is refused while its filter is read, so a call that gets
    // here means a bad argument was let through.
    ADD_FAILURE() << "no case starts system audio";
    return {};
  }
  // Stopping succeeds here, so the "system_audio_not_running" reply in the table has to come from
  // the layer above this backend.
  system_audio::system_audio_result<void> stop() override { return {}; }
  system_audio::PermissionStatus permission_status() override {
    // Together with request_permission this gives both permission rows the same answer, status
    // "granted" and granted true.
    return system_audio::PermissionStatus::granted;
  }
  bool request_permission() override { return true; }
};

class null_channel final : public shell::page_channel {
 public:
  // Accepts every message and drops it. It is enough for the table test, which only needs some
  // channel to be present as an argument.
  shell::shell_result<void> send(std::string) override { return {}; }
};

// A dispatcher from make_command_bodies over the context of a state from make_app_state (in-memory
// credentials) and the headless shell. Without `env` and builders: no configuration at all.
class AppCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { build(); }

  // SetUp calls this with no configuration, and a test may call it again with its own. The second
  // call replaces the state and the dispatcher but keeps the pool, the shell and the credential
  // store, so stored credentials carry over.
  void build(std::map<std::string, std::string> env = {},
             app_shell::app_state_builders builders = {}) {
    m_env = std::move(env);
    app_shell::app_state_inputs inputs;
    // The lookup reads the fixture's map through `this`, which is why m_env is filled before
    // make_app_state runs and must outlive the state. The name is copied to a std::string because
    // this map's comparator cannot search by string_view.
    inputs.env = [this](std::string_view name) -> std::optional<std::string> {
      const auto found = m_env.find(std::string{name});
      if (found == m_env.end())
        return std::nullopt;
      return found->second;
    };
    // The lambda holds its own share of the store, so it stays valid for as long as the state
    // keeps the lambda.
    inputs.open_credential = [store = m_store](std::string_view service, std::string_view account) {
      return credentials::open_entry(store, service, account);
    };
    inputs.executor = m_pool.executor();
    // No test in this file advances this clock, so nothing here may depend on its time moving on.
    inputs.clock = std::make_shared<runtime::manual_clock>();
    // The start_session rows are refused before any audio opens. Opening the microphone therefore
    // fails the test, and the null source is only there to satisfy the return type.
    inputs.microphone = []() -> std::unique_ptr<audio_engine::CaptureSource> {
      ADD_FAILURE() << "no case opens the microphone";
      return nullptr;
    };
    inputs.system_audio = [] {
      return std::make_unique<fixed_system_audio>();
    };
    inputs.builders = std::move(builders);
    m_state = app_shell::make_app_state(std::move(inputs));
    // emplace destroys the dispatcher of an earlier build before it makes the new one. The bodies
    // get a context made from the new state and the shell that all builds share.
    m_dispatcher.emplace(m_pool.executor(),
                         make_command_bodies(app_shell::make_command_context(m_state), m_shell));
    // The handler looks m_dispatcher up on every request, so it follows a rebuild. It must not be
    // called while the optional is empty, and a test that resets the dispatcher has to clear the
    // handler as well.
    m_shell->set_request_handler(
        [this](shell::page_request& request) { return m_dispatcher->invoke_handler(request); });
  }

  // Fires one request from the controls window and waits for its answer.
  std::shared_ptr<quillora::testing::headless_shell::reply_record> fire(
      std::string command, std::string payload,
      std::map<std::string, std::shared_ptr<shell::page_channel>, std::less<>> channels = {}) {
    // The returned record goes on collecting replies after this function ends, which lets a caller
    // check later that no second one arrived.
    auto record =
        m_shell->fire_page_request("controls", std::move(command),
                                   shell::json_payload{std::move(payload)}, std::move(channels));
    // Each round runs the shell's queued main-thread tasks on this thread, so a command that needs
    // one can finish while the test waits. A timeout is reported but does not stop the test, so
    // the record may come back without a reply.
    EXPECT_TRUE(quillora::testing::poll_until(std::chrono::seconds(30), [&] {
      m_shell->run_main_thread_tasks();
      return record->reply().has_value();
    }));
    return record;
  }

  // If no reply came, a default page_reply is returned instead of reading an empty optional, and
  // the caller's own comparison goes on from there.
  shell::page_reply call(std::string command, std::string payload = "{}") {
    return fire(std::move(command), std::move(payload))->reply().value_or(shell::page_reply{});
  }

  // Members are destroyed in reverse order, so the map, the store, the pool and the shell all
  // outlive the fixture's dispatcher and state, which use them.
  std::map<std::string, std::string> m_env;
  std::shared_ptr<credentials::memory_store> m_store =
      std::make_shared<credentials::memory_store>();
  // Two threads run the command tasks, apart from the test's own thread, which fires the requests
  // and runs the main-thread tasks.
  quillora::testing::io_thread_pool m_pool{2};
  std::shared_ptr<quillora::testing::headless_shell> m_shell =
      std::make_shared<quillora::testing::headless_shell>();
  std::shared_ptr<app_shell::AppState> m_state;
  std::optional<command_dispatcher> m_dispatcher;
};

// One request and its exact answer. `reply` is compared as text, not as parsed JSON, so key order
// and spacing count too.
struct command_case {
  const char* command;
  const char* payload;
  bool ok;
  const char* reply;
};

// The answer of device_auth_unavailable_error when the context kept no reason. The four commands
// that need the device sign-in itself share it: get_auth_state, begin_auth_login,
// cancel_auth_login and logout_device.
constexpr const char* k_device_auth_missing =
    R"({"code":"invalid_configuration","message":"Device authentication is unavailable",)"
    R"("recoverable":false,"source":"auth","suggestedAction":"Configure SUPABASE_FUNCTIONS_URL"})";
// Shared by the create, cancel and logout rows of the desktop. get_desktop_auth_state carries the
// same code and message, but inside a successful reply with the status "failed".
constexpr const char* k_desktop_missing =
    R"({"code":"desktop_auth_unavailable","message":"Desktop sign-in is unavailable.",)"
    R"("recoverable":false,"source":"auth","suggestedAction":null})";
// This is a reason kept by the state, not the fixed "Usage management is unavailable" text.
// get_entitlements answers it too, although the device sign-in is also absent, because usage is
// checked first.
constexpr const char* k_usage_missing =
    R"({"code":"invalid_configuration","message":"SUPABASE_FUNCTIONS_URL and RTT_SERVER_URL are )"
    R"(required","recoverable":false,"source":"usage","suggestedAction":"Configure )"
    R"(SUPABASE_FUNCTIONS_URL and RTT_SERVER_URL"})";
// Expected from get_session_state and again from stop_session: stopping when nothing runs succeeds
// and leaves the session idle.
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
     R"({"platform":"windows","systemAudioSupported":true,"systemAudioLabel":)"
     R"("PulseAudio Monitor","applicationFilterSupported":false})"},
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

// Fires the whole table through a single dispatcher and state, then counts the replies. A new
// command needs a row in k_cases at the position it has in k_commands, or the checks at the top
// stop the test.
TEST_F(AppCommandsTest, EveryCommandAnswersOnceAsItsServiceStandsWithoutConfiguration) {
  // One row per command, each command named once.
  ASSERT_EQ(k_cases.size(), k_command_count);
  // Comparing by position ties each row to its table entry. The size check before it keeps the
  // index inside k_cases.
  for (std::size_t i = 0; i < k_command_count; ++i)
    ASSERT_EQ(k_cases[i].command, k_commands[i].name);
  std::vector<std::shared_ptr<quillora::testing::headless_shell::reply_record>> records;
  // State carries over from row to row. For example, set_click_through turns click-through off, so
  // the later toggle_status_ui row expects "clickThrough":false, while the earlier
  // get_overlay_state row still expects true.
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.command);
    std::map<std::string, std::shared_ptr<shell::page_channel>, std::less<>> channels;
    // The channel travels beside the payload, not in it. Without one this command would be refused
    // for a missing key `channel`.
    if (std::string_view{c.command} == "register_audio_player")
      channels.emplace("channel", std::make_shared<null_channel>());
    auto record = fire(c.command, c.payload, std::move(channels));
    // A fatal check, because the next line dereferences the reply.
    ASSERT_TRUE(record->reply().has_value());
    EXPECT_EQ(*record->reply(), (shell::page_reply{c.ok, c.reply}));
    records.push_back(std::move(record));
  }
  // Counted only after the last command has answered, so a late second reply to an early command
  // has had time to show up.
  for (std::size_t i = 0; i < records.size(); ++i)
    EXPECT_EQ(records[i]->replies().size(), 1u) << k_cases[i].command;
}

// A pairing runtime whose operations fail with the errors a test gives.
class failing_desktop_runtime final : public auth::DesktopAuthRuntime {
 public:
  boost::asio::awaitable<auth::desktop_result<void>> start() override {
    co_return auth::desktop_result<void>{};
  }
  // A default snapshot and an empty receiver are enough here, since the tests using this runtime
  // check only the replies to create and cancel.
  auth::DesktopAuthSnapshot snapshot() const override { return {}; }
  runtime::watch<auth::DesktopAuthSnapshot>::receiver subscribe() const override { return {}; }
  boost::asio::awaitable<auth::desktop_result<void>> create_pairing() override {
    // The status 503 goes with a recoverable reply, which suggests "Retry desktop sign-in".
    co_return auth::DesktopAuthError{"desktop_api_failed", "The desktop API is unavailable.", 503};
  }
  boost::asio::awaitable<auth::desktop_result<void>> cancel_pairing() override {
    // An error without a status goes with a reply that is not recoverable and has a null suggested
    // action.
    co_return auth::DesktopAuthError{"pairing_not_found", "No pairing is pending.", std::nullopt};
  }
  boost::asio::awaitable<auth::desktop_result<void>> logout() override {
    co_return auth::desktop_result<void>{};
  }
  boost::asio::awaitable<auth::desktop_result<entitlement::AccountEntitlement>> entitlements()
      override {
    co_return auth::DesktopAuthError::signed_out();
  }
};

// Sets the two variables that k_usage_missing names. The builders below ignore the values they are
// given, so no request goes to these hosts.
const std::map<std::string, std::string> k_configured{
    {"SUPABASE_FUNCTIONS_URL", "https://functions.example.com/functions/v1/device-auth"},
    {"RTT_SERVER_URL", "https://relay.example.com"}};

// Builders that hand out the given device sign-in (or refuse with `refusal`), a fake usage
// service and the failing pairing runtime.
app_shell::app_state_builders configured_builders(
    std::shared_ptr<quillora::testing::fake_device_session> device,
    std::optional<device_auth::EdgeError> refusal = std::nullopt) {
  app_shell::app_state_builders b;
  // Both captures are copies, because the builder is called after this function has returned. A
  // refusal wins over the device, so a test that passes one may pass a null device.
  b.device_auth = [device, refusal](const std::string&) -> app_shell::edge_result_device {
    if (refusal)
      return *refusal;
    return std::shared_ptr<device_auth::device_sign_in>(device);
  };
  // Returns a fake whatever device session it is given, so usage is present even in the test where
  // the sign-in was refused.
  b.usage = [](const std::string&,
               std::shared_ptr<device_auth::device_session>) -> app_shell::edge_result_usage {
    return std::make_shared<quillora::testing::fake_usage>();
  };
  b.desktop_auth = [](const std::string&, const std::string&) {
    return std::make_shared<failing_desktop_runtime>();
  };
  return b;
}

// Sets ok to false for a JSON error body, so that the expected replies below differ only in their
// text.
shell::page_reply error_reply(std::string body) {
  return shell::page_reply{false, std::move(body)};
}

// Uses one fake device in two states: signed out for the first three commands, then signed in for
// the login attempt that is refused.
TEST_F(AppCommandsTest, SignInAndUsageCommandsAskThePresentManagers) {
  auto device = std::make_shared<quillora::testing::fake_device_session>();
  build(k_configured, configured_builders(device));
  ASSERT_NE(m_state->device_auth, nullptr);
  ASSERT_NE(m_state->usage, nullptr);

  EXPECT_EQ(call("get_auth_state"), (shell::page_reply{true, R"({"status":"signed_out"})"}));
  // The expected text is made from the state's own snapshot, so this checks that the command
  // passes it through, not what the fields hold.
  EXPECT_EQ(call("get_usage_state"),
            (shell::page_reply{true, usage::to_json(m_state->usage->snapshot())}));
  // Usage and the sign-in are both present now, so the third refusal in the order is reached: the
  // desktop is not signed in.
  EXPECT_EQ(call("get_entitlements"),
            error_reply(R"({"code":"authentication_required","message":"Desktop device )"
                        R"(authentication is required","recoverable":false,"source":"auth",)"
                        R"("suggestedAction":"Sign in on this desktop"})"));

  // A desktop that shows signed in is still asked: only the sign-in decides that it stays so.
  device->set_state(device_auth::DeviceAuthState{device_auth::SignedIn{"device-1", std::nullopt}});
  device->set_login_outcome(device_auth::EdgeError::create(
      "already_signed_in", "Sign out before authorizing another device"));
  // "already_signed_in" is not "network_error", so app_error_from_device_auth makes it not
  // recoverable. The suggested action is the same for every code it maps.
  EXPECT_EQ(call("begin_auth_login"),
            error_reply(R"({"code":"already_signed_in","message":"Sign out before authorizing )"
                        R"(another device","recoverable":false,"source":"auth",)"
                        R"("suggestedAction":"Retry device sign-in"})"));
  // The state's installation identifier and device name, this build's version, and the
  // product's platform.
  ASSERT_EQ(device->logins().size(), 1u);
  // The version is written out here, so this line has to change together with the build's version.
  EXPECT_EQ(device->logins()[0],
            (quillora::testing::fake_device_session::login_call{
                m_state->installation_id, m_state->device_name, "windows", "0.1.2"}));
  // Without these two checks, the comparison above would also hold if the identifier and the name
  // were empty on both sides.
  EXPECT_FALSE(m_state->installation_id.empty());
  EXPECT_FALSE(m_state->device_name.empty());
}

// Here the sign-in was refused at start-up and the context kept the error, so
// device_auth_unavailable_error answers with that reason instead of its fixed row.
TEST_F(AppCommandsTest, ARefusedEdgeClientIsTheSignInCommandsReply) {
  build(k_configured,
        configured_builders(nullptr, device_auth::EdgeError{"network_error", "No route", 502}));
  // "network_error" is the one code mapped to recoverable true. The status 502 given to the
  // builder does not appear in the reply.
  const auto refused = error_reply(
      R"({"code":"network_error","message":"No route","recoverable":true,"source":"auth",)"
      R"("suggestedAction":"Retry device sign-in"})");
  for (const char* command :
       {"get_auth_state", "begin_auth_login", "cancel_auth_login", "logout_device"}) {
    SCOPED_TRACE(command);
    // Repeating the same error shows that the context's copy survives each reply: the mapping
    // moves the message out of its own copy only.
    EXPECT_EQ(call(command), refused);
  }
}

// Compares two pairing failures of the same runtime, one with a status and one without, to show
// that only the first offers a retry.
TEST_F(AppCommandsTest, DesktopFailuresKeepTheirTextsAndRetryOnlyAnAnswer) {
  build(k_configured,
        configured_builders(std::make_shared<quillora::testing::fake_device_session>()));
  // If the runtime were absent, both commands would answer the k_desktop_missing error and the
  // checks below would fail for an unrelated reason.
  ASSERT_TRUE(m_state->desktop_auth->is_available());
  EXPECT_EQ(call("create_desktop_pairing"),
            error_reply(R"({"code":"desktop_api_failed","message":"The desktop API is )"
                        R"(unavailable.","recoverable":true,"source":"auth",)"
                        R"("suggestedAction":"Retry desktop sign-in"})"));
  EXPECT_EQ(call("cancel_desktop_pairing"),
            error_reply(R"({"code":"pairing_not_found","message":"No pairing is pending.",)"
                        R"("recoverable":false,"source":"auth","suggestedAction":null})"));
}

// Arguments are read in the table's order, and a channel is an argument like any other.
TEST_F(AppCommandsTest, PayloadArgumentsAreReadInTableOrder) {
  struct refusal_case {
    const char* command;
    const char* payload;
    // Null when the full text is not fixed here; then only the name of the refused argument is
    // checked.
    const char* reply;
  };
  // Several payloads have more than one bad argument, and the reply shows which was read first.
  // {"route":5} lacks `lang` and has a wrong `route`, and the answer names `lang`. With settings
  // and source both 5, it names `settings`.
  const std::vector<refusal_case> cases{
      {"set_tts_route", R"({"route":5})",
       R"("invalid args `lang` for command `set_tts_route`: command set_tts_route missing )"
       R"(required key lang")"},
      {"set_tts_route", R"({"lang":"en","route":"loud"})", nullptr},
      {"audio_playback_completed", R"({"error":5})",
       R"("invalid args `id` for command `audio_playback_completed`: command )"
       R"(audio_playback_completed missing required key id")"},
      {"audio_playback_completed", R"({"id":"a","error":5})",
       R"("invalid args `error` for command `audio_playback_completed`: invalid type: integer )"
       R"(`5`, expected a string")"},
      {"register_audio_player", R"({"channel":{"id":1}})",
       R"("invalid args `channel` for command `register_audio_player`: command )"
       R"(register_audio_player missing required key channel")"},
      {"start_session", R"({"settings":5,"source":5})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string{c.command} + " " + c.payload);
    const auto reply = call(c.command, c.payload);
    EXPECT_FALSE(reply.ok);
    // The name is searched with its backquotes, so the word has to appear as the quoted argument
    // and not just somewhere in the message.
    if (c.reply)
      EXPECT_EQ(reply.json, c.reply);
    else
      EXPECT_NE(reply.json.find(
                    std::string{"`"} +
                    (std::string_view{c.command} == "set_tts_route" ? "route" : "settings") + "`"),
                std::string::npos)
          << reply.json;
  }
  // No refused route reached the table.
  EXPECT_EQ(call("get_tts_status").json,
            R"({"enabled":false,"isPlaying":false,"queueLength":0,"routeSettings":{}})");
}

// Any language is a route's key as long as its key is one a language can have: every language of
// the voice table, by code, tag or name, and a language the table does not know; a longer key is
// refused like any bad argument, nothing is stored, and the refusal does not echo the text.
TEST_F(AppCommandsTest, ARouteIsStoredOnlyUnderAKeyALanguageCanHave) {
  // Begins with the opening quote of a JSON string, because argument refusals are plain text and
  // not error objects.
  const std::string refused_prefix =
      "\"invalid args `lang` for command `set_tts_route`: invalid length ";
  struct route_case {
    std::string lang;
    std::string key;  // empty: refused with this length
    // Zero means the route is accepted. The language names below have an empty key and a zero
    // length: their key is not searched for in the reply, and the count at the end covers them.
    std::size_t refused_length = 0;
  };
  std::vector<route_case> cases;
  // The region after the hyphen is dropped, so "en-XX" is stored under "en". These seventeen cases
  // create seventeen keys.
  for (const char* code : {"en", "ko", "ja", "zh", "es", "fr", "de", "pt", "hi", "id", "ru", "vi",
                           "th", "ar", "nl", "it", "tr"})
    cases.push_back({std::string(code) + "-XX", code});
  // Names with spaces around them must resolve to the same seventeen codes. If one did not, it
  // would add a key of its own and the final count would be too high.
  for (const char* name : {"English", "Korean", "Japanese", "Chinese", "Spanish", "French",
                           "German", "Portuguese", "Italian", "Russian", "Arabic", "Hindi", "Thai",
                           "Vietnamese", "Indonesian", "Turkish", "Dutch"})
    cases.push_back({std::string(" ") + name + " ", ""});
  // A language outside the table is kept under its own text in lower case.
  cases.push_back({"Esperanto", "esperanto"});
  // The limit applies to the key and not to the text sent. Spaces are trimmed, the part from the
  // first hyphen on is dropped and the rest is lower-cased, which leaves exactly 35 characters.
  cases.push_back({"  " + std::string(35, 'Q') + "-with-a-region", std::string(35, 'q')});
  // 35 characters of two bytes each.
  std::string wide;
  // The result is 70 bytes long and still accepted, so the limit counts characters and not bytes.
  for (int i = 0; i < 35; ++i)
    wide += "\xC3\xA9";
  cases.push_back({wide, wide});
  // One character over the limit, the shortest text that is refused.
  cases.push_back({std::string(36, 'x'), "", 36});
  // For five mebibytes of text the reply still holds only the number 5242880.
  cases.push_back({std::string(5 * 1024 * 1024, 'y'), "", 5 * 1024 * 1024});

  for (const route_case& c : cases) {
    // Shortened so that a failure in the largest case does not print megabytes; the reply text
    // below is cut for the same reason.
    SCOPED_TRACE(c.lang.substr(0, 40));
    // The language is pasted into the JSON without escaping, so a case must not contain a quote or
    // a backslash.
    const auto reply = call("set_tts_route", R"({"lang":")" + c.lang + R"(","route":"mute"})");
    if (c.refused_length != 0) {
      EXPECT_FALSE(reply.ok);
      // Comparing the whole reply, not just its start, proves that the refused text is not echoed.
      EXPECT_EQ(reply.json, refused_prefix + std::to_string(c.refused_length) +
                                ", expected a language code of at most 35 characters\"");
      continue;
    }
    ASSERT_TRUE(reply.ok) << reply.json.substr(0, 200);
    if (!c.key.empty()) {
      // Quotes around the key make this match a whole key: "en" cannot be found inside a longer
      // one.
      EXPECT_NE(reply.json.find("\"" + c.key + "\":\"mute\""), std::string::npos) << reply.json;
    }
  }
  // The seventeen codes, the unknown language and the two long keys: nothing else.
  const auto status = boost::json::parse(call("get_tts_status").json);
  // The three extra keys are "esperanto", the 35 letters q and the 35 two-byte characters. A
  // stored refusal would raise the count.
  EXPECT_EQ(status.at("routeSettings").as_object().size(), 17u + 3u);
}

// The two audio commands reach the state's player: the channel registered last takes the play
// messages, and an acknowledgement ends the play it names with the page's outcome.
TEST_F(AppCommandsTest, TheAudioCommandsRegisterThePlayersChannelAndEndItsPlays) {
  struct ack_case {
    const char* name;
    // Pasted as raw JSON into the acknowledgement, so a text carries its own quotes and null
    // stands bare.
    const char* error_json;
    std::string expected;  // the play's outcome: "played" or the error's code and message
  };
  const std::vector<ack_case> cases{
      {"played", "null", "played"},
      {"failed", R"("EncodingError: Unable to decode audio data")",
       "tts_playback_failed: EncodingError: Unable to decode audio data"},
  };
  auto first = std::make_shared<quillora::testing::recording_channel>();
  auto second = std::make_shared<quillora::testing::recording_channel>();
  // Registered in this order, the second channel replaces the first before any play starts.
  for (const auto& channel : {first, second}) {
    auto record = fire("register_audio_player", "{}", {{"channel", channel}});
    ASSERT_EQ(record->reply(), (shell::page_reply{true, "null"}));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("tts_") + c.name;
    // The play runs as a task of its own because it ends only when the page acknowledges it, and
    // this thread has to send that acknowledgement.
    auto play = quillora::testing::start_awaitable(
        m_pool.executor(),
        m_state->player->play(tts::TtsClip{id, "wav", {82, 73, 70, 70}}, [] { return true; }));
    // Waits for the message before acknowledging, because an id that no play waits for is ignored
    // and the play would then not end. The count expected is the case's index plus one: 1 for
    // "played", 2 for "failed".
    ASSERT_TRUE(quillora::testing::poll_until(std::chrono::seconds(30), [&] {
      return second->messages().size() == static_cast<std::size_t>(&c - cases.data() + 1);
    }));
    // The clip's bytes go to the page as a JSON array of decimal numbers.
    EXPECT_EQ(second->messages().back(),
              R"({"action":"play","id":")" + id + R"(","format":"wav","bytes":[82,73,70,70]})");
    // The command answers null in both cases; a playback error reaches the waiting play and not
    // the page that reported it.
    EXPECT_EQ(
        call("audio_playback_completed", R"({"id":")" + id + R"(","error":)" + c.error_json + "}"),
        (shell::page_reply{true, "null"}));
    // Blocks until the play has ended, so the next case starts with none pending.
    const auto outcome = play.get();
    EXPECT_EQ(
        outcome ? std::string("played") : outcome.error().code + ": " + outcome.error().message,
        c.expected);
  }
  // Replacing a channel is complete: the first one received neither of the two clips.
  EXPECT_TRUE(first->messages().empty());
}

// The table holds the shell weakly: a body that runs after the shell is gone answers the text and
// touches nothing.
TEST_F(AppCommandsTest, BodiesAnswerATextOnceTheShellIsGone) {
  // A separate set of bodies, so that one can be called directly once the dispatcher is gone.
  auto bodies = make_command_bodies(app_shell::make_command_context(m_state), m_shell);
  m_dispatcher.reset();
  // The handler would dereference the dispatcher that was just reset, so it is removed as well.
  m_shell->set_request_handler({});
  std::weak_ptr<shell::desktop_shell> watch = m_shell;
  m_shell.reset();
  // Proves the point of the test: neither the bodies nor the state keep the shell alive. With a
  // strong reference left, the call below would not meet a missing shell.
  ASSERT_TRUE(watch.expired());
  invoke_request request{
      "set_click_through", shell::json_payload{R"({"enabled":false})"}, "controls", {}};
  // Bodies are indexed by command id. This one is run straight on the pool, since there is no
  // shell left to deliver a request.
  const auto reply = quillora::testing::run_awaitable(
      m_pool.executor(),
      bodies[static_cast<std::size_t>(command_id::set_click_through)].async(request));
  EXPECT_EQ(reply, (command_reply{reply_status::error, R"("Application shell is gone")"}));
  // Click-through is still true although the request asked for false, so the body refused before
  // it changed the state.
  EXPECT_EQ(quillora::testing::run_awaitable(m_pool.executor(), m_state->overlay->snapshot()),
            (page_protocol::OverlayState{true, true}));
}

// Both makers check their input when the table is built: a null state and a context with nothing
// in it each throw, instead of failing at the first command.
TEST(AppCommandsBuildTest, RefusesAMissingStateOrShell) {
  auto shell = std::make_shared<quillora::testing::headless_shell>();
  EXPECT_THROW((void)app_shell::make_command_context(nullptr), std::invalid_argument);
  EXPECT_THROW((void)make_command_bodies(command_context{}, shell), std::invalid_argument);
}

}  // namespace
}  // namespace quillora::commands
