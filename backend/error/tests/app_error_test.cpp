#include "backend/error/app_error.hpp"

#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <boost/system/result.hpp>

#include "backend/json/writer.hpp"

namespace quillora::error {
namespace {

// Errors of the shapes the pages meet: a fixed message with and without a suggested action.
AppError session_stop_timeout() {
  return AppError::create("session_stop_timeout", "session",
                          "Session cleanup exceeded three seconds", true,
                          "Restart the application if audio remains active");
}
AppError stt_not_ready() {
  return AppError::create("stt_not_ready", "stt", "STT connection did not become ready", true);
}
AppError invalid_endpoint_delay() {
  return AppError::create("invalid_endpoint_delay", "session",
                          "Endpoint delay must be between 500 and 3000 ms", true,
                          "Choose a supported delay");
}
AppError stt_lifecycle_failed() {
  return AppError::create("stt_lifecycle_failed", "stt", "The STT lifecycle operation failed",
                          false, "Restart the session");
}

TEST(AppError, ConstructorsFillTheFiveFields) {
  const auto fixed =
      AppError::create("stt_not_ready", "stt", "STT connection did not become ready", true);
  EXPECT_EQ(fixed, (AppError{"stt_not_ready", "stt", "STT connection did not become ready", true,
                             std::nullopt}));

  std::string built = "Temporary key request returned HTTP 403";
  const auto runtime = AppError::with_message("temp_key_request_failed", "stt", std::move(built),
                                              true, "Start a new STT session");
  EXPECT_EQ(runtime.message, "Temporary key request returned HTTP 403");
  EXPECT_EQ(runtime.suggested_action, "Start a new STT session");

  const std::string service_code = "poll_expired";
  const auto lifted =
      AppError::from_service(service_code, "auth", "The sign-in request expired", false);
  EXPECT_EQ(lifted.code, "poll_expired");
  EXPECT_EQ(lifted.source, "auth");
  EXPECT_FALSE(lifted.recoverable);
  EXPECT_EQ(lifted.suggested_action, std::nullopt);
}

TEST(AppError, TextFormIsTheMessageAlone) {
  const auto e = session_stop_timeout();
  EXPECT_EQ(to_string(e), "Session cleanup exceeded three seconds");
  std::ostringstream out;
  out << e;
  EXPECT_EQ(out.str(), "Session cleanup exceeded three seconds");
}

TEST(AppError, DebugFormListsFieldsInDeclarationOrder) {
  EXPECT_EQ(
      debug_string(session_stop_timeout()),
      R"(AppError { code: "session_stop_timeout", source: "session", message: "Session cleanup exceeded three seconds", recoverable: true, suggested_action: Some("Restart the application if audio remains active") })");
  EXPECT_EQ(
      debug_string(AppError::create("x", "stt", "say \"hi\"\n", false)),
      R"(AppError { code: "x", source: "stt", message: "say \"hi\"\n", recoverable: false, suggested_action: None })");
}

TEST(AppError, EventJsonKeepsFieldOrder) {
  EXPECT_EQ(
      to_event_json(session_stop_timeout()),
      R"({"code":"session_stop_timeout","source":"session","message":"Session cleanup exceeded three seconds",)"
      R"("recoverable":true,"suggestedAction":"Restart the application if audio remains active"})");
  EXPECT_EQ(
      to_event_json(stt_not_ready()),
      R"({"code":"stt_not_ready","source":"stt","message":"STT connection did not become ready",)"
      R"("recoverable":true,"suggestedAction":null})");
  // Raw UTF-8, escaped quotes and controls.
  EXPECT_EQ(to_event_json(AppError::create("c", "tts", "\xEC\x95\x88 \"q\"\t", false, "Go")),
            "{\"code\":\"c\",\"source\":\"tts\",\"message\":\"\xEC\x95\x88 "
            "\\\"q\\\"\\t\",\"recoverable\":false,"
            "\"suggestedAction\":\"Go\"}");
}

TEST(AppError, CommandErrorHasSortedKeys) {
  EXPECT_EQ(
      json::write(into_command_error(stt_not_ready())),
      R"({"code":"stt_not_ready","message":"STT connection did not become ready","recoverable":true,)"
      R"("source":"stt","suggestedAction":null})");
  EXPECT_EQ(
      json::write(into_command_error(invalid_endpoint_delay())),
      R"({"code":"invalid_endpoint_delay","message":"Endpoint delay must be between 500 and 3000 ms",)"
      R"("recoverable":true,"source":"session","suggestedAction":"Choose a supported delay"})");
}

TEST(AppError, WorksAsTheErrorOfAResult) {
  boost::system::result<int, AppError> failed = stt_lifecycle_failed();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, "stt_lifecycle_failed");
  EXPECT_THROW((void)failed.value(), std::runtime_error);
}

}  // namespace
}  // namespace quillora::error
