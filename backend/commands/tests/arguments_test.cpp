/*
 * Checks how command arguments are read from a request payload, comparing the value or the
 * complete refusal text a reader gives. Most tests hold tables of payloads: a row goes through
 * read_json, which builds a request, then through read_with, which picks the reader and flattens
 * its typed result into one comparable outcome. Because accepted values are rendered as compact
 * JSON and refusals keep their message, a single equality covers both sides. Bytes payloads,
 * language keys and shell state do not fit that path, so their tests build the request themselves.
 * The tests share no mutable state and can run in any order.
 */
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "backend/commands/arguments.hpp"
#include "backend/json/writer.hpp"

namespace quillora::commands::testing_support {
namespace {

// The readers return different types, so a table cannot hold them as one kind of function pointer;
// a row names its reader here and read_with makes the call. The language key and state readers are
// not listed, because their tests call them directly. A new enumerator needs a case in read_with
// and an entry in the list of kinds in the bytes payload test.
enum class reader_kind {
  text,
  boolean,
  optional_text,
  u32,
  route,
  translation,
  preferences,
  settings,
  source,
};

// What a reader gave: the value in a compact form, or the whole reply text of the refusal.
struct outcome {
  // Kept apart from the text so that an accepted value can never equal a refusal that happens to
  // have the same characters.
  bool ok = false;
  std::string text;

  // Compares both members, so a refusal must match to the last character, including the argument
  // and command names at its front.
  friend bool operator==(const outcome&, const outcome&) = default;
  // GoogleTest finds this through argument-dependent lookup and uses it in failure messages, where
  // a mismatch then reads as value "ko" or refusal invalid args and so on, instead of a dump of
  // bytes.
  friend void PrintTo(const outcome& o, std::ostream* out) {
    *out << (o.ok ? "value " : "refusal ") << o.text;
  }
};

// Used both by take for what was read and by the tables for what is expected, so both sides are
// built in the same form.
outcome value(std::string text) {
  return outcome{true, std::move(text)};
}
outcome refusal(std::string text) {
  return outcome{false, std::move(text)};
}

// The quotes are part of the result: the text Korean becomes "Korean" with its quotes. That keeps
// a text apart from a bare null, number or flag when the pieces are joined into one array.
std::string json_text(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

// Built by appending: GCC 12 at -O3 misreads "[" + text + ... as an overlapping copy.
std::string json_array(std::initializer_list<std::string> items) {
  // The opening bracket also serves as the marker for the first item, since the string has length
  // 1 until something is added.
  std::string out = "[";
  for (const std::string& item : items) {
    // False just for the first item, so {"24", "2"} becomes [24,2]. This relies on the first item
    // not being empty, as an empty one would leave the length at 1 and lose the next comma. The
    // renderers used here give at least one character: an empty text still has its two quotes.
    if (out.size() > 1)
      out += ',';
    out += item;
  }
  out += ']';
  return out;
}

// An absent text gives null without quotes, while a present text that spells null gives "null"
// with quotes, so the two cannot be mistaken for each other.
std::string optional_text(const std::optional<std::string>& text) {
  return text ? json_text(*text) : "null";
}

// Zero is a present number and gives 0; null stands for no value at all.
std::string optional_number(const std::optional<std::uint32_t>& number) {
  return number ? std::to_string(*number) : "null";
}

// Three results are possible, and the outer test asks whether there is a flag, not what it holds.
// A present false gives false, not null.
std::string optional_flag(const std::optional<bool>& flag) {
  return flag ? (*flag ? "true" : "false") : "null";
}

// The one place where a reader's result becomes an outcome. The error is tested first because the
// value may be dereferenced just on success; render therefore never sees a refused argument. Of
// the error, the message alone is kept, so the tables say nothing about whatever else the error
// may carry.
template <class T, class Render>
outcome take(const argument_result<T>& read, Render render) {
  if (!read)
    return refusal(read.error().message);
  return value(render(*read));
}

// Calls the reader that belongs to the kind and gives take a way to print its type. The renderings
// are a contract with the tables: changing the order or form of one here means changing the
// expected values of the rows that use it.
outcome read_with(reader_kind kind, const command_item& item) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point at a
  // reader_kind added without a case. The return after the switch serves a value outside the
  // enumeration and turns it into a refusal that no row expects.
  switch (kind) {
    case reader_kind::text:
      return take(command_arg_text(item), [](const std::string& v) { return json_text(v); });
    case reader_kind::boolean:
      return take(command_arg_bool(item), [](bool v) { return std::string(v ? "true" : "false"); });
    case reader_kind::optional_text:
      return take(command_arg_optional_text(item), optional_text);
    case reader_kind::u32:
      return take(command_arg_u32(item), [](std::uint32_t v) { return std::to_string(v); });
    // The route is printed through its own to_string, so a row such as "mute" to mute checks the
    // parsed enumerator and its printed name together.
    case reader_kind::route:
      return take(command_arg_tts_route(item),
                  [](TtsOutputRoute v) { return std::string(to_string(v)); });
    // The four parts are printed in the order of the argument's array form, so an accepted
    // ["a","en","ko",null] comes back unchanged. Just the provider can be null.
    case reader_kind::translation:
      return take(command_arg_translation_request(item), [](const TranslationRequest& v) {
        return json_array({json_text(v.text), json_text(v.source_lang), json_text(v.target_lang),
                           optional_text(v.provider)});
      });
    // Order is layout, font size, visible lines, reset, again the same as in the array form. An
    // object row with its members in another order still expects this order, which shows that
    // members are matched by name.
    case reader_kind::preferences:
      return take(command_arg_subtitle_preferences(item), [](const SubtitlePreferences& v) {
        return json_array({json_text(v.layout), std::to_string(v.font_size),
                           std::to_string(v.visible_lines), v.reset ? "true" : "false"});
      });
    // Each of the four fields may be null on its own, so an empty settings object prints as
    // [null,null,null,null].
    case reader_kind::settings:
      return take(command_arg_session_settings(item), [](const session::SessionSettingsInput& v) {
        return json_array({optional_text(v.lang_a), optional_text(v.lang_b),
                           optional_number(v.max_endpoint_delay_ms), optional_flag(v.tts_enabled)});
      });
    // Printed by the entitlement module's own writer rather than by a helper here, so these rows
    // also depend on that writer. It puts type before id, so {"id":"x","type":"wallet"} is
    // expected back as {"type":"wallet","id":"x"}.
    case reader_kind::source:
      return take(command_arg_entitlement_source(item),
                  [](const entitlement::EntitlementSource& v) {
                    std::string out;
                    entitlement::append_entitlement_source(out, v);
                    return out;
                  });
  }
  return refusal("unknown reader");
}

// Builds the request that a row describes and reads one key from it. The payload is passed on as
// raw text and not checked first, which lets tests hand in broken JSON and see how the reader
// refuses it.
outcome read_json(reader_kind kind, std::string_view command, std::string_view key,
                  std::string payload) {
  // A named local, so the command text and payload stay alive until the reader is done. The
  // outcome that leaves owns its text and does not point back into this request.
  const invoke_request request{
      std::string(command), json_payload{std::move(payload)}, "controls", {}};
  return read_with(kind, command_item{request.command, key, request});
}

// One table row, filled by position in the order of these members. Payloads are C strings, so a
// zero byte would end one early; other raw bytes, such as ill-formed UTF-8, pass through.
struct argument_case {
  reader_kind kind;
  const char* command;
  const char* key;
  const char* payload;
  outcome expected;
};

// Runs every row even after a failure, since the check is an EXPECT and not an ASSERT. One run
// therefore shows all the rows that a change has broken.
void run_cases(const std::vector<argument_case>& cases) {
  for (const argument_case& c : cases) {
    // Rows share the same source line in a failure report, so the command and payload are attached
    // to tell which row failed. The trace ends with each turn of the loop.
    SCOPED_TRACE(std::string(c.command) + " " + c.payload);
    EXPECT_EQ(read_json(c.kind, c.command, c.key, c.payload), c.expected);
  }
}

constexpr auto k_translation = reader_kind::translation;

// The provider shows how the two forms differ. In an object it may be left out, but the array form
// counts it, so ["a","en","ko"] is refused with length 3 and null has to be written in its place.
// A key repeated in the payload is refused even when both of its values would read well.
TEST(CommandArgumentsTest, TranslationRequestForms) {
  // The fixed front of the refusals: argument name, then command name. Only the reason after the
  // colon differs from row to row.
  const std::string prefix = "invalid args `request` for command `translate_mock`: ";
  run_cases({
      // Object form: provider absent, null or given; other keys ignored at both levels.
      {k_translation, "translate_mock", "request",
       R"({"request":{"text":"a","sourceLang":"en","targetLang":"ko"}})",
       value(R"(["a","en","ko",null])")},
      {k_translation, "translate_mock", "request",
       R"({"request":{"text":"a","sourceLang":"en","targetLang":"ko","provider":null}})",
       value(R"(["a","en","ko",null])")},
      {k_translation, "translate_mock", "request",
       R"({"other":[1,{"x":2}],"request":{"provider":"deepl","extra":{},"targetLang":"ko",)"
       R"("sourceLang":"en","text":"안녕"}})",
       value(R"(["안녕","en","ko","deepl"])")},
      // The first absent required field in field order is named.
      {k_translation, "translate_mock", "request",
       R"({"request":{"sourceLang":"en","targetLang":"ko"}})",
       refusal(prefix + "missing field `text`")},
      {k_translation, "translate_mock", "request", R"({"request":{"targetLang":"ko"}})",
       refusal(prefix + "missing field `text`")},
      {k_translation, "translate_mock", "request", R"({"request":{"text":"a","targetLang":"ko"}})",
       refusal(prefix + "missing field `sourceLang`")},
      {k_translation, "translate_mock", "request", R"({"request":{"text":"a","sourceLang":"en"}})",
       refusal(prefix + "missing field `targetLang`")},
      // Array form: exactly four elements.
      {k_translation, "translate_mock", "request", R"({"request":["a","en","ko",null]})",
       value(R"(["a","en","ko",null])")},
      {k_translation, "translate_mock", "request", R"({"request":["a","en","ko","p"]})",
       value(R"(["a","en","ko","p"])")},
      {k_translation, "translate_mock", "request", R"({"request":["a","en","ko"]})",
       refusal(prefix + "invalid length 3, expected struct TranslationRequest with 4 elements")},
      {k_translation, "translate_mock", "request", R"({"request":[]})",
       refusal(prefix + "invalid length 0, expected struct TranslationRequest with 4 elements")},
      {k_translation, "translate_mock", "request", R"({"request":["a","en","ko",null,"x"]})",
       refusal(prefix + "invalid length 5, expected fewer elements in array")},
      // Wrong JSON types, at the top and inside.
      {k_translation, "translate_mock", "request", R"({"request":"a"})",
       refusal(prefix + R"(invalid type: string "a", expected struct TranslationRequest)")},
      {k_translation, "translate_mock", "request", R"({"request":null})",
       refusal(prefix + "invalid type: null, expected struct TranslationRequest")},
      {k_translation, "translate_mock", "request",
       R"({"request":{"text":"a","sourceLang":"en","targetLang":"ko","provider":5}})",
       refusal(prefix + "invalid type: integer `5`, expected a string")},
      {k_translation, "translate_mock", "request", R"({"request":[1,"en","ko",null]})",
       refusal(prefix + "invalid type: integer `1`, expected a string")},
      // A key given twice, inside the argument or in the payload, is ambiguous and refused.
      {k_translation, "translate_mock", "request",
       R"({"request":{"text":"a","text":"b","sourceLang":"en","targetLang":"ko"}})",
       refusal(prefix + "duplicate field `text`")},
      {k_translation, "translate_mock", "request",
       R"({"request":["a","en","ko",null],"request":["b","en","ko",null]})",
       refusal(prefix + "duplicate field `request`")},
  });
}

// A payload that is valid JSON but no object has no keys, so it is reported as a missing key and
// not as a wrong type. Key names must match whole and in case: neither Request nor req counts as
// request.
TEST(CommandArgumentsTest, AbsentKeyAndPayloadsThatAreNoObject) {
  // The reason names the command and key again after the prefix has already done so; the full text
  // has to match, repetition included.
  const std::string missing =
      "invalid args `request` for command `translate_mock`: command "
      "translate_mock missing required key request";
  // The array that holds an object with the right key, and the string that spells the key, guard
  // against a search that looks inside other values.
  for (const char* payload : {"{}", R"({"Request":{}})", R"({"req":1})", "null", "[]",
                              R"([{"request":{}}])", R"("request")", "7", "true"}) {
    SCOPED_TRACE(payload);
    EXPECT_EQ(read_json(k_translation, "translate_mock", "request", payload), refusal(missing));
  }
  // A key nested deeper than the payload's top level does not count.
  EXPECT_EQ(read_json(reader_kind::boolean, "set_controls_mode", "expanded",
                      R"({"x":{"expanded":true}})"),
            refusal("invalid args `expanded` for command `set_controls_mode`: command "
                    "set_controls_mode missing required key expanded"));
}

// Nothing is converted between JSON types: 1 and "true" are no booleans, and 5 is no text. Null is
// refused by the plain text and boolean readers and accepted by the optional text reader alone. An
// empty string is a value, distinct from no value.
TEST(CommandArgumentsTest, ScalarReaders) {
  const std::string expanded = "invalid args `expanded` for command `set_controls_mode`: ";
  const std::string filter = "invalid args `filter` for command `start_system_audio`: ";
  const std::string lang = "invalid args `lang` for command `set_tts_route`: ";
  run_cases({
      {reader_kind::boolean, "set_controls_mode", "expanded", R"({"expanded":true})",
       value("true")},
      {reader_kind::boolean, "set_controls_mode", "expanded", R"({"expanded":false})",
       value("false")},
      {reader_kind::boolean, "set_controls_mode", "expanded", R"({"expanded":1})",
       refusal(expanded + "invalid type: integer `1`, expected a boolean")},
      {reader_kind::boolean, "set_controls_mode", "expanded", R"({"expanded":"true"})",
       refusal(expanded + R"(invalid type: string "true", expected a boolean)")},
      {reader_kind::boolean, "set_controls_mode", "expanded", R"({"expanded":null})",
       refusal(expanded + "invalid type: null, expected a boolean")},
      {reader_kind::boolean, "set_controls_mode", "expanded",
       R"({"expanded":true,"expanded":false})", refusal(expanded + "duplicate field `expanded`")},
      {reader_kind::text, "set_tts_route", "lang", R"({"lang":"Korean","route":"mute"})",
       value(R"("Korean")")},
      {reader_kind::text, "set_tts_route", "lang", R"({"lang":""})", value(R"("")")},
      {reader_kind::text, "set_tts_route", "lang", R"({"lang":5})",
       refusal(lang + "invalid type: integer `5`, expected a string")},
      {reader_kind::text, "set_tts_route", "lang", R"({"lang":["ko"]})",
       refusal(lang + "invalid type: sequence, expected a string")},
      {reader_kind::text, "set_tts_route", "lang", R"({"lang":null})",
       refusal(lang + "invalid type: null, expected a string")},
      // Text or null: absent and null both give no value.
      {reader_kind::optional_text, "start_system_audio", "filter", "{}", value("null")},
      {reader_kind::optional_text, "start_system_audio", "filter", R"({"filter":null})",
       value("null")},
      {reader_kind::optional_text, "start_system_audio", "filter", "[]", value("null")},
      {reader_kind::optional_text, "start_system_audio", "filter", R"({"filter":"chrome.exe"})",
       value(R"("chrome.exe")")},
      {reader_kind::optional_text, "start_system_audio", "filter", R"({"filter":5})",
       refusal(filter + "invalid type: integer `5`, expected a string")},
      {reader_kind::optional_text, "start_system_audio", "filter", R"({"filter":false})",
       refusal(filter + "invalid type: boolean `false`, expected a string")},
      {reader_kind::optional_text, "start_system_audio", "filter",
       R"({"filter":null,"filter":"x"})", refusal(filter + "duplicate field `filter`")},
  });
}

// The wording separates two failures. A whole number outside the range is an invalid value, as
// with -1; a number written in floating form is an invalid type even if it is whole, as with 24.0.
// The refusal prints the number and not its spelling, so 1e3 is quoted as 1000.0.
TEST(CommandArgumentsTest, UnsignedIntegersAreTakenAsWritten) {
  const std::string prefix = "invalid args `count` for command `probe_count`: ";
  // Local to this test because the reader, command and key are the same in every row.
  struct number_case {
    // Raw JSON that is spliced into the payload, so the row for a text brings its own quotes.
    const char* written;
    outcome expected;
  };
  // 4294967295 is 2^32 - 1, the largest value accepted, and the next number is the first one
  // refused for size. 18446744073709551615 is 2^64 - 1 and must still be quoted digit for digit.
  // Minus zero counts as floating point, so it is refused although it equals 0.
  const std::vector<number_case> cases{
      {"0", value("0")},
      {"24", value("24")},
      {"4294967295", value("4294967295")},
      {"24.0", refusal(prefix + "invalid type: floating point `24.0`, expected u32")},
      {"24.5", refusal(prefix + "invalid type: floating point `24.5`, expected u32")},
      {"1e3", refusal(prefix + "invalid type: floating point `1000.0`, expected u32")},
      {"-0", refusal(prefix + "invalid type: floating point `-0.0`, expected u32")},
      {"-1", refusal(prefix + "invalid value: integer `-1`, expected u32")},
      {"4294967296", refusal(prefix + "invalid value: integer `4294967296`, expected u32")},
      {"18446744073709551615",
       refusal(prefix + "invalid value: integer `18446744073709551615`, expected u32")},
      {R"("24")", refusal(prefix + R"(invalid type: string "24", expected u32)")},
      {"null", refusal(prefix + "invalid type: null, expected u32")},
  };
  for (const number_case& c : cases) {
    SCOPED_TRACE(c.written);
    // For 24 the payload becomes {"count":24}, with nothing between the key and the number that
    // could change how it is read.
    EXPECT_EQ(read_json(reader_kind::u32, "probe_count", "count",
                        std::string(R"({"count":)") + c.written + "}"),
              c.expected);
  }
}

// A route can be a plain name or an object whose single key is the name and whose value is null.
// Both forms share the same name check, so "Earphone" and {"Mute":null} fail with the same kind of
// reason. An object with no key or with two is refused for its shape, even when both names are
// known.
TEST(CommandArgumentsTest, TtsRouteNamesAndTheirObjectForm) {
  const std::string prefix = "invalid args `route` for command `set_tts_route`: ";
  // The list of accepted names that ends an unknown name's refusal. A new route would change this
  // text in all the rows that use it.
  const std::string unknown = ", expected one of `mute`, `speaker`, `earphone`";
  const auto route = reader_kind::route;
  run_cases({
      {route, "set_tts_route", "route", R"({"lang":"ko","route":"mute"})", value("mute")},
      {route, "set_tts_route", "route", R"({"route":"speaker"})", value("speaker")},
      {route, "set_tts_route", "route", R"({"route":"earphone"})", value("earphone")},
      {route, "set_tts_route", "route", R"({"route":{"earphone":null}})", value("earphone")},
      {route, "set_tts_route", "route", R"({"route":{"speaker":null}})", value("speaker")},
      // The names are lower case and whole.
      {route, "set_tts_route", "route", R"({"route":"Earphone"})",
       refusal(prefix + "unknown variant `Earphone`" + unknown)},
      {route, "set_tts_route", "route", R"({"route":"earphone "})",
       refusal(prefix + "unknown variant `earphone `" + unknown)},
      {route, "set_tts_route", "route", R"({"route":{"Mute":null}})",
       refusal(prefix + "unknown variant `Mute`" + unknown)},
      // The object form names exactly one route and carries null.
      {route, "set_tts_route", "route", R"({"route":{}})",
       refusal(prefix + "invalid value: map, expected map with a single key")},
      {route, "set_tts_route", "route", R"({"route":{"mute":null,"speaker":null}})",
       refusal(prefix + "invalid value: map, expected map with a single key")},
      {route, "set_tts_route", "route", R"({"route":{"mute":"x"}})",
       refusal(prefix + R"(invalid type: string "x", expected unit variant)")},
      {route, "set_tts_route", "route", R"({"route":{"mute":{}}})",
       refusal(prefix + "invalid type: map, expected unit variant")},
      {route, "set_tts_route", "route", R"({"route":1})",
       refusal(prefix + "invalid type: integer `1`, expected enum TtsOutputRoute")},
      {route, "set_tts_route", "route", R"({"route":null})",
       refusal(prefix + "invalid type: null, expected enum TtsOutputRoute")},
      {route, "set_tts_route", "route", R"({"route":["mute"]})",
       refusal(prefix + "invalid type: sequence, expected enum TtsOutputRoute")},
      {route, "set_tts_route", "route", R"({"lang":"ko"})",
       refusal(prefix + "command set_tts_route missing required key route")},
  });
}

// The reader checks types and the range of a 32-bit unsigned number, not whether a setting makes
// sense. A layout of "?" with 0 visible lines is therefore accepted here. Moving such limits into
// the reader would break that row.
TEST(CommandArgumentsTest, SubtitlePreferencesAreReadBeforeTheyAreChecked) {
  const std::string prefix =
      "invalid args `preferences` for command `apply_subtitle_preferences`: ";
  const auto prefs = reader_kind::preferences;
  // None of the four fields may be left out or null: reset has no default, and a null layout is a
  // wrong type. The array form is just as strict, and refuses a fifth element even when it is
  // null.
  run_cases({
      {prefs, "apply_subtitle_preferences", "preferences",
       R"({"preferences":{"layout":"translation","fontSize":24,"visibleLines":2,"reset":false}})",
       value(R"(["translation",24,2,false])")},
      // Values that the later check refuses still read.
      {prefs, "apply_subtitle_preferences", "preferences",
       R"({"preferences":{"reset":true,"visibleLines":0,"fontSize":4294967295,"layout":"?",)"
       R"("x":1}})",
       value(R"(["?",4294967295,0,true])")},
      {prefs, "apply_subtitle_preferences", "preferences",
       R"({"preferences":["original-translation",32,4,true]})",
       value(R"(["original-translation",32,4,true])")},
      {prefs, "apply_subtitle_preferences", "preferences",
       R"({"preferences":{"layout":"translation","fontSize":24.5,"visibleLines":2,"reset":false}})",
       refusal(prefix + "invalid type: floating point `24.5`, expected u32")},
      {prefs, "apply_subtitle_preferences", "preferences",
       R"({"preferences":{"layout":"translation","fontSize":24.0,"visibleLines":2,"reset":false}})",
       refusal(prefix + "invalid type: floating point `24.0`, expected u32")},
      {prefs, "apply_subtitle_preferences", "preferences",
       R"({"preferences":{"layout":"translation","fontSize":-1,"visibleLines":2,"reset":false}})",
       refusal(prefix + "invalid value: integer `-1`, expected u32")},
      {prefs, "apply_subtitle_preferences", "preferences",
       R"({"preferences":{"layout":"translation","fontSize":24,"visibleLines":4294967296,)"
       R"("reset":false}})",
       refusal(prefix + "invalid value: integer `4294967296`, expected u32")},
      {prefs, "apply_subtitle_preferences", "preferences",
       R"({"preferences":{"layout":"translation","fontSize":24,"visibleLines":2,"reset":"no"}})",
       refusal(prefix + R"(invalid type: string "no", expected a boolean)")},
      {prefs, "apply_subtitle_preferences", "preferences",
       R"({"preferences":{"layout":"translation","fontSize":24,"visibleLines":2}})",
       refusal(prefix + "missing field `reset`")},
      {prefs, "apply_subtitle_preferences", "preferences",
       R"({"preferences":{"layout":null,"fontSize":24,"visibleLines":2,"reset":false}})",
       refusal(prefix + "invalid type: null, expected a string")},
      {prefs, "apply_subtitle_preferences", "preferences",
       R"({"preferences":["translation",24,2]})",
       refusal(prefix + "invalid length 3, expected struct SubtitlePreferences with 4 elements")},
      {prefs, "apply_subtitle_preferences", "preferences",
       R"({"preferences":["translation",24,2,false,null]})",
       refusal(prefix + "invalid length 5, expected fewer elements in array")},
      {prefs, "apply_subtitle_preferences", "preferences",
       R"({"preferences":{"layout":"a","layout":"b","fontSize":24,"visibleLines":2,"reset":false}})",
       refusal(prefix + "duplicate field `layout`")},
  });
}

// Optional fields do not make the argument optional: {} is accepted for settings, but null or a
// missing key is refused. The array form still needs all four places, so ["en"] fails with length
// 1 although the other three could be null.
TEST(CommandArgumentsTest, SessionArguments) {
  const std::string settings = "invalid args `settings` for command `start_session`: ";
  const std::string source = "invalid args `source` for command `start_session`: ";
  const auto s = reader_kind::settings;
  const auto e = reader_kind::source;
  // The settings and source rows use the same command with different keys. A row may leave out the
  // other key, since a reader looks at its own argument and does not ask whether the rest of the
  // command is complete.
  run_cases({
      // Every settings field is optional; absent and null give no value.
      {s, "start_session", "settings", R"({"settings":{}})", value("[null,null,null,null]")},
      {s, "start_session", "settings",
       R"({"settings":{"langA":"en","langB":null,"maxEndpointDelayMs":1500,"ttsEnabled":true,)"
       R"("extra":"x"}})",
       value(R"(["en",null,1500,true])")},
      {s, "start_session", "settings", R"({"settings":[null,"ja",null,false]})",
       value(R"([null,"ja",null,false])")},
      {s, "start_session", "settings", R"({"settings":["en"]})",
       refusal(settings +
               "invalid length 1, expected struct SessionSettingsInput with 4 elements")},
      {s, "start_session", "settings", R"({"settings":[null,null,null,null,null]})",
       refusal(settings + "invalid length 5, expected fewer elements in array")},
      {s, "start_session", "settings", R"({"settings":{"maxEndpointDelayMs":1500.0}})",
       refusal(settings + "invalid type: floating point `1500.0`, expected u32")},
      {s, "start_session", "settings", R"({"settings":{"maxEndpointDelayMs":-500}})",
       refusal(settings + "invalid value: integer `-500`, expected u32")},
      {s, "start_session", "settings", R"({"settings":{"ttsEnabled":"yes"}})",
       refusal(settings + R"(invalid type: string "yes", expected a boolean)")},
      {s, "start_session", "settings", R"({"settings":{"langA":"en","langA":"ko"}})",
       refusal(settings + "duplicate field `langA`")},
      // The argument itself is required: null is not absent.
      {s, "start_session", "settings", R"({"settings":null})",
       refusal(settings + "invalid type: null, expected struct SessionSettingsInput")},
      {s, "start_session", "settings", R"({"source":{"type":"account","id":"a"}})",
       refusal(settings + "command start_session missing required key settings")},
      // The time source: a tagged object, tag anywhere, other keys ignored.
      {e, "start_session", "source", R"({"settings":{},"source":{"type":"wallet","id":"w-1"}})",
       value(R"({"type":"wallet","id":"w-1"})")},
      {e, "start_session", "source", R"({"source":{"id":"acc","note":1,"type":"account"}})",
       value(R"({"type":"account","id":"acc"})")},
      {e, "start_session", "source", R"({"source":{"id":"w-1"}})",
       refusal(source + "missing field `type`")},
      {e, "start_session", "source", R"({"source":{"type":"account"}})",
       refusal(source + "missing field `id`")},
      {e, "start_session", "source", R"({"source":"account"})",
       refusal(
           source +
           R"(invalid type: string "account", expected internally tagged enum EntitlementSource)")},
      {e, "start_session", "source", R"({"source":{"type":"Account","id":"a"}})",
       refusal(source + "unknown variant `Account`, expected `account` or `wallet`")},
      {e, "start_session", "source", R"({"source":{"type":"account","id":5}})",
       refusal(source + "invalid type: integer `5`, expected a string")},
      {e, "start_session", "source", R"({"source":{"type":"account","id":"a","id":"b"}})",
       refusal(source + "duplicate field `id`")},
      {e, "start_session", "source", R"({"source":null})",
       refusal(source + "invalid type: null, expected internally tagged enum EntitlementSource")},
  });
}

// Every form and text of the time source, as start_session's reader answers them.
TEST(CommandArgumentsTest, TimeSourceFormsAndTexts) {
  const auto e = reader_kind::source;
  const std::string source = "invalid args `source` for command `start_session`: ";
  // Wraps a source value in a payload with empty settings, as the command would receive it. The
  // text goes in as it is, so it must be complete JSON, with quotes if it is a string.
  const auto arg = [](std::string_view json) {
    return R"({"settings":{},"source":)" + std::string(json) + "}";
  };
  // In the array form the tag is not counted in the length: ["wallet"] has length 0 and
  // ["account","a","b"] has length 2. The identifier's type is checked before the surplus, so
  // ["account",5,"b"] fails on the 5. The last row is written without arg because it needs a
  // payload that has no source key.
  const std::vector<std::pair<std::string, outcome>> cases{
      // Accepted: the object form with any id and any further member, and the array form.
      {arg(R"({"type":"account","id":""})"), value(R"({"type":"account","id":""})")},
      {arg(R"({"type":"account","id":"x","extra":{"any":[1]}})"),
       value(R"({"type":"account","id":"x"})")},
      {arg(R"({"id":"x","type":"wallet"})"), value(R"({"type":"wallet","id":"x"})")},
      {arg(R"(["wallet","w1"])"), value(R"({"type":"wallet","id":"w1"})")},
      {arg(R"(["account",""])"), value(R"({"type":"account","id":""})")},
      // Not an object or an array.
      {arg("null"),
       refusal(source + "invalid type: null, expected internally tagged enum EntitlementSource")},
      {arg("true"),
       refusal(source + "invalid type: boolean `true`, expected internally tagged enum "
                        "EntitlementSource")},
      {arg("-5"), refusal(source + "invalid type: integer `-5`, expected internally tagged enum "
                                   "EntitlementSource")},
      {arg("1.5"),
       refusal(source + "invalid type: floating point `1.5`, expected internally tagged enum "
                        "EntitlementSource")},
      {arg(R"("a\"b")"),
       refusal(source + R"(invalid type: string "a\"b", expected internally tagged enum )"
                        "EntitlementSource")},
      // The tag.
      {arg(R"({"type":"Account","id":"x"})"),
       refusal(source + "unknown variant `Account`, expected `account` or `wallet`")},
      {arg(R"({"type":null,"id":"x"})"),
       refusal(source + "invalid type: null, expected variant identifier")},
      {arg(R"({"type":["account"],"id":"x"})"),
       refusal(source + "invalid type: sequence, expected variant identifier")},
      {arg(R"({"id":"x"})"), refusal(source + "missing field `type`")},
      {arg(R"({"id":5})"), refusal(source + "missing field `type`")},
      {arg("{}"), refusal(source + "missing field `type`")},
      {arg(R"({"id":5,"type":"bank"})"),
       refusal(source + "unknown variant `bank`, expected `account` or `wallet`")},
      {arg(R"({"type":"account","type":"wallet","id":"x"})"),
       refusal(source + "duplicate field `type`")},
      // The identifier, judged after the object.
      {arg(R"({"type":"wallet"})"), refusal(source + "missing field `id`")},
      {arg(R"({"type":"account","id":5})"),
       refusal(source + "invalid type: integer `5`, expected a string")},
      {arg(R"({"type":"account","id":null})"),
       refusal(source + "invalid type: null, expected a string")},
      {arg(R"({"id":{},"type":"account"})"),
       refusal(source + "invalid type: map, expected a string")},
      {arg(R"({"type":"account","id":5,"id":"x"})"),
       refusal(source + "invalid type: integer `5`, expected a string")},
      {arg(R"({"type":"account","id":"x","id":5})"), refusal(source + "duplicate field `id`")},
      // The array form.
      {arg("[]"), refusal(source + "missing field `type`")},
      {arg(R"(["wallet"])"),
       refusal(
           source +
           "invalid length 0, expected struct variant EntitlementSource::Wallet with 1 element")},
      {arg(R"(["account"])"),
       refusal(source +
               "invalid length 0, expected struct variant EntitlementSource::Account with 1 "
               "element")},
      {arg(R"(["account","a","b"])"),
       refusal(source + "invalid length 2, expected 1 element in sequence")},
      {arg(R"(["account","a",5,6])"),
       refusal(source + "invalid length 3, expected 1 element in sequence")},
      {arg(R"(["account",5,"b"])"),
       refusal(source + "invalid type: integer `5`, expected a string")},
      {arg(R"(["Wallet","w"])"),
       refusal(source + "unknown variant `Wallet`, expected `account` or `wallet`")},
      {arg(R"([1,"w"])"),
       refusal(source + "invalid type: integer `1`, expected variant identifier")},
      // The key itself.
      {R"({"settings":{}})", refusal(source + "command start_session missing required key source")},
  };
  for (const auto& [payload, expected] : cases) {
    // The payload alone identifies the row, since the command, key and reader never change in this
    // test.
    SCOPED_TRACE(payload);
    EXPECT_EQ(read_json(e, "start_session", "source", payload), expected);
  }
}

// With bytes there are no keys to look up, and that is not treated as an absent key. The optional
// text reader shows the difference: it gives no value for {} or [], but refuses here like the
// others.
TEST(CommandArgumentsTest, BytesPayloadRefusesEveryKeyedReader) {
  const invoke_request request{"translate_mock", bytes_payload{{0x7b, 0x7d}}, "controls", {}};
  // Written by hand, because an enumeration cannot be walked in C++. A reader_kind left out of
  // this list is simply not tested against bytes.
  const std::vector<reader_kind> kinds{
      reader_kind::text,        reader_kind::boolean,  reader_kind::optional_text,
      reader_kind::u32,         reader_kind::route,    reader_kind::translation,
      reader_kind::preferences, reader_kind::settings, reader_kind::source,
  };
  for (const reader_kind kind : kinds) {
    // Prints the enumerator's position, counted from 0, so a trace of 4 means the route reader.
    SCOPED_TRACE(static_cast<int>(kind));
    // The command and key are the same for all the readers, even those that normally serve another
    // command. The expected text can be shared because it is made from the item and not from the
    // type wanted.
    EXPECT_EQ(read_with(kind, command_item{"translate_mock", "request", request}),
              refusal("invalid args `request` for command `translate_mock`: command "
                      "translate_mock expected a value for key request but the IPC call used a "
                      "bytes payload"));
  }
}

// Covers an object that is not closed, a misspelt literal, an empty payload, and text after a
// complete object. In the first and last the wanted key holds a good value, yet it must not be
// returned, because the payload as a whole is no JSON.
TEST(CommandArgumentsTest, PayloadThatIsNoJsonIsRefusedWithTheSyntaxError) {
  for (const char* payload :
       {R"({"expanded":true)", R"({"expanded":tru})", "", R"({"expanded":true} x)"}) {
    SCOPED_TRACE(payload);
    const outcome got = read_json(reader_kind::boolean, "set_controls_mode", "expanded", payload);
    EXPECT_FALSE(got.ok);
    // Just the front is compared here, so the wording of the syntax errors is free in this test.
    // The test on blaming faults fixes the exact reason and position for similar payloads.
    EXPECT_TRUE(got.text.starts_with("invalid args `expanded` for command `set_controls_mode`: "))
        << got.text;
    // A broken payload must not look like one in which the key was left out, since the caller
    // would then search for the wrong mistake.
    EXPECT_EQ(got.text.find("missing required key"), std::string::npos) << got.text;
  }
}

// A reason belongs to the key it names. What is wrong under a key the command does not read is
// that key's business only, and the command reads on; what is wrong under the key being read is
// named for what it is.
TEST(CommandArgumentsTest, AFaultIsBlamedOnItsOwnKeyOnly) {
  const std::string scope = "invalid args `scope` for command `diagnostic_log`: ";
  // An integer too large for 64 bits keeps all its digits in the refusal and is an invalid value,
  // but 1e999 is too large for a floating point number and is reported by position, as there is no
  // number to quote.
  const std::string count = "invalid args `count` for command `probe_count`: ";
  const auto text = reader_kind::text;
  const auto u32 = reader_kind::u32;
  run_cases({
      // Beside the key being read.
      {text, "diagnostic_log", "scope", R"({"scope":"a","x":1e999})", value(R"("a")")},
      {text, "diagnostic_log", "scope", R"({"x":-1e999,"scope":"a"})", value(R"("a")")},
      {text, "diagnostic_log", "scope", R"({"scope":"a","x":18446744073709551616})",
       value(R"("a")")},
      {text, "diagnostic_log", "scope", R"({"x":"\ud800","scope":"a","y":["\udc00"]})",
       value(R"("a")")},
      {text, "diagnostic_log", "scope", "{\"x\":\"\xFF\xFE\",\"scope\":\"a\"}", value(R"("a")")},
      {text, "diagnostic_log", "scope", "{\"scope\":\"a\",\"\xC3\":{\"k\":\"\xED\xA0\x80\"}}",
       value(R"("a")")},
      {text, "diagnostic_log", "scope", R"({"x":1e999,"x":2,"scope":"a"})", value(R"("a")")},
      // Under the key being read.
      {text, "diagnostic_log", "scope",
       "{\"scope\":\"a\xFF"
       "b\"}",
       refusal(scope + "invalid UTF-8 at line 1 column 11")},
      {text, "diagnostic_log", "scope", R"({"scope":"a\ud800"})",
       refusal(scope + "lone surrogate in a \\u escape at line 1 column 17")},
      {text, "diagnostic_log", "scope", R"({"scope":"\udc00"})",
       refusal(scope + "lone surrogate in a \\u escape at line 1 column 16")},
      {text, "diagnostic_log", "scope", "{\n  \"scope\": \"\xC3\"}",
       refusal(scope + "invalid UTF-8 at line 2 column 12")},
      {u32, "probe_count", "count", R"({"count":1e999,"x":1})",
       refusal(count + "number out of range at line 1 column 14")},
      {u32, "probe_count", "count", R"({"count":18446744073709551616})",
       refusal(count + "invalid value: integer `18446744073709551616`, expected u32")},
      {u32, "probe_count", "count", R"({"count":-18446744073709551616})",
       refusal(count + "invalid value: integer `-18446744073709551616`, expected u32")},
      {u32, "probe_count", "count", R"({"count":1.8446744073709552e19})",
       refusal(count + "invalid type: floating point `18446744073709552000.0`, expected u32")},
      // A payload that is no JSON text has no key to blame but the one being read.
      {text, "diagnostic_log", "scope", R"({"scope":"a","x":[1,]})",
       refusal(scope + "syntax error at line 1 column 20")},
      {text, "diagnostic_log", "scope", R"({"scope":"a")",
       refusal(scope + "incomplete JSON at line 1 column 12")},
      {text, "diagnostic_log", "scope", "{\"scope\":\"a\"}\xFF",
       refusal(scope + "extra data at line 1 column 13")},
  });
}

// A secret that the page sent and a reason quotes is not sent back.
TEST(CommandArgumentsTest, ARefusalDoesNotQuoteASecret) {
  // The unknown name is normally quoted in full, as with Earphone. Here what follows temp: is
  // replaced, and comparing the entire text shows that no piece of it is left anywhere in the
  // reply.
  EXPECT_EQ(read_json(reader_kind::route, "set_tts_route", "route", R"({"route":"temp:ab/c+d="})"),
            refusal("invalid args `route` for command `set_tts_route`: unknown variant "
                    "`temp:[REDACTED]`, expected one of `mute`, `speaker`, `earphone`"));
}

// This reader turns the text into a short key before it checks the length. A known name or a
// regional tag becomes its code, so " Korean " gives ko and pt-BR gives pt; an unknown name is
// kept in lower case. Empty text stays empty and is accepted.
TEST(CommandArgumentsTest, LanguageKeysAreBounded) {
  const std::string prefix = "invalid args `lang` for command `set_tts_route`: ";
  // Does for this reader what read_json and take do for the others, but returns the key bare, so
  // the expected values have no inner quotes. The language is pasted into the JSON without
  // escaping, so a case must not contain quotes or backslashes.
  const auto key = [](const std::string& lang) -> outcome {
    const invoke_request request{
        "set_tts_route", json_payload{R"({"lang":")" + lang + R"("})"}, "controls", {}};
    const auto read = command_arg_language_key(command_item{request.command, "lang", request});
    // Must come before the dereference below, which is valid just for a successful read.
    if (!read)
      return refusal(read.error().message);
    return value(*read);
  };
  EXPECT_EQ(key(" Korean "), value("ko"));
  EXPECT_EQ(key("pt-BR"), value("pt"));
  EXPECT_EQ(key(""), value(""));
  EXPECT_EQ(key("Esperanto"), value("esperanto"));
  // Exactly at the bound: 35 characters pass and come back in lower case, and the next case has
  // one more and is refused. The last of the length cases sends 142 characters, 3 + 35 + 1 + 100 +
  // 3, and still passes, because the spaces and the part after the hyphen are gone before the key
  // is measured.
  EXPECT_EQ(key(std::string(35, 'A')), value(std::string(35, 'a')));
  EXPECT_EQ(
      key(std::string(36, 'a')),
      refusal(prefix + "invalid length 36, expected a language code of at most 35 characters"));
  // The bound is on the key: what the normaliser drops does not count.
  EXPECT_EQ(key("   " + std::string(35, 'b') + "-" + std::string(100, 'c') + "   "),
            value(std::string(35, 'b')));
  EXPECT_EQ(read_json(reader_kind::text, "set_tts_route", "lang", R"({"lang":5})"),
            refusal(prefix + "invalid type: integer `5`, expected a string"));
}

// The payload has a key with the same name as the field, and it must have no effect. State is the
// object whose pointer is passed in, or a refusal when that pointer is null.
TEST(CommandArgumentsTest, StateComesFromTheShellNeverFromThePayload) {
  struct app_state {
    int marker = 0;
  };
  const invoke_request request{"get_session_state",
                               json_payload{R"({"state":{"marker":1},"app":"overlay"})"},
                               "controls",
                               {}};
  const command_item item{request.command, "state", request};

  // Holds 7 while the payload's marker says 1, so the two sources can be told apart in a debugger.
  app_state registered{7};
  const auto found = command_arg_state(item, &registered);
  // An ASSERT, because the next line dereferences the result and must not run after a failure.
  ASSERT_TRUE(found);
  // Compares addresses and not contents, so a copy with the same marker would fail: the command
  // has to work on the registered object itself.
  EXPECT_EQ(*found, &registered);

  // The type is written out because a bare nullptr gives the template nothing to deduce it from.
  // The payload still contains its state key here, and it does not stand in for the absent object.
  const auto missing = command_arg_state<app_state>(item, nullptr);
  // Stops the test if a value came back, since asking for the error is valid just when there is
  // one.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "state not managed for field `state` on command `get_session_state`. You must call "
            "`.manage()` before using this command");
}

}  // namespace
}  // namespace quillora::commands::testing_support
