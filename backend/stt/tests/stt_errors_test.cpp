#include "backend/stt/stt_errors.hpp"

#include <gtest/gtest.h>

namespace quillora::stt {
namespace {

// Texts of transport and provider errors may quote the key they were given; the factories that
// take them must never let it through.
TEST(SttErrorsTest, TransportAndProviderTextsAreRedacted) {
  const std::string leaked = "refused temp:abc123 with Authorization: Bearer temp:abc123";
  for (const auto& raised :
       {stt_connect_failed(leaked), stt_config_send_failed(leaked), stt_command_failed(leaked),
        stt_read_failed(leaked), stt_write_failed(leaked), soniox_provider_error("401", leaked)}) {
    SCOPED_TRACE(raised.code);
    EXPECT_EQ(raised.message.find("abc123"), std::string::npos) << raised.message;
    EXPECT_NE(raised.message.find("[REDACTED]"), std::string::npos);
    EXPECT_EQ(raised.source, "stt");
    EXPECT_TRUE(raised.recoverable);
  }
}

// The reader's message quotes what it saw, and a provider's message may quote the key in any
// form: neither reaches the page with the key.
TEST(SttErrorsTest, ReaderAndProviderTextsAreRedacted) {
  const std::string quoted_key = R"(invalid type: string "temp:Ab/c+d=", expected a sequence)";
  EXPECT_EQ(
      soniox_invalid_result(quoted_key).message,
      R"(Invalid Soniox result: invalid type: string "temp:[REDACTED]", expected a sequence)");
  EXPECT_EQ(soniox_invalid_message("unknown variant `Bearer abc`").message,
            "Invalid Soniox response: unknown variant `Bearer [REDACTED]`");
  EXPECT_EQ(soniox_provider_error("401", std::string(R"(refused {"apiKey":"k-1"})")).message,
            R"(refused {"apiKey":"[REDACTED]"})");
  EXPECT_EQ(stt_connect_failed("wss://user:pw@stt.example.com/ws refused").message,
            "wss://[REDACTED]@stt.example.com/ws refused");
}

TEST(SttErrorsTest, BuiltMessagesAndCodes) {
  EXPECT_EQ(soniox_provider_error("503", std::nullopt),
            error::AppError::create("soniox_503", "stt", "Soniox realtime request failed", true,
                                    "Reconnect with a fresh temporary key"));
  EXPECT_EQ(temp_key_request_status(502).message, "Temporary key request returned HTTP 502");
  EXPECT_EQ(temp_key_request_status(502).code, "temp_key_request_failed");
  EXPECT_EQ(soniox_invalid_result("expected object at 1:1").message,
            "Invalid Soniox result: expected object at 1:1");
}

}  // namespace
}  // namespace quillora::stt
