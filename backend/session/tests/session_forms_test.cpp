/*
 * Pins the JSON text of a session snapshot, the names of the session phases and three ready-made
 * session errors. The tests call the free functions directly and share no state, so they can run
 * in any order. Key order, spelling and wording are compared literally, which means a change to
 * one of those texts has to be made here as well.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/entitlement/entitlement_source.hpp"
#include "backend/session/session_errors.hpp"
#include "backend/session/session_snapshot.hpp"

namespace quillora::session::testing_support {
namespace {

using audio::InputKind;
using entitlement::EntitlementSource;
using entitlement::EntitlementSourceType;
using stt::SttConnectionState;

TEST(SessionFormsTest, SnapshotIsWrittenInItsKeyOrder) {
  EXPECT_EQ(to_json(SessionSnapshot{}),
            R"({"phase":"idle","langA":"en","langB":"ko","maxEndpointDelayMs":1500,)"
            R"("ttsEnabled":false,"activeInputs":[],"sttConnection":"disconnected"})");

  // The braces fill the members by position, source first, while the JSON starts with the phase.
  // The snapshot above has no source and its text has no "source" key at all, rather than a null.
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
  // The index is cast to the enum, so 0 must be idle and 4 error; reordering the phases breaks
  // this.
  for (std::size_t value = 0; value < names.size(); ++value)
    EXPECT_EQ(to_string(static_cast<SessionPhase>(value)), names[value]);
}

TEST(SessionFormsTest, SnapshotTextsStayRawUtf8AndControlsAreEscaped) {
  SessionSnapshot snapshot;
  snapshot.settings.lang_a = "한국어";
  // A real newline here; the raw string searched for below holds a backslash and an n.
  snapshot.settings.lang_b = "a\nb";
  const std::string json = to_json(snapshot);
  EXPECT_NE(json.find(R"("langA":"한국어")"), std::string::npos);
  EXPECT_NE(json.find(R"("langB":"a\nb")"), std::string::npos);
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
  // Unlike the two errors above, this one carries "lease" as its second argument.
  EXPECT_EQ(
      lease_terminal_during_start_error(),
      error::AppError::create("lease_terminal_during_start", "lease",
                              "The selected time source became unavailable while STT was starting.",
                              true, "Refresh time sources and retry"));
}

}  // namespace
}  // namespace quillora::session::testing_support
