// Feeds arbitrary bytes to the readers of page input that live beside the page payloads (the
// subtitle preferences and the speech route) and to the payload writers. Besides crashes and
// sanitizer reports it checks that whatever a reader accepts is written back in a form the same
// reader reads as the same value, and that every written payload is one valid JSON value whose
// texts hold the input exactly when the input is valid UTF-8.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "backend/json/reader.hpp"
#include "backend/page_protocol/page_payloads.hpp"
#include "backend/stt/stt_event_json.hpp"
#include "backend/text/unicode.hpp"
#include "backend/tts/tts_status.hpp"

namespace {

using namespace quillora;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_page_payloads invariant broken: %s\n", what);
  std::abort();
}

boost::json::value parse_or_fail(const std::string& text, const char* what) {
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec);
  if (ec)
    fail(what);
  return value;
}

void check_preferences(std::string_view input) {
  auto read = json::read<page_protocol::SubtitlePreferences>(input);
  if (!read)
    return;
  const std::string written = page_protocol::to_json(*read);
  auto again = json::read<page_protocol::SubtitlePreferences>(written);
  if (!again || *again != *read)
    fail("subtitle preferences do not read back as written");
  const auto value = parse_or_fail(written, "subtitle preferences are not JSON");
  const auto& object = value.as_object();
  static constexpr std::string_view k_keys[] = {"layout", "fontSize", "visibleLines", "reset"};
  if (object.size() != 4)
    fail("subtitle preferences do not have four keys");
  std::size_t i = 0;
  for (const auto& member : object) {
    if (member.key() != k_keys[i++])
      fail("subtitle preferences keys out of order");
  }
}

void check_route(std::string_view input) {
  auto read = json::read<tts::TtsOutputRoute>(input);
  if (!read)
    return;
  const std::string written = "\"" + std::string(tts::to_string(*read)) + "\"";
  auto again = json::read<tts::TtsOutputRoute>(written);
  if (!again || *again != *read)
    fail("route does not read back as written");
}

// The input as every kind of text a payload carries: values, a cue, an object key.
void check_texts(std::string_view input) {
  const std::string text(input);
  const bool exact = text::is_valid_utf8(input);

  const stt::SubtitleUpdate update{text, text, text, "ko",
                                   "en", -1,   true, stt::TtsCue{text, "en", text}};
  const auto line = parse_or_fail(stt::to_json(update), "subtitle update is not JSON");
  if (exact &&
      (line.at("originalText").as_string() != text || line.at("tts").at("key").as_string() != text))
    fail("subtitle update text changed");

  const tts::TtsStatus status{true, false, 1, {{text, tts::TtsOutputRoute::mute}}};
  const auto state = parse_or_fail(tts::to_json(status), "tts status is not JSON");
  if (exact && !state.at("routeSettings").as_object().contains(text))
    fail("route key changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_preferences(input);
  check_route(input);
  check_texts(input);
  return 0;
}
