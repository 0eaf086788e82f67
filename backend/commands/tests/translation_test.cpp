/*
 * Checks mock_translate on its own, with no shell or dispatcher. The time is passed in as an
 * argument, so the whole result, timestamp included, can be compared for equality. A table pairs
 * requests with results, and a second test covers the timestamp at its limits.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/commands/translation.hpp"

namespace quillora::commands::testing_support {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// The last three digits are not zero, so a timestamp cut to whole seconds would not match.
const system_clock::time_point k_now{milliseconds{1765878000123}};

TEST(MockTranslateTest, DemoPhrasesAndTheTaggedFallback) {
  // The first three fields are the request; the last three are the expected translation and the
  // language codes as they come back.
  struct translate_case {
    const char* text;
    const char* source;
    const char* target;
    const char* translated;
    const char* source_code;
    const char* target_code;
  };
  // A phrase is replaced only when the text matches a row exactly and the target normalises to
  // "ko", as " KO ", "ko-KR" and "korean" do. Otherwise the text follows "[target] " unchanged: a
  // text with a leading space gives two spaces after the bracket, and an empty target gives "[]
  // x".
  const std::vector<translate_case> cases{
      {"Any questions so far?", "en", "ko", "지금까지 질문이 있으신가요?", "en", "ko"},
      // The target is normalised before the choice.
      {"Any questions so far?", "en", " KO ", "지금까지 질문이 있으신가요?", "en", "ko"},
      {"Any questions so far?", "en", "ko-KR", "지금까지 질문이 있으신가요?", "en", "ko"},
      {"Any questions so far?", "en", "korean", "지금까지 질문이 있으신가요?", "en", "ko"},
      // The source decides nothing and comes back normalised.
      {"Any questions so far?", "fr", "ko", "지금까지 질문이 있으신가요?", "fr", "ko"},
      {"Any questions so far?", " English ", "ko", "지금까지 질문이 있으신가요?", "en", "ko"},
      // Every row of the table, byte for byte.
      {"Thank you for joining today.", "en", "ko", "오늘 참여해 주셔서 감사합니다.", "en", "ko"},
      {"Hello, welcome to the meeting.", "en", "ko", "안녕하세요, 회의에 오신 것을 환영합니다.",
       "en", "ko"},
      {"Our revenue grew by 15% this quarter.", "en", "ko", "이번 분기 매출이 15% 성장했습니다.",
       "en", "ko"},
      {"Let me share the screen with everyone.", "en", "ko", "화면을 모두와 공유하겠습니다.", "en",
       "ko"},
      {"Today we will discuss the quarterly results.", "en", "ko",
       "오늘은 분기별 결과에 대해 논의하겠습니다.", "en", "ko"},
      {"The next steps are outlined in the document.", "en", "ko",
       "다음 단계는 문서에 정리되어 있습니다.", "en", "ko"},
      // Another target, or a text that is not exactly a row, is tagged with the target.
      {"Any questions so far?", "en", "ja", "[ja] Any questions so far?", "en", "ja"},
      {"Any questions so far?", "en", "JA", "[ja] Any questions so far?", "en", "ja"},
      {"any questions so far?", "en", "ko", "[ko] any questions so far?", "en", "ko"},
      {"Any questions so far", "en", "ko", "[ko] Any questions so far", "en", "ko"},
      {"Any questions so far? ", "en", "ko", "[ko] Any questions so far? ", "en", "ko"},
      {" Any questions so far?", "en", "ko", "[ko]  Any questions so far?", "en", "ko"},
      {"", "en", "ko", "[ko] ", "en", "ko"},
      {"x", "en", "", "[] x", "en", ""},
      {"지금까지 질문이 있으신가요?", "ko", "en", "[en] 지금까지 질문이 있으신가요?", "ko", "en"},
  };
  for (const translate_case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " -> " + c.target);
    // Each row asks for another provider, yet the result must name "mock" with confidence 1.0.
    const TranslationResult got = mock_translate({c.text, c.source, c.target, "deepl"}, k_now);
    EXPECT_EQ(got, (TranslationResult{c.text, c.translated, c.source_code, c.target_code, "mock",
                                      1.0, 1765878000123}));
  }
}

// One millisecond before the epoch gives 0 instead of -1, the same as the epoch itself. The last
// check leaves the time out, so the wall clock is used; it accepts any reading later than 365 days
// before k_now, that is above 1734342000123.
TEST(MockTranslateTest, TimestampBeforeTheEpochIsZero) {
  const TranslationRequest request{"a", "en", "ko", std::nullopt};
  EXPECT_EQ(mock_translate(request, system_clock::time_point{milliseconds{-1}}).timestamp, 0);
  EXPECT_EQ(mock_translate(request, system_clock::time_point{}).timestamp, 0);
  EXPECT_EQ(mock_translate(request, k_now).timestamp, 1765878000123);
  // The wall clock reads after the epoch.
  EXPECT_GT(mock_translate(request).timestamp, 1765878000123 - 86'400'000LL * 365);
}

}  // namespace
}  // namespace quillora::commands::testing_support
