/*
 * Builds an event of each alternative, reads it back through std::visit on its value member and
 * compares events for equality, then checks the text of the connection states. One visiting lambda
 * turns the events into short strings that carry a field of the content, so a wrong alternative
 * and a lost value both show.
 */
#include "backend/stt/stt_event.hpp"

#include <string>
#include <type_traits>
#include <variant>

#include <gtest/gtest.h>

namespace quillora::stt {
namespace {

// The construction and reading that the header documents, for each of the four variants.
TEST(SttEventTest, BuildsAndReadsEachVariant) {
  const SttEvent connection{SttEvent::Connection{SttConnectionState::failed}};
  SttResultPayload payload;
  payload.seqnum = 3;
  const SttEvent result{SttEvent::Result{payload}};
  SubtitleUpdate update;
  update.id = "stt-segment-1";
  const SttEvent subtitle{SttEvent::Subtitle{update}};
  const SttEvent error{SttEvent::Error{error::AppError::create(
      "single_use_key_disconnected", "stt", "The single-use STT connection ended", false,
      "Restart the session")}};

  const auto kind = [](const SttEvent& e) {
    return std::visit(
        [](const auto& v) -> std::string {
          using alternative = std::decay_t<decltype(v)>;
          // The type was decayed because v is a const reference; without that no is_same_v test
          // would match. The last branch takes what is left, so a further alternative without an
          // error member would stop this lambda from compiling.
          if constexpr (std::is_same_v<alternative, SttEvent::Connection>) {
            return std::string("connection ") + std::string(to_string(v.state));
          } else if constexpr (std::is_same_v<alternative, SttEvent::Result>) {
            return "result " + std::to_string(v.payload.seqnum);
          } else if constexpr (std::is_same_v<alternative, SttEvent::Subtitle>) {
            return "subtitle " + v.update.id;
          } else {
            return "error " + v.error.code;
          }
        },
        e.value);
  };
  EXPECT_EQ(kind(connection), "connection failed");
  EXPECT_EQ(kind(result), "result 3");
  EXPECT_EQ(kind(subtitle), "subtitle stt-segment-1");
  EXPECT_EQ(kind(error), "error single_use_key_disconnected");
  // Equality looks at the content as well as the alternative: the same state compares equal,
  // another state in the same alternative does not.
  EXPECT_EQ(connection, (SttEvent{SttEvent::Connection{SttConnectionState::failed}}));
  EXPECT_NE(connection, (SttEvent{SttEvent::Connection{SttConnectionState::connected}}));
  EXPECT_NE(result, connection);
}

TEST(SttConnectionStateTest, NamesAreThePagesStrings) {
  EXPECT_EQ(to_string(SttConnectionState::disconnected), "disconnected");
  EXPECT_EQ(to_string(SttConnectionState::connecting), "connecting");
  EXPECT_EQ(to_string(SttConnectionState::connected), "connected");
  EXPECT_EQ(to_string(SttConnectionState::failed), "failed");
}

}  // namespace
}  // namespace quillora::stt
