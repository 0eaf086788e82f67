/*
 * Pins the JSON forms that the pages receive and the readers that take page input, including those
 * of records owned by other modules. Builder functions prepare the larger records; one table
 * compares written text with expected text, and another compares the messages of refused input.
 * Between them, tests check that odd bytes still give JSON that parses and that preferences and
 * routes read back as the values they came from. The tests share no state, since the builders
 * return a new value on each call.
 */
#include "backend/page_protocol/page_payloads.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/auth/desktop_auth_snapshot.hpp"
#include "backend/entitlement/account_entitlement.hpp"
#include "backend/json/reader.hpp"
#include "backend/session/session_settings_input.hpp"
#include "backend/session/session_snapshot.hpp"
#include "backend/stt/stt_event_json.hpp"
#include "backend/tts/tts_status.hpp"

namespace quillora::page_protocol {
namespace {

using entitlement::AccountEntitlement;
using entitlement::EntitlementSource;
using entitlement::EntitlementSourceType;
using system_audio::SystemAudioSource;
using tts::TtsOutputRoute;

// `written` already holds the writer's output, so all writers run while the table is being built,
// before the first comparison. `name` only labels a failure.
struct golden_case {
  const char* name;
  std::string written;
  std::string expected;
};

// Only the cue differs between callers, so the change from `"tts":null` to an object comes from
// the cue alone. The timestamp 1700000000123 is far above the 32-bit maximum of 4294967295, so a
// writer that narrowed it would be caught.
stt::SubtitleUpdate subtitle_line(std::optional<stt::TtsCue> cue) {
  return stt::SubtitleUpdate{"seg-1", "안녕하세요",      "Hello", "ko",
                             "en",    1'700'000'000'123, true,    std::move(cue)};
}

// Built member by member: GCC 12 at -O3 misreads a nested brace list of this record as
// reading uninitialised strings.
AccountEntitlement entitlement(EntitlementSourceType type, std::string id, std::string name,
                               std::int64_t seconds, std::optional<std::string> period_end) {
  AccountEntitlement e;
  e.source.type = type;
  e.source.id = std::move(id);
  e.display_name = std::move(name);
  e.remaining_seconds = seconds;
  // When this stays empty the `periodEnd` key is left out altogether, unlike `bundleId` of an
  // audio source, which is written as null.
  e.period_end = std::move(period_end);
  return e;
}

// Everything set here differs from the default snapshot in the first row of the table: for example
// 500 against 1500 for the delay, and `ja`/`en` against `en`/`ko`. A member that the writer missed
// or took from the wrong place would therefore show.
session::SessionSnapshot running_snapshot() {
  session::SessionSnapshot s;
  s.phase = session::SessionPhase::running;
  s.source = EntitlementSource{EntitlementSourceType::wallet, "w-1"};
  s.settings = stt::SessionSettings{"ja", "en", 500, true};
  // System stands before microphone on purpose of the check: sorting by name would put microphone
  // first, so the expected array shows that the writer does not do that.
  s.active_inputs = {audio::InputKind::system, audio::InputKind::microphone};
  s.stt_connection = stt::SttConnectionState::connected;
  return s;
}

// An item with words and no translations; `trans` must still appear, as `[]`. The members not set
// here show their defaults in the expected text.
stt::SttResultPayload transcript_item() {
  stt::SttResultPayload p;
  p.data_type = "transcribe";
  p.time = 10;
  p.seqnum = 3;
  // The text holds real quote characters, which must come out as `\"` in the JSON.
  p.words = {{"hi \"there\"", false}};
  p.text_ts = 12;
  p.start_text_ts = 10;
  return p;
}

// The counterpart of `transcript_item`: translations and no words, with integers at the ends of
// their ranges.
stt::SttResultPayload translation_item() {
  stt::SttResultPayload p;
  p.data_type = "translate";
  // 18446744073709551615 does not fit a signed 64-bit integer, whose maximum is
  // 9223372036854775807, and a double cannot hold it exactly. Only a writer that keeps the value
  // unsigned gives the expected digits.
  p.uid = std::numeric_limits<std::uint64_t>::max();
  p.time = -1;
  p.seqnum = 4;
  // Two texts in one entry, so the expected output shows them as separate array elements and not
  // joined.
  p.trans = {{true, "ko", {"안녕", "하세요"}}};
  p.end_of_segment = true;
  p.text_ts = std::numeric_limits<std::int64_t>::max();
  // The minimum has no positive counterpart in 64 bits, so a writer that negated the value before
  // printing its digits would overflow.
  p.start_text_ts = std::numeric_limits<std::int64_t>::min();
  p.duration_ms = 7;
  p.culture = "x";
  p.sentence_end_index = 9;
  return p;
}

// Every form the pages receive, byte for byte: key order, the keys that are left out, the keys
// that are written as null, and how integers and texts come out.
TEST(PagePayloadsTest, EveryFormIsWrittenByteForByte) {
  // Neighbouring string literals are joined by the compiler, so the line breaks inside an expected
  // text are not part of it. The route rows give their keys out of order to check the sorting:
  // `Zh` comes first because `Z` (0x5A) is below `z` (0x7A), and `z` comes before `zh` because a
  // prefix sorts before the longer key.
  const std::vector<golden_case> cases{
      {"idle session", session::to_json(session::SessionSnapshot{}),
       R"({"phase":"idle","langA":"en","langB":"ko","maxEndpointDelayMs":1500,"ttsEnabled":false,)"
       R"("activeInputs":[],"sttConnection":"disconnected"})"},
      {"running session: source between phase and langA, inputs in recorded order",
       session::to_json(running_snapshot()),
       R"({"phase":"running","source":{"type":"wallet","id":"w-1"},"langA":"ja","langB":"en",)"
       R"("maxEndpointDelayMs":500,"ttsEnabled":true,"activeInputs":["system","microphone"],)"
       R"("sttConnection":"connected"})"},

      {"subtitle without cue has tts null", stt::to_json(subtitle_line(std::nullopt)),
       R"({"id":"seg-1","originalText":"안녕하세요","translatedText":"Hello","sourceLang":"ko",)"
       R"("targetLang":"en","timestamp":1700000000123,"isFinal":true,"tts":null})"},
      {"subtitle with cue",
       stt::to_json(subtitle_line(stt::TtsCue{"Hello", "en", "seg-1:en:Hello"})),
       R"({"id":"seg-1","originalText":"안녕하세요","translatedText":"Hello","sourceLang":"ko",)"
       R"("targetLang":"en","timestamp":1700000000123,"isFinal":true,)"
       R"("tts":{"text":"Hello","lang":"en","key":"seg-1:en:Hello"}})"},
      {"transcript item: trans is []", stt::to_json(transcript_item()),
       R"({"dataType":"transcribe","uid":0,"time":10,"seqnum":3,)"
       R"("words":[{"text":"hi \"there\"","isFinal":false}],"trans":[],"endOfSegment":false,)"
       R"("textTs":12,"startTextTs":10,"durationMs":0,"culture":"","sentenceEndIndex":0})"},
      {"translation item: words is [], integer extremes", stt::to_json(translation_item()),
       R"({"dataType":"translate","uid":18446744073709551615,"time":-1,"seqnum":4,"words":[],)"
       R"("trans":[{"isFinal":true,"lang":"ko","texts":["안녕","하세요"]}],"endOfSegment":true,)"
       R"("textTs":9223372036854775807,"startTextTs":-9223372036854775808,"durationMs":7,)"
       R"("culture":"x","sentenceEndIndex":9})"},
      {"connection is a bare string", stt::to_json(stt::SttConnectionState::connecting),
       R"("connecting")"},
      {"connection failed", stt::to_json(stt::SttConnectionState::failed), R"("failed")"},

      {"tts status lists en before ko",
       to_json(tts::TtsStatus{
           true, false, 2, {{"ko", TtsOutputRoute::earphone}, {"en", TtsOutputRoute::mute}}}),
       R"({"enabled":true,"isPlaying":false,"queueLength":2,)"
       R"("routeSettings":{"en":"mute","ko":"earphone"}})"},
      {"tts status without routes", to_json(tts::TtsStatus{false, true, 0, {}}),
       R"({"enabled":false,"isPlaying":true,"queueLength":0,"routeSettings":{}})"},
      {"tts route keys by byte order",
       to_json(tts::TtsStatus{false,
                              false,
                              0,
                              {{"zh", TtsOutputRoute::speaker},
                               {"Zh", TtsOutputRoute::speaker},
                               {"z", TtsOutputRoute::speaker}}}),
       R"({"enabled":false,"isPlaying":false,"queueLength":0,)"
       R"("routeSettings":{"Zh":"speaker","z":"speaker","zh":"speaker"}})"},

      {"overlay state at start", to_json(OverlayState{}),
       R"({"clickThrough":true,"statusUiVisible":true})"},
      {"overlay state", to_json(OverlayState{false, true}),
       R"({"clickThrough":false,"statusUiVisible":true})"},
      {"subtitle preferences as received",
       to_json(SubtitlePreferences{"original-translation", 28, 3, true}),
       R"({"layout":"original-translation","fontSize":28,"visibleLines":3,"reset":true})"},
      {"platform capabilities", to_json(product_platform_capabilities("WASAPI Loopback")),
       R"({"platform":"windows","systemAudioSupported":true,"systemAudioLabel":"WASAPI Loopback",)"
       R"("applicationFilterSupported":false})"},

      {"sources: bundleId null when absent, kept when present",
       to_json(std::vector<SystemAudioSource>{{"default", "System audio", std::nullopt},
                                              {"7", "Player", "com.example.player"}}),
       R"([{"id":"default","name":"System audio","bundleId":null},)"
       R"({"id":"7","name":"Player","bundleId":"com.example.player"}])"},
      {"no sources", to_json(std::vector<SystemAudioSource>{}), "[]"},

      {"entitlements: periodEnd left out when absent",
       to_json(std::vector<AccountEntitlement>{
           entitlement(EntitlementSourceType::account, "acc", "Me", 3600, std::nullopt),
           entitlement(EntitlementSourceType::wallet, "w", "Team", -1, "2026-12-31T00:00:00Z")}),
       R"([{"source":{"type":"account","id":"acc"},"displayName":"Me","remainingSeconds":3600},)"
       R"({"source":{"type":"wallet","id":"w"},"displayName":"Team","remainingSeconds":-1,)"
       R"("periodEnd":"2026-12-31T00:00:00Z"}])"},
      {"no entitlements", to_json(std::vector<AccountEntitlement>{}), "[]"},

      {"desktop sign-in failure", to_json(auth::DesktopAuthFailure{"network_error", "No network"}),
       R"({"code":"network_error","message":"No network"})"},

      {"quotes, backslashes and controls escaped; non-ASCII raw",
       to_json(auth::DesktopAuthFailure{"q\"b\\", "\x01\n\t\x1f 한 é"}),
       "{\"code\":\"q\\\"b\\\\\",\"message\":\"\\u0001\\n\\t\\u001f 한 é\"}"},
      {"controls settings open", controls_settings_json(true), "true"},
      {"controls settings closed", controls_settings_json(false), "false"},
  };
  // A mismatch does not end the loop, so one run reports every form that differs, each with its
  // row's name.
  for (const auto& c : cases)
    EXPECT_EQ(c.written, c.expected) << c.name;
}

// Every form stays valid JSON whatever bytes its texts hold (invalid UTF-8 included).
TEST(PagePayloadsTest, WrittenFormsParseBack) {
  // The length 9 must be given because the text begins with a zero byte, where a plain C string
  // would end. After it come 0x7F, 0xFF (which never occurs in UTF-8), a quote, a backslash, a
  // space, and the three bytes ED A0 80, which would encode the surrogate U+D800 and are therefore
  // invalid UTF-8. Adding or removing a byte means changing the count.
  const std::string odd = std::string("\0\x7f\xff\"\\ \xed\xa0\x80", 9);
  // The same bytes are tried as ordinary text members, as an optional member, inside a cue and as
  // an object key.
  const std::vector<std::string> written{
      to_json(SubtitlePreferences{odd, 0, std::numeric_limits<std::uint32_t>::max(), false}),
      to_json(std::vector<SystemAudioSource>{{odd, odd, odd}}),
      stt::to_json(subtitle_line(stt::TtsCue{odd, odd, odd})),
      to_json(tts::TtsStatus{false, false, 0, {{odd, TtsOutputRoute::mute}}}),
  };
  for (const auto& text : written) {
    boost::json::value parsed;
    // The sink fills `parsed`, which must therefore be declared first and outlive it. Only the
    // success of the read is checked, not the texts that come out, since input that is not valid
    // UTF-8 is not expected to come back unchanged.
    auto sink = json::reader<boost::json::value>::make(parsed);
    EXPECT_TRUE(json::read_into(text, *sink)) << text;
  }
}

TEST(PagePayloadsTest, SubtitlePreferencesReadBackAsWritten) {
  // No member has its default value, so a field that the reader skipped would make the comparison
  // fail.
  const SubtitlePreferences preferences{"translation", 24, 2, true};
  auto read = json::read<SubtitlePreferences>(to_json(preferences));
  // The test stops on a failed read, because the next line takes the value out of the result.
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, preferences);

  // The array form has no keys, so its elements must stand in the order of the calls in
  // `describe`. It has to give the same value as the object form above.
  auto from_array = json::read<SubtitlePreferences>(R"(["translation",24,2,true])");
  ASSERT_TRUE(from_array) << from_array.error().message;
  EXPECT_EQ(*from_array, preferences);
}

TEST(PagePayloadsTest, RoutesReadByTheirNames) {
  for (const auto route :
       {TtsOutputRoute::mute, TtsOutputRoute::speaker, TtsOutputRoute::earphone}) {
    // `to_string` gives the bare name while the reader wants a JSON string, so the quotes are
    // added by hand. That is enough because `mute`, `speaker` and `earphone` hold nothing that
    // needs escaping.
    const std::string text = "\"" + std::string(to_string(route)) + "\"";
    auto read = json::read<tts::TtsOutputRoute>(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(*read, route);
  }
}

// `reader` is a name that `refusal` turns into a call, which lets readers with different result
// types share one table.
struct refusal_case {
  const char* reader;
  const char* input;
  const char* message;
};

// Runs the reader with the given name and returns its error. A name without a branch of its own
// falls through to the entitlement source reader at the end, so a reader added to the table needs
// a branch here as well.
json::read_error refusal(std::string_view reader, std::string_view input) {
  // Generic, so that it takes each reader's own result type. Accepted input becomes an error with
  // the message `<accepted>`, which no row expects, so the row fails with a readable text and
  // `error()` is not asked of a successful result.
  auto error_of = [](auto read) {
    return read ? json::read_error{json::read_error_kind::data, "<accepted>"} : read.error();
  };
  if (reader == "SubtitlePreferences")
    return error_of(json::read<SubtitlePreferences>(input));
  if (reader == "TtsOutputRoute")
    return error_of(json::read<tts::TtsOutputRoute>(input));
  if (reader == "SessionSettingsInput")
    return error_of(session::read_session_settings_input(input));
  return error_of(entitlement::read_entitlement_source(input));
}

// The readers of page input refuse with the reader's message, which names what was expected.
TEST(PagePayloadsTest, ReadersRefuseWithTheirExactTexts) {
  // The numbers sit at the edges of the rules. 4294967296 is one more than a u32 can hold and is
  // refused as a value, like -1, while 24.0 is refused as a type although it is a whole number. An
  // array that is too short is told the struct and its 4 elements, but one that is too long gets a
  // different message. A repeated key is refused even when both values are equal, and `Mute` shows
  // that route names are case-sensitive.
  const std::vector<refusal_case> cases{
      {"SubtitlePreferences", "5",
       "invalid type: integer `5`, expected struct SubtitlePreferences"},
      {"SubtitlePreferences", "null", "invalid type: null, expected struct SubtitlePreferences"},
      {"SubtitlePreferences", R"({"layout":"translation","fontSize":24,"visibleLines":2})",
       "missing field `reset`"},
      {"SubtitlePreferences", R"({"reset":false})", "missing field `layout`"},
      {"SubtitlePreferences",
       R"({"layout":"translation","layout":"translation","fontSize":24,"visibleLines":2,"reset":false})",
       "duplicate field `layout`"},
      {"SubtitlePreferences", R"(["translation",24,2])",
       "invalid length 3, expected struct SubtitlePreferences with 4 elements"},
      {"SubtitlePreferences", R"(["translation",24,2,false,1])",
       "invalid length 5, expected fewer elements in array"},
      {"SubtitlePreferences",
       R"({"layout":"translation","fontSize":24.0,"visibleLines":2,"reset":false})",
       "invalid type: floating point `24.0`, expected u32"},
      {"SubtitlePreferences",
       R"({"layout":"translation","fontSize":-1,"visibleLines":2,"reset":false})",
       "invalid value: integer `-1`, expected u32"},
      {"SubtitlePreferences",
       R"({"layout":"translation","fontSize":24,"visibleLines":4294967296,"reset":false})",
       "invalid value: integer `4294967296`, expected u32"},
      {"SubtitlePreferences", R"({"layout":7,"fontSize":24,"visibleLines":2,"reset":false})",
       "invalid type: integer `7`, expected a string"},
      {"SubtitlePreferences", R"({"layout":"t","fontSize":24,"visibleLines":2,"reset":null})",
       "invalid type: null, expected a boolean"},

      {"TtsOutputRoute", R"("loud")",
       "unknown variant `loud`, expected one of `mute`, `speaker`, `earphone`"},
      {"TtsOutputRoute", R"("Mute")",
       "unknown variant `Mute`, expected one of `mute`, `speaker`, `earphone`"},
      {"TtsOutputRoute", "5", "invalid type: integer `5`, expected variant identifier"},
      {"TtsOutputRoute", "null", "invalid type: null, expected variant identifier"},

      {"SessionSettingsInput", R"("en")",
       R"(invalid type: string "en", expected struct SessionSettingsInput)"},
      {"SessionSettingsInput", R"(["en","ko"])",
       "invalid length 2, expected struct SessionSettingsInput with 4 elements"},

      {"EntitlementSource", "[]", "missing field `type`"},
      {"EntitlementSource", R"({"id":"a"})", "missing field `type`"},
      {"EntitlementSource", R"({"type":1,"id":"a"})",
       "invalid type: integer `1`, expected variant identifier"},
      {"EntitlementSource", R"({"type":"card","id":"a"})",
       "unknown variant `card`, expected `account` or `wallet`"},
  };
  for (const auto& c : cases) {
    const auto error = refusal(c.reader, c.input);
    // Only the message is compared, not the error's kind. The rows have no names, so the reader
    // and its input identify a failure.
    EXPECT_EQ(error.message, c.message) << c.reader << " " << c.input;
  }
}

}  // namespace
}  // namespace quillora::page_protocol
