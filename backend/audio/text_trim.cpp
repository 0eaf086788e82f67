/*
 * Trims white space from both ends of UTF-8 text by moving two offsets inward and returning a view
 * into the caller's bytes, so nothing is copied and the result lives no longer than the input. The
 * front loop decodes forwards; the back loop first steps back to a possible character start, then
 * uses the same decoder.
 */
#include "backend/audio/text_trim.hpp"

#include <cstdint>

namespace quillora::audio {
namespace {

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the white-space character starting at `text[at]`, or 0.
std::size_t white_space_at(std::string_view text, std::size_t at) noexcept {
  const auto b0 = static_cast<unsigned char>(text[at]);
  if (b0 < 0x80) {
    return is_white_space(b0) ? 1 : 0;
  }
  std::size_t len = 0;
  char32_t c = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    c = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    c = b0 & 0x0F;
  } else {
    return 0;  // no white space lies beyond the three-byte range
  }
  // A lead byte promising more bytes than remain gives 0, which keeps the loop below inside the
  // text.
  if (at + len > text.size()) {
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[at + i]);
    if ((b & 0xC0) != 0x80) {
      return 0;
    }
    c = (c << 6) | (b & 0x3F);
  }
  return is_white_space(c) ? len : 0;
}

// Start of the UTF-8 character that ends just before `end`.
std::size_t char_start_before(std::string_view text, std::size_t end) noexcept {
  std::size_t at = end - 1;
  // Two steps back are enough because the longest white space takes three bytes: for E3 80 80 with
  // `end` 3, `at` goes 2, 1, 0.
  while (at > 0 && end - at < 3 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) {
    --at;
  }
  return at;
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = white_space_at(text, begin);
    if (n == 0) {
      break;
    }
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t at = char_start_before(text, end);
    // The length must match exactly: for 20 80 the space at 0 is one byte but the span is two, so
    // trimming stops. `at` can fall before `begin` when stray continuation bytes follow a trimmed
    // character.
    if (at < begin || white_space_at(text, at) != end - at) {
      break;
    }
    end = at;
  }
  return text.substr(begin, end - begin);
}

}  // namespace quillora::audio
