/*
 * Pins the exact reply that a command's outcome turns into, comparing status and body as whole
 * strings, so a renamed key, a changed key order or another number format fails here. Results pass
 * through to_json_value and then reply_from or reply_ok, while failures go straight to the reply
 * functions. Application errors become JSON objects, whereas argument errors and plain texts
 * become quoted JSON strings. Each test builds its own input, so they share no state.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "backend/commands/arguments.hpp"
#include "backend/commands/replies.hpp"
#include "backend/commands/translation.hpp"

namespace quillora::commands::testing_support {
namespace {

using error::AppError;

TEST(CommandRepliesTest, ResultsAndErrorsBecomeOneReply) {
  // The timestamp needs more than 32 bits and must keep every digit, and a confidence of 1.0 must
  // be written as 1.0, not as 1.
  TranslationResult result{"a", "[ja] a", "en", "ja", "mock", 1.0, 1700000000123};
  EXPECT_EQ(reply_from(to_json_value(result)),
            (command_reply{reply_status::ok,
                           R"({"originalText":"a","translatedText":"[ja] a","sourceLang":"en",)"
                           R"("targetLang":"ja","provider":"mock","confidence":1.0,)"
                           R"("timestamp":1700000000123})"}));

  // Success without a value still has a body: the JSON text null, not an empty string.
  EXPECT_EQ(reply_from(boost::system::result<void, AppError>{}),
            (command_reply{reply_status::ok, "null"}));

  // A failed command's error object has its keys sorted; the same for either outcome type.
  const AppError failure =
      AppError::create("overlay_window_missing", "overlay", "Overlay window is unavailable", true,
                       "Restart the application");
  const command_reply expected{
      reply_status::error,
      R"({"code":"overlay_window_missing","message":"Overlay window is unavailable",)"
      R"("recoverable":true,"source":"overlay","suggestedAction":"Restart the application"})"};
  EXPECT_EQ(reply_from(boost::system::result<void, AppError>{failure}), expected);
  EXPECT_EQ(reply_from(boost::system::result<boost::json::value, AppError>{failure}), expected);
  // An error created without a suggested action keeps the key and writes null for it.
  EXPECT_EQ(reply_app_error(AppError::create("c", "usage", "m", false)).body,
            R"({"code":"c","message":"m","recoverable":false,"source":"usage",)"
            R"("suggestedAction":null})");
}

TEST(CommandRepliesTest, ArgumentFailuresAreJsonStrings) {
  const invoke_request request{
      "set_tts_route", json_payload{R"({"route":"Mute"})"}, "controls", {}};
  // "Mute" differs from the accepted `mute` only in its capital, so this read fails only while
  // route names match by exact case.
  const auto read = command_arg_tts_route(command_item{request.command, "route", request});
  ASSERT_FALSE(read);
  EXPECT_EQ(reply_argument_error(read.error()),
            (command_reply{reply_status::error,
                           "\"invalid args `route` for command `set_tts_route`: unknown variant "
                           "`Mute`, expected one of `mute`, `speaker`, `earphone`\""}));
  // Quotes and controls of a quoted value are escaped, UTF-8 stays raw.
  EXPECT_EQ(reply_error_text("string \"한\"\n").body, "\"string \\\"한\\\"\\n\"");
  EXPECT_EQ(reply_argument_error(state_not_managed("tts_stop")).body,
            "\"state not managed for field `state` on command `tts_stop`. You must call "
            "`.manage()` before using this command\"");
}

TEST(CommandRepliesTest, ConfidenceWithoutAFiniteValueIsNull) {
  // JSON has no NaN or infinity, so both must end like a missing confidence: the key stays and its
  // value is null.
  for (const std::optional<double> confidence :
       {std::optional<double>{}, std::optional<double>{std::nan("")},
        std::optional<double>{std::numeric_limits<double>::infinity()}}) {
    // The negative timestamp must keep its sign in the reply.
    TranslationResult result{"a", "b", "en", "ko", "mock", confidence, -5};
    EXPECT_EQ(reply_ok(to_json_value(result)).body,
              R"({"originalText":"a","translatedText":"b","sourceLang":"en","targetLang":"ko",)"
              R"("provider":"mock","confidence":null,"timestamp":-5})");
  }
}

}  // namespace
}  // namespace quillora::commands::testing_support
