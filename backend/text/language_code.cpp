#include "backend/text/language_code.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include <unicode/casemap.h>
#include <unicode/utypes.h>

#include "backend/text/unicode.hpp"

namespace quillora::text {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 17> k_language_names{{
    {"english", "en"},
    {"korean", "ko"},
    {"japanese", "ja"},
    {"chinese", "zh"},
    {"spanish", "es"},
    {"french", "fr"},
    {"german", "de"},
    {"portuguese", "pt"},
    {"italian", "it"},
    {"russian", "ru"},
    {"arabic", "ar"},
    {"hindi", "hi"},
    {"thai", "th"},
    {"vietnamese", "vi"},
    {"indonesian", "id"},
    {"turkish", "tr"},
    {"dutch", "nl"},
}};

bool is_ascii(std::string_view text) noexcept {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return false;
    }
  }
  return true;
}

// Full lower-casing in the root locale ("" to ICU), so that no Turkish or Lithuanian rule
// applies whatever the process locale is. ASCII, the common case, needs no ICU call.
std::string lower_case(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    return out;
  }

  std::string valid = to_valid_utf8(text);
  // Lower-casing grows a UTF-8 text by at most half ("İ" and "Ⱥ", two bytes each, become three),
  // so the first call fits; ICU reports the exact size should it not.
  std::string out(valid.size() * 2 + 4, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t length = icu::CaseMap::utf8ToLower(
        "", 0, valid.data(), static_cast<std::int32_t>(valid.size()), out.data(),
        static_cast<std::int32_t>(out.size()), nullptr, status);
    if (U_SUCCESS(status)) {
      out.resize(static_cast<std::size_t>(length));
      return out;
    }
    if (status != U_BUFFER_OVERFLOW_ERROR) {
      break;
    }
    out.assign(static_cast<std::size_t>(length), '\0');
  }
  // ICU refuses only on broken invariants (out of memory, a length beyond int32); the text is
  // then kept as it came rather than failing a function that never fails.
  return valid;
}

}  // namespace

std::string normalize_language_code(std::string_view text) {
  std::string lowered = lower_case(trim_white_space(text));
  for (const auto& [name, code] : k_language_names) {
    if (lowered == name) {
      return std::string(code);
    }
  }
  const auto dash = lowered.find('-');
  if (dash != std::string::npos) {
    lowered.resize(dash);
  }
  return lowered;
}

}  // namespace quillora::text
