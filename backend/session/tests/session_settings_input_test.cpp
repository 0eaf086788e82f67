/*
 * Checks the two stages that turn session settings from JSON into usable values. Reading accepts
 * an object or a four-element array and yields optional fields, or an error with an exact message.
 * Validation then fills in defaults, normalises the languages and enforces the delay bounds. The
 * tests are tables of cases run in a loop, with a trace naming the row that failed.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "backend/session/session_errors.hpp"
#include "backend/session/session_settings_input.hpp"

namespace quillora::session::testing_support {
namespace {

// A JSON text and the fields it must yield; a field left out or given as null is expected as
// nullopt, not as a default.
struct read_case {
  const char* json;
  SessionSettingsInput expected;
};

// Object keys may come in any order and unknown ones are skipped, while array elements are taken
// by position. The delay 4294967295 is read without complaint, because the reader checks only that
// it fits a u32.
TEST(SessionSettingsInputTest, ReadsObjectAndArrayForms) {
  const std::vector<read_case> cases{
      {R"({})", {}},
      {R"({"langA":null,"langB":null,"maxEndpointDelayMs":null,"ttsEnabled":null})", {}},
      {R"({"ttsEnabled":true,"langB":"ja","maxEndpointDelayMs":500,"langA":"en"})",
       {"en", "ja", 500, true}},
      {R"({"langA":"de","other":[1,{"x":2}],"maxEndpointDelayMs":4294967295})",
       {"de", std::nullopt, 4294967295u, std::nullopt}},
      {R"(["fr",null,3000,false])", {"fr", std::nullopt, 3000, false}},
      {R"([null,null,null,null])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto read = read_session_settings_input(c.json);
    // Stops the test before the dereference below, which needs a value.
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, c.expected);
  }
}

struct refusal_case {
  const char* json;
  const char* message;
};

// The kind of number decides the wording: -1 and 4294967296 are integers outside u32, so "invalid
// value", while 1500.0 is an "invalid type" although it is whole.
TEST(SessionSettingsInputTest, RefusesWithTheReadersMessages) {
  const std::vector<refusal_case> cases{
      {R"({"langA":"en","langA":"ko"})", "duplicate field `langA`"},
      {R"({"langA":5})", "invalid type: integer `5`, expected a string"},
      {R"({"ttsEnabled":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"maxEndpointDelayMs":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"maxEndpointDelayMs":24.5})", "invalid type: floating point `24.5`, expected u32"},
      {R"({"maxEndpointDelayMs":1500.0})", "invalid type: floating point `1500.0`, expected u32"},
      {R"({"maxEndpointDelayMs":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"(["en","ko",1500])",
       "invalid length 3, expected struct SessionSettingsInput with 4 elements"},
      {R"(["en","ko",1500,true,1])", "invalid length 5, expected fewer elements in array"},
      {R"("en")", "invalid type: string \"en\", expected struct SessionSettingsInput"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto read = read_session_settings_input(c.json);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, c.message);
  }
  // The same wording for an already parsed value, without a position.
  const auto from_value =
      read_session_settings_input_from_value(boost::json::parse(R"({"langB":true})"));
  ASSERT_FALSE(from_value.has_value());
  EXPECT_EQ(from_value.error().message, "invalid type: boolean `true`, expected a string");
}

struct validate_case {
  const char* name;
  SessionSettingsInput input;
  stt::SessionSettings expected;
};

// Defaults replace only absent fields, so an empty language stays empty. " Korean " becomes "ko"
// and "zh-Hant-TW" becomes "zh".
TEST(SessionSettingsInputTest, ValidationAppliesDefaultsBoundsAndNormalisation) {
  const std::vector<validate_case> accepted{
      {"all absent", {}, {"en", "ko", 1500, false}},
      {"lowest delay", {std::nullopt, std::nullopt, 500, std::nullopt}, {"en", "ko", 500, false}},
      {"highest delay", {std::nullopt, std::nullopt, 3000, true}, {"en", "ko", 3000, true}},
      {"names and tags", {" Korean ", "zh-Hant-TW", 1200, false}, {"ko", "zh", 1200, false}},
      {"empty and equal languages", {"", "", std::nullopt, std::nullopt}, {"", "", 1500, false}},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.name);
    const auto validated = validate_session_settings(c.input);
    ASSERT_TRUE(validated.has_value());
    EXPECT_EQ(*validated, c.expected);
  }
  // 499 and 3001 lie one step outside the bounds; 500 and 3000 are accepted above, so both ends
  // are inclusive.
  for (const std::uint32_t delay : {0u, 499u, 3001u, 4294967295u}) {
    SCOPED_TRACE(delay);
    const auto refused = validate_session_settings({"en", "ko", delay, false});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              error::AppError::create("invalid_endpoint_delay", "session",
                                      "Endpoint delay must be between 500 and 3000 ms", true,
                                      "Choose a supported delay"));
  }
}

}  // namespace
}  // namespace quillora::session::testing_support
