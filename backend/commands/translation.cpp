/*
 * Answers a demo translation request from a fixed phrase table and turns the finished result into
 * JSON. The two-argument mock_translate does the work with a time given by its caller, so equal
 * inputs give equal results; the one-argument form only supplies the system clock. The JSON step
 * reads a completed result and shares no state with the lookup.
 */
#include "backend/commands/translation.hpp"

#include <array>
#include <cmath>
#include <string_view>

#include <boost/json/object.hpp>

#include "backend/text/language_code.hpp"

namespace quillora::commands {

namespace {

struct demo_phrase {
  std::string_view english;
  std::string_view korean;
};

constexpr std::array<demo_phrase, 7> k_demo_phrases{{
    {"Any questions so far?", "지금까지 질문이 있으신가요?"},
    {"Thank you for joining today.", "오늘 참여해 주셔서 감사합니다."},
    {"Hello, welcome to the meeting.", "안녕하세요, 회의에 오신 것을 환영합니다."},
    {"Our revenue grew by 15% this quarter.", "이번 분기 매출이 15% 성장했습니다."},
    {"Let me share the screen with everyone.", "화면을 모두와 공유하겠습니다."},
    {"Today we will discuss the quarterly results.", "오늘은 분기별 결과에 대해 논의하겠습니다."},
    {"The next steps are outlined in the document.", "다음 단계는 문서에 정리되어 있습니다."},
}};

constexpr std::string_view k_demo_target = "ko";
constexpr std::string_view k_mock_provider = "mock";
constexpr double k_mock_confidence = 1.0;

std::int64_t epoch_millis(std::chrono::system_clock::time_point now) {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // A time 5 ms before the epoch counts as -5 and is reported as 0, so the timestamp is never
  // negative.
  if (millis < 0)
    return 0;
  return static_cast<std::int64_t>(millis);
}

}  // namespace

boost::json::value to_json_value(const TranslationResult& result) {
  boost::json::object obj;
  obj.reserve(7);
  obj.emplace("originalText", result.original_text);
  obj.emplace("translatedText", result.translated_text);
  obj.emplace("sourceLang", result.source_lang);
  obj.emplace("targetLang", result.target_lang);
  obj.emplace("provider", result.provider);
  // JSON has no NaN or infinity, so such a value is written as null and the key stays present.
  if (result.confidence && std::isfinite(*result.confidence))
    obj.emplace("confidence", *result.confidence);
  else
    obj.emplace("confidence", nullptr);
  obj.emplace("timestamp", result.timestamp);
  return obj;
}

TranslationResult mock_translate(const TranslationRequest& request,
                                 std::chrono::system_clock::time_point now) {
  TranslationResult result;
  result.source_lang = text::normalize_language_code(request.source_lang);
  result.target_lang = text::normalize_language_code(request.target_lang);
  const demo_phrase* phrase = nullptr;
  // The comparison uses the normalised code, not the spelling in the request.
  if (result.target_lang == k_demo_target) {
    for (const demo_phrase& candidate : k_demo_phrases) {
      // The English sentences are all different, so at most one matches and going on after a hit
      // cannot replace it.
      if (request.text == candidate.english)
        phrase = &candidate;
    }
  }
  // With a normalised target of "fr", the text "Hi" becomes "[fr] Hi", and an empty text becomes
  // "[fr] ".
  if (phrase)
    result.translated_text = phrase->korean;
  else
    result.translated_text.append("[").append(result.target_lang).append("] ").append(request.text);
  result.original_text = request.text;
  result.provider = k_mock_provider;
  result.confidence = k_mock_confidence;
  result.timestamp = epoch_millis(now);
  return result;
}

TranslationResult mock_translate(const TranslationRequest& request) {
  return mock_translate(request, std::chrono::system_clock::now());
}

}  // namespace quillora::commands
