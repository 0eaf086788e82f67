// Records, enums and custom readers on the strict reader base.
#include "backend/json/reader.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace quillora::json::testing_support {

enum class route { mute, speaker, earphone };
// Stands in the namespace of route, where argument-dependent lookup through variants<route> can
// find it. The order of the add calls is the order in which an unknown variant's message lists the
// names.
inline void describe(variants<route>& v) {
  // The wording for a value that is no string at all: 3 gives "expected enum Route".
  v.name("enum Route");
  v.add("mute", route::mute);
  v.add("speaker", route::speaker);
  v.add("earphone", route::earphone);
}

enum class source_tag { account, wallet };
// Sets no name, so a value that is no string is refused with the general wording "expected variant
// identifier". With two variants the message joins them as "`account` or `wallet`" instead of
// using "one of".
inline void describe(variants<source_tag>& v) {
  v.add("account", source_tag::account);
  v.add("wallet", source_tag::wallet);
}

enum class only { one };
// A single variant is the third form of the message: just "expected `one`".
inline void describe(variants<only>& v) {
  v.add("one", only::one);
}

struct key_response {
  std::string api_key;
  std::string expires_at;
};
// The order of these calls matters twice: it is the order of the elements when the record comes as
// an array, so ["k","t"] fills api_key first, and it decides which missing field is named, so {}
// reports api_key.
inline void describe(record<key_response>& r) {
  r.name("struct KeyResponse");
  r.required("api_key", &key_response::api_key);
  r.required("expires_at", &key_response::expires_at);
}

// All fields optional, but an array must hold all four.
struct settings {
  std::optional<std::string> lang_a;
  std::optional<std::uint32_t> delay;
  std::optional<bool> tts;
  std::optional<route> output;
};
// The keys are those of the JSON, not of the struct: "langA" fills lang_a and "route" fills
// output. Changing the order of the calls changes the meaning of the positional form.
inline void describe(record<settings>& r) {
  r.name("struct Settings");
  r.optional("langA", &settings::lang_a);
  r.optional("delay", &settings::delay);
  r.optional("tts", &settings::tts);
  r.optional("route", &settings::output);
}

struct token {
  std::string text;
  std::optional<std::uint64_t> start_ms;
  // Not an optional, so null is refused with "expected f64", while an absent member leaves 0.0.
  // The same difference holds between text and language.
  double confidence = 0.0;
  bool is_final = false;
  std::optional<std::string> language;
};
inline void describe(record<token>& r) {
  r.name("struct Token");
  r.optional("text", &token::text);
  r.optional("start_ms", &token::start_ms);
  r.optional("confidence", &token::confidence);
  r.optional("is_final", &token::is_final);
  r.optional("language", &token::language);
  // Lets an array stop early: ["world",null,0.25] fills the first three fields and leaves is_final
  // and language at their defaults. Too many elements are still an error.
  r.allow_short_arrays();
}

// Missing trailing array elements take the defaults.
struct result {
  std::vector<token> tokens;
  std::uint64_t final_ms = 0;
  bool finished = false;
};
// All three members may be absent, so both {} and [] are a complete result made of the struct's
// defaults.
inline void describe(record<result>& r) {
  r.name("struct Result");
  r.optional("tokens", &result::tokens);
  r.optional("final_ms", &result::final_ms);
  r.optional("finished", &result::finished);
  r.allow_short_arrays();
}

// Tells an absent member from a present one, whatever it holds.
struct report {
  // A null member gives an optional that holds a JSON null. For an optional string, null and
  // absence both end as nullopt and can't be told apart.
  std::optional<boost::json::value> code;
  std::optional<boost::json::value> text;
};
inline void describe(record<report>& r) {
  r.name("struct Report");
  r.optional("code", &report::code);
  r.optional("text", &report::text);
}

struct envelope {
  key_response key;
  std::vector<std::string> hints;
  // Without an optional around it, an absent member and a null one look the same: both leave a
  // JSON null.
  boost::json::value extra;
  std::optional<source_tag> tag;
  std::optional<only> single;
};
// Only key is required. It is a nested record without objects_only, so it may come as an object or
// as ["k","t"], whichever form the envelope itself has.
inline void describe(record<envelope>& r) {
  r.name("struct Envelope");
  r.required("key", &envelope::key);
  r.optional("hints", &envelope::hints);
  r.optional("extra", &envelope::extra);
  r.optional("tag", &envelope::tag);
  r.optional("single", &envelope::single);
}

// A service's answer: objects only, at the top and nested.
struct account {
  std::string display;
};
inline void describe(record<account>& r) {
  r.name("struct Account");
  r.required("display", &account::display);
  // Refuses the array form as a wrong type, "invalid type: sequence", before any length is
  // considered, so [] and ["Ada"] fail alike.
  r.objects_only();
}

struct grant {
  std::string token;
  std::optional<account> owner;
};
inline void describe(record<grant>& r) {
  r.name("struct Grant");
  r.required("token", &grant::token);
  // Optional and objects-only together: null means no owner, while an array is refused in the name
  // of struct Account, the record it was meant for.
  r.optional("owner", &grant::owner);
  r.objects_only();
}

// A peer's answer of which every member is the reader's business.
struct token_answer {
  std::string token;
  std::optional<std::string> scope;
};
inline void describe(record<token_answer>& r) {
  r.name("struct TokenAnswer");
  r.required("token", &token_answer::token);
  r.optional("scope", &token_answer::scope);
  r.objects_only();
  // Turns any other key into an error instead of skipping it. The message lists the keys in the
  // order of the calls above.
  r.known_members_only();
}

struct token_envelope {
  token_answer answer;
};
// Does not ask for known members only, so an unknown key beside answer is skipped while the same
// key inside answer is refused.
inline void describe(record<token_envelope>& r) {
  r.name("struct TokenEnvelope");
  r.required("answer", &token_envelope::answer);
  r.objects_only();
}

}  // namespace quillora::json::testing_support

namespace quillora::json {
namespace {

using namespace testing_support;

// A custom reader for a type the tables cannot express: a temperature that may not go below
// absolute zero.
struct celsius {
  double degrees = 0.0;
};

}  // namespace

// The unnamed namespace is closed before this point because a specialization must be declared in a
// namespace that encloses its template. It also has to come before the first use of
// reader<celsius>.
template <>
struct reader<celsius> {
  // Handles numbers only; for other kinds of value it relies on what the base class does, with the
  // wording from expected().
  class celsius_sink final : public sink {
   public:
    explicit celsius_sink(celsius& target) : m_target(target) {}
    // Completes the message for a value of the wrong type: "warm" gives "invalid type: string
    // "warm", expected a temperature".
    std::string expected() const override { return "a temperature"; }
    bool on_number(const number& value, read_context& cx) override {
      double degrees = 0;
      // Converted into a local, so that the target is written only after the range check.
      double_sink(degrees).on_number(value, cx);
      // The limit itself is allowed: -273.15 passes and -300 does not. The message is built from
      // the number as it was read and not from the double, so it says "integer `-300`".
      if (degrees < -273.15)
        return cx.invalid_value(unexpected_number(value), "a temperature above absolute zero");
      m_target.degrees = degrees;
      return true;
    }

   private:
    celsius& m_target;
  };

  // The sink keeps a reference to the target, so the target must outlive it.
  static std::unique_ptr<sink> make(celsius& target) {
    return std::make_unique<celsius_sink>(target);
  }
};

namespace {

struct record_case {
  std::string text;
  std::string error;  // empty: success
};

// Runs each case on the text and, for texts without repeated keys, on the parsed value: both
// paths must agree.
template <class T>
void expect_record_cases(const std::vector<record_case>& cases, bool also_value = true) {
  for (const auto& c : cases) {
    const auto got = read<T>(c.text);
    if (c.error.empty()) {
      // The streamed part is evaluated only when the expectation fails, which is why error() may
      // be used here although the read is expected to succeed.
      EXPECT_TRUE(got.has_value()) << c.text << " -> " << got.error().with_position();
    } else {
      // A failure here leaves the helper, so the remaining cases of this table are not run; the
      // calling test goes on after the call.
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message, c.error) << c.text;
    }
    // A parsed object holds each key once, so a duplicate can't be seen on the value path. Tables
    // about repeated keys must pass false.
    if (!also_value)
      continue;
    boost::system::error_code ec;
    const auto value = boost::json::parse(c.text, ec);
    // A text that boost refuses has no parsed value to compare with, so it is checked on the text
    // path only.
    if (ec)
      continue;
    const auto from_value = read_value<T>(value);
    EXPECT_EQ(from_value.has_value(), got.has_value()) << "value path: " << c.text;
    // Messages are compared only when both paths failed; a difference in success has been reported
    // just above.
    if (!c.error.empty() && !from_value.has_value()) {
      EXPECT_EQ(from_value.error().message, c.error) << "value path: " << c.text;
    }
  }
}

TEST(JsonRecords, RequiredFieldsByKeyOrPosition) {
  expect_record_cases<key_response>({
      {R"({"api_key":"k","expires_at":"t"})", ""},
      {R"({"expires_at":"t","api_key":"k"})", ""},
      {R"({"api\u005fkey":"k","expires_at":"t"})", ""},
      {R"({"api_key":"k","other":[1,{"deep":[null,{"x":1e300}]}],"expires_at":"t"})", ""},
      {R"({"api_key":"k"})", "missing field `expires_at`"},
      {R"({})", "missing field `api_key`"},
      {R"({"API_KEY":"k","expires_at":"t"})", "missing field `api_key`"},
      {R"({"api_key":null,"expires_at":"t"})", "invalid type: null, expected a string"},
      {R"(["k","t"])", ""},
      {R"(["k"])", "invalid length 1, expected struct KeyResponse with 2 elements"},
      {R"([])", "invalid length 0, expected struct KeyResponse with 2 elements"},
      {R"(["k","t","u"])", "invalid length 3, expected fewer elements in array"},
      {R"(["k","t",{},{}])", "invalid length 4, expected fewer elements in array"},
      {R"("k")", "invalid type: string \"k\", expected struct KeyResponse"},
      {R"(null)", "invalid type: null, expected struct KeyResponse"},
      {R"(7)", "invalid type: integer `7`, expected struct KeyResponse"},
  });
  // The members come in the reverse of the table's order, which shows that each value goes to the
  // field of its key and not to that of its place.
  const auto parsed =
      read<key_response>(R"({"expires_at":"2030-01-01T00:00:00Z","api_key":"temp:abc"})").value();
  EXPECT_EQ(parsed.api_key, "temp:abc");
  EXPECT_EQ(parsed.expires_at, "2030-01-01T00:00:00Z");
}

TEST(JsonRecords, DuplicateKeysAreRefusedWhenMet) {
  expect_record_cases<key_response>(
      {
          {R"({"api_key":"k","api_key":"j","expires_at":"t"})", "duplicate field `api_key`"},
          // Reported before the value of the second occurrence is judged.
          {R"({"api_key":"k","api_key":5})", "duplicate field `api_key`"},
          // Repeated unknown keys are skipped like any unknown key.
          {R"({"x":1,"x":2,"api_key":"k","expires_at":"t"})", ""},
      },
      /*also_value=*/false);
  // The duplicate is in a token inside the array, so repeats are tracked for nested records as
  // well. The first "text" and the repeat are separated by another member.
  expect_record_cases<result>(
      {{R"({"tokens":[{"text":"a","is_final":true,"text":"b"}]})", "duplicate field `text`"}},
      false);
}

// A skipped member is still parsed in full. The cases break it by a trailing comma, a bad escape,
// a cut literal, a missing value and bytes that are no UTF-8.
TEST(JsonRecords, UnknownMembersMustStillBeJson) {
  const char* texts[] = {
      R"({"junk":[1,},"api_key":"k","expires_at":"t"})",
      R"({"junk":"\x","api_key":"k","expires_at":"t"})",
      R"({"junk":tru,"api_key":"k","expires_at":"t"})",
      R"({"api_key":"k","expires_at":"t","junk":)",
      "{\"junk\":\"\xC0\xAF\",\"api_key\":\"k\",\"expires_at\":\"t\"}",
  };
  for (const char* text : texts) {
    const auto got = read<key_response>(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().kind, read_error_kind::syntax) << text;
  }
  // A shape error followed by broken JSON is a syntax error too.
  const auto broken = read<key_response>(R"({"api_key":5,"expires_at":"t")");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, read_error_kind::syntax);
  EXPECT_EQ(broken.error().message, "incomplete JSON");
}

// Optional concerns values, not the length of an array: four nulls are accepted while ["en"] is
// refused with length 1. Whole numbers written as 1500.0 are no u32, and variant names must match
// exactly, including case and spaces.
TEST(JsonRecords, OptionalFieldsAndExactArrays) {
  expect_record_cases<settings>({
      {R"({})", ""},
      {R"({"langA":null,"delay":null,"tts":null,"route":null})", ""},
      {R"({"langA":"en","delay":1500,"tts":true,"route":"speaker","unknown":{}})", ""},
      {R"([null,null,null,null])", ""},
      {R"(["en",1500,false,"mute"])", ""},
      {R"(["en"])", "invalid length 1, expected struct Settings with 4 elements"},
      {R"(["en",1,true,"mute",5])", "invalid length 5, expected fewer elements in array"},
      {R"({"langA":5})", "invalid type: integer `5`, expected a string"},
      {R"({"tts":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"delay":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"delay":1500.0})", "invalid type: floating point `1500.0`, expected u32"},
      {R"({"delay":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"delay":99999999999})", "invalid value: integer `99999999999`, expected u32"},
      {R"({"route":"Mute"})",
       "unknown variant `Mute`, expected one of `mute`, `speaker`, `earphone`"},
      {R"({"route":"mute "})",
       "unknown variant `mute `, expected one of `mute`, `speaker`, `earphone`"},
      {R"({"route":3})", "invalid type: integer `3`, expected enum Route"},
      {R"(["en",1500,false,"loud"])",
       "unknown variant `loud`, expected one of `mute`, `speaker`, `earphone`"},
  });
  const auto full = read<settings>(R"({"route":"earphone","delay":3000,"langA":"ko"})").value();
  EXPECT_EQ(full.lang_a, "ko");
  EXPECT_EQ(full.delay, 3000u);
  EXPECT_EQ(full.tts, std::nullopt);
  EXPECT_EQ(full.output, route::earphone);
  // The null in the last place gives nullopt, just as leaving out the key does in the object form.
  const auto by_position = read<settings>(R"(["en",500,true,null])").value();
  EXPECT_EQ(by_position.lang_a, "en");
  EXPECT_EQ(by_position.delay, 500u);
  EXPECT_EQ(by_position.tts, true);
  EXPECT_EQ(by_position.output, std::nullopt);
}

// In [[["hi",5]],7] the outer array is the result, the next one its tokens and the innermost a
// single token, so 7 goes to final_ms. A short array is fine at both record levels, but a fourth
// element of a result or a sixth of a token is not.
TEST(JsonRecords, ArraysOfNestedRecordsWithDefaults) {
  expect_record_cases<result>({
      {R"({})", ""},
      {R"([])", ""},
      {R"({"tokens":[]})", ""},
      {R"([[["hi",5]],7])", ""},
      {R"([[],1,true,9])", "invalid length 4, expected fewer elements in array"},
      {R"({"tokens":null})", "invalid type: null, expected a sequence"},
      {R"({"tokens":{}})", "invalid type: map, expected a sequence"},
      {R"({"tokens":[{"text":null}]})", "invalid type: null, expected a string"},
      {R"({"tokens":[{"confidence":null}]})", "invalid type: null, expected f64"},
      {R"({"tokens":[{"start_ms":-5}]})", "invalid value: integer `-5`, expected u64"},
      {R"({"tokens":[{"start_ms":5.5}]})", "invalid type: floating point `5.5`, expected u64"},
      {R"({"tokens":[["a",1,0.5,true,"en","extra"]]})",
       "invalid length 6, expected fewer elements in array"},
      {R"({"tokens":["a"]})", "invalid type: string \"a\", expected struct Token"},
      {R"({"final_ms":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"finished":"true"})", "invalid type: string \"true\", expected a boolean"},
  });

  // Text only: a parsed value no longer tells "-0" from "0".
  expect_record_cases<result>(
      {{R"({"final_ms":-0})", "invalid type: floating point `-0.0`, expected u64"}}, false);

  // Mixes both forms of a token in one sequence. The integer 1 is accepted for the double
  // confidence, and final_ms is the largest value of its type, so a detour through a signed type
  // or a double would show.
  const auto parsed =
      read<result>(
          R"({"tokens":[{"text":"Hello","start_ms":10,"confidence":1,"is_final":true,"language":null},)"
          R"(["world",null,0.25]],"final_ms":18446744073709551615,"finished":true})")
          .value();
  ASSERT_EQ(parsed.tokens.size(), 2u);
  EXPECT_EQ(parsed.tokens[0].text, "Hello");
  EXPECT_EQ(parsed.tokens[0].start_ms, 10u);
  EXPECT_EQ(parsed.tokens[0].confidence, 1.0);
  EXPECT_TRUE(parsed.tokens[0].is_final);
  EXPECT_EQ(parsed.tokens[0].language, std::nullopt);
  EXPECT_EQ(parsed.tokens[1].text, "world");
  EXPECT_EQ(parsed.tokens[1].start_ms, std::nullopt);
  EXPECT_EQ(parsed.tokens[1].confidence, 0.25);
  EXPECT_FALSE(parsed.tokens[1].is_final);
  EXPECT_EQ(parsed.final_ms, 18446744073709551615ULL);
  EXPECT_TRUE(parsed.finished);

  // An array as the result with an object as its token: the form is chosen anew at each level. The
  // two fields that the array doesn't reach keep their defaults.
  const auto short_form = read<result>(R"([[{"text":"x"}]])").value();
  ASSERT_EQ(short_form.tokens.size(), 1u);
  EXPECT_EQ(short_form.final_ms, 0u);
  EXPECT_FALSE(short_form.finished);
}

// Covers the wording for one, two and no named variants. An error inside key is reported in the
// terms of the nested record, so a missing expires_at is named without mentioning the envelope.
TEST(JsonRecords, NestedRecordsValuesAndVariantWording) {
  expect_record_cases<envelope>({
      {R"({"key":{"api_key":"k","expires_at":"t"}})", ""},
      {R"({"key":["k","t"],"hints":["en"],"extra":{"any":[1,"two",null]},"tag":"wallet","single":"one"})",
       ""},
      {R"({"hints":[]})", "missing field `key`"},
      {R"({"key":{"api_key":"k"}})", "missing field `expires_at`"},
      {R"({"key":"k"})", "invalid type: string \"k\", expected struct KeyResponse"},
      {R"({"key":["k","t"],"tag":"Account"})",
       "unknown variant `Account`, expected `account` or `wallet`"},
      {R"({"key":["k","t"],"tag":true})",
       "invalid type: boolean `true`, expected variant identifier"},
      {R"({"key":["k","t"],"single":"two"})", "unknown variant `two`, expected `one`"},
      {R"({"key":["k","t"],"hints":[1]})", "invalid type: integer `1`, expected a string"},
  });
  // The free-form member comes before the required one and has nested containers of its own, so it
  // must be consumed as a whole before key is matched.
  const char* text =
      R"({"extra":{"code":401,"nested":{"a":[true,2.5]}},"key":["k","t"],"tag":"account"})";
  const auto parsed = read<envelope>(text).value();
  EXPECT_EQ(parsed.extra, boost::json::parse(R"({"code":401,"nested":{"a":[true,2.5]}})"));
  EXPECT_EQ(parsed.tag, source_tag::account);
  EXPECT_EQ(parsed.key.api_key, "k");
  EXPECT_TRUE(read<envelope>(R"({"key":["k","t"]})").value().extra.is_null());
}

// An array is refused even where its elements would fit, as in ["t",{"display":"Ada"}].
TEST(JsonRecords, ObjectsOnlyRecordsRefuseThePositionalForm) {
  expect_record_cases<grant>({
      {R"({"token":"t"})", ""},
      {R"({"token":"t","owner":{"display":"Ada"},"extra":["kept","out"]})", ""},
      {R"({"token":"t","owner":null})", ""},
      {R"(["t"])", "invalid type: sequence, expected struct Grant"},
      {R"([])", "invalid type: sequence, expected struct Grant"},
      {R"(["t",{"display":"Ada"}])", "invalid type: sequence, expected struct Grant"},
      {R"({"token":"t","owner":["Ada"]})", "invalid type: sequence, expected struct Account"},
      {R"({"token":"t","owner":[]})", "invalid type: sequence, expected struct Account"},
  });
  // The positional form of a record without the option is untouched (see above), also when it
  // holds an objects-only record.
  EXPECT_EQ(read<std::vector<grant>>(R"([{"token":"a"},{"token":"b"}])").value().size(), 2u);
}

// A key that differs only in case counts as unknown, so "Token" is reported as an unknown field
// and not as a missing token.
TEST(JsonRecords, KnownMembersOnlyRecordsRefuseAnyOtherKeyWhenMet) {
  expect_record_cases<token_answer>({
      {R"({"token":"t"})", ""},
      {R"({"scope":null,"token":"t"})", ""},
      {R"({"token":"t","extra":1})", "unknown field `extra`, expected `token` or `scope`"},
      // Met before the missing field is noticed, and before a later member is judged.
      {R"({"extra":null})", "unknown field `extra`, expected `token` or `scope`"},
      {R"({"Token":"t"})", "unknown field `Token`, expected `token` or `scope`"},
  });
  // Only the record that asks for it: its holder still skips what it does not know.
  expect_record_cases<token_envelope>({
      {R"({"answer":{"token":"t"},"note":[1,2]})", ""},
      {R"({"answer":{"token":"t","note":1}})", "unknown field `note`, expected `token` or `scope`"},
  });
}

TEST(JsonRecords, OptionalValueTellsAbsentFromNull) {
  // Two absences in one text: code is there and null, text is not there at all, and the unknown
  // key affects neither.
  const auto parsed = read<report>(R"({"code":null,"other":1})").value();
  ASSERT_TRUE(parsed.code.has_value());
  EXPECT_TRUE(parsed.code->is_null());
  EXPECT_FALSE(parsed.text.has_value());
  EXPECT_EQ(read<report>(R"({"code":401})").value().code, boost::json::value(401));
  // The same distinction must survive on the value path, where the null comes from a parsed tree
  // and not from text.
  EXPECT_EQ(read_value<report>(boost::json::parse(R"({"text":null})")).value().text,
            boost::json::value(nullptr));
}

TEST(JsonRecords, CustomReaderPlugsIn) {
  EXPECT_EQ(read<celsius>("21.5").value().degrees, 21.5);
  const auto cold = read<celsius>("-300");
  ASSERT_FALSE(cold.has_value());
  EXPECT_EQ(cold.error().message,
            "invalid value: integer `-300`, expected a temperature above absolute zero");
  // The custom reader also serves as the element reader of a sequence. The 1 is accepted first, so
  // the error comes from the second element.
  const auto wrong = read<std::vector<celsius>>(R"([1, "warm"])");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message, "invalid type: string \"warm\", expected a temperature");
}

}  // namespace
}  // namespace quillora::json
