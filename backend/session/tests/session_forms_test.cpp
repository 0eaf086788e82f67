#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/session/entitlement_source.hpp"
#include "backend/session/session_errors.hpp"
#include "backend/session/session_snapshot.hpp"

namespace quillora::session::testing_support {
namespace {

using audio::InputKind;
using stt::SttConnectionState;

TEST(SessionFormsTest, SnapshotIsWrittenInItsKeyOrder) {
  EXPECT_EQ(to_json(SessionSnapshot{}),
            R"({"phase":"idle","langA":"en","langB":"ko","maxEndpointDelayMs":1500,)"
            R"("ttsEnabled":false,"activeInputs":[],"sttConnection":"disconnected"})");

  const SessionSnapshot running{EntitlementSource{EntitlementSourceType::wallet, "w-\"1\""},
                                {"ko", "ja", 3000, true},
                                {InputKind::microphone, InputKind::system},
                                SessionPhase::running,
                                SttConnectionState::connected};
  EXPECT_EQ(to_json(running),
            R"({"phase":"running","source":{"type":"wallet","id":"w-\"1\""},"langA":"ko",)"
            R"("langB":"ja","maxEndpointDelayMs":3000,"ttsEnabled":true,)"
            R"("activeInputs":["microphone","system"],"sttConnection":"connected"})");

  // The one-byte values and their names, in order.
  const std::vector<const char*> names{"idle", "starting", "running", "stopping", "error"};
  for (std::size_t value = 0; value < names.size(); ++value)
    EXPECT_EQ(to_string(static_cast<SessionPhase>(value)), names[value]);
}

TEST(SessionFormsTest, SnapshotTextsStayRawUtf8AndControlsAreEscaped) {
  SessionSnapshot snapshot;
  snapshot.settings.lang_a = "한국어";
  snapshot.settings.lang_b = "a\nb";
  const std::string json = to_json(snapshot);
  EXPECT_NE(json.find(R"("langA":"한국어")"), std::string::npos);
  EXPECT_NE(json.find(R"("langB":"a\nb")"), std::string::npos);
}

TEST(SessionFormsTest, EntitlementSourceRoundTrips) {
  for (const auto& source :
       {EntitlementSource{EntitlementSourceType::account, "authenticated-account"},
        EntitlementSource{EntitlementSourceType::wallet, "지갑"}}) {
    std::string json;
    append_entitlement_source(json, source);
    const auto read = read_entitlement_source(json);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, source);
  }
  const auto reordered = read_entitlement_source(R"({"id":"x","extra":1,"type":"wallet"})");
  ASSERT_TRUE(reordered.has_value());
  EXPECT_EQ(*reordered, (EntitlementSource{EntitlementSourceType::wallet, "x"}));
}

struct source_refusal {
  const char* json;
  const char* message;
};

TEST(SessionFormsTest, EntitlementSourceRefusals) {
  const std::vector<source_refusal> cases{
      {R"(null)", "invalid type: null, expected internally tagged enum EntitlementSource"},
      {R"("account")",
       "invalid type: string \"account\", expected internally tagged enum EntitlementSource"},
      {R"(["account","x"])",
       "invalid type: sequence, expected internally tagged enum EntitlementSource"},
      {R"({"id":"x"})", "missing field `type`"},
      {R"({"type":"account"})", "missing field `id`"},
      {R"({"type":"Account","id":"x"})",
       "unknown variant `Account`, expected `account` or `wallet`"},
      {R"({"type":1,"id":"x"})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"type":"account","type":"wallet","id":"x"})", "duplicate field `type`"},
      {R"({"type":"account","id":"x","id":"y"})", "duplicate field `id`"},
      {R"({"type":"wallet","id":5})", "invalid type: integer `5`, expected a string"},
      // The tag is judged first, wherever it stands.
      {R"({"id":5,"type":"bank"})", "unknown variant `bank`, expected `account` or `wallet`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto read = read_entitlement_source(c.json);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, c.message);
  }
}

TEST(SessionFormsTest, ErrorRowsCarryTheirFixedTexts) {
  EXPECT_EQ(session_source_already_active_error(),
            error::AppError::create("session_source_already_active", "session",
                                    "A different STT time source is already active.", true,
                                    "Stop the current STT session before changing time source"));
  EXPECT_EQ(session_stop_timeout_error(),
            error::AppError::create("session_stop_timeout", "session",
                                    "Session cleanup exceeded three seconds", true,
                                    "Restart the application if audio remains active"));
  EXPECT_EQ(
      lease_terminal_during_start_error(),
      error::AppError::create("lease_terminal_during_start", "lease",
                              "The selected time source became unavailable while STT was starting.",
                              true, "Refresh time sources and retry"));
}

}  // namespace
}  // namespace quillora::session::testing_support
