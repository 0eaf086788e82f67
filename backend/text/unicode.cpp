/*
 * Checks, decodes, repairs and trims UTF-8 and converts it to and from UTF-16, keeping no state
 * between calls. A lead byte is classified into a sequence length and a range for its second byte;
 * utf8_sequence_length uses that to accept or refuse one whole sequence, and the readers of UTF-8
 * build on its answer. Where it answers 0, decoding and repair use ill_formed_length to step over
 * the bad bytes, while validation and to_utf16 give up.
 */
#include "backend/text/unicode.hpp"

namespace quillora::text {

namespace {

constexpr std::string_view k_replacement_utf8 = "\xEF\xBF\xBD";

bool in_range(unsigned char c, unsigned char lo, unsigned char hi) noexcept {
  return c >= lo && c <= hi;
}

// Ranges of the second byte for each lead byte (Unicode table 3-7); later bytes are 80..BF.
struct lead_info {
  std::size_t length;
  unsigned char second_lo;
  unsigned char second_hi;
};

// The narrowed second-byte ranges carry the strictness: A0 after E0 and 90 after F0 as lower
// bounds refuse overlong forms, 9F after ED refuses surrogates, and 8F after F4 ends at U+10FFFF.
// Length 0 marks a byte that cannot start a sequence: 80..C1 and F5..FF.
lead_info classify(unsigned char lead) noexcept {
  if (lead < 0x80)
    return {1, 0, 0};
  if (in_range(lead, 0xC2, 0xDF))
    return {2, 0x80, 0xBF};
  if (lead == 0xE0)
    return {3, 0xA0, 0xBF};
  if (in_range(lead, 0xE1, 0xEC) || in_range(lead, 0xEE, 0xEF))
    return {3, 0x80, 0xBF};
  if (lead == 0xED)
    return {3, 0x80, 0x9F};
  if (lead == 0xF0)
    return {4, 0x90, 0xBF};
  if (in_range(lead, 0xF1, 0xF3))
    return {4, 0x80, 0xBF};
  if (lead == 0xF4)
    return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Number of leading bytes at `pos` that are a valid start of a sequence (at least 1): the
// "maximal subpart" that one U+FFFD replaces.
std::size_t ill_formed_length(std::string_view text, std::size_t pos) noexcept {
  const lead_info info = classify(static_cast<unsigned char>(text[pos]));
  std::size_t n = 1;
  if (info.length == 0)
    return n;
  // For E2 82 41 the loop takes 82 and stops at 41, giving 2, so 41 is still read as a character
  // of its own. For ED A0 80 the second byte is already out of range and the result is 1.
  while (n < info.length && pos + n < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos + n]);
    const bool ok = n == 1 ? in_range(c, info.second_lo, info.second_hi) : in_range(c, 0x80, 0xBF);
    if (!ok)
      break;
    ++n;
  }
  return n;
}

}  // namespace

bool is_white_space(char32_t cp) noexcept {
  switch (cp) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool is_control(char32_t cp) noexcept {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) noexcept {
  if (pos >= text.size())
    return 0;
  const lead_info info = classify(static_cast<unsigned char>(text[pos]));
  // A sequence cut short by the end of the text is refused here, which also keeps the reads in the
  // loop below in bounds.
  if (info.length == 0 || pos + info.length > text.size())
    return 0;
  for (std::size_t i = 1; i < info.length; ++i) {
    const auto c = static_cast<unsigned char>(text[pos + i]);
    const bool ok = i == 1 ? in_range(c, info.second_lo, info.second_hi) : in_range(c, 0x80, 0xBF);
    if (!ok)
      return 0;
  }
  return info.length;
}

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t n = utf8_sequence_length(text, pos);
    if (n == 0)
      return false;
    pos += n;
  }
  return true;
}

decoded decode_at(std::string_view text, std::size_t pos) noexcept {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    return {b0, 1};
  }
  const std::size_t n = utf8_sequence_length(text, pos);
  if (n == 0) {
    return {k_replacement_character, ill_formed_length(text, pos)};
  }
  // The lead byte gives its low 5, 4 or 3 bits and each later byte six more: E2 82 AC goes from 2
  // to 0x82 to 0x20AC.
  char32_t cp = n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3F);
  }
  return {cp, n};
}

// The value is not checked: a surrogate would be written as three bytes that the readers here
// refuse, so callers pass only scalar values, as from_utf16 does.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void append_valid_utf8(std::string& out, std::string_view text) {
  std::size_t pos = 0;
  std::size_t run_start = 0;  // start of the pending run of valid bytes
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t n = utf8_sequence_length(text, pos);
    if (n != 0) {
      pos += n;
      continue;
    }
    // Valid bytes are copied a run at a time, and the run before the bad bytes must go out ahead
    // of their replacement to keep the order.
    out.append(text.substr(run_start, pos - run_start));
    out.append(k_replacement_utf8);
    pos += ill_formed_length(text, pos);
    run_start = pos;
  }
  // The last run: the whole text when nothing was malformed, empty when the text ended in
  // malformed bytes.
  out.append(text.substr(run_start));
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_valid_utf8(out, text);
  return out;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = utf8_sequence_length(text, begin);
    if (n == 0 || !is_white_space(decode_at(text, begin).code_point)) {
      break;
    }
    begin += n;
  }
  // Trailing: step back to the start of each character (continuation bytes are 10xxxxxx).
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    // A character has at most four bytes, so the step back covers three at most and never enters
    // what the first loop trimmed.
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    // The sequence must end exactly at `end`. With a space followed by a stray 80, `start` lands
    // on the space, whose length 1 differs from 2, so both bytes stay.
    if (utf8_sequence_length(text, start) != end - start ||
        !is_white_space(decode_at(text, start).code_point)) {
      break;
    }
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::u16string> to_utf16(std::string_view text) {
  std::u16string out;
  // Enough for any input: one to three bytes become one unit, and four bytes become two.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Malformed input is caught before decoding, because decode_at would return U+FFFD, which the
    // text may also hold legitimately.
    if (static_cast<unsigned char>(text[pos]) >= 0x80 && utf8_sequence_length(text, pos) == 0) {
      return std::nullopt;
    }
    const auto d = decode_at(text, pos);
    pos += d.length;
    if (d.code_point < 0x10000) {
      out.push_back(static_cast<char16_t>(d.code_point));
    } else {
      // U+1F600 leaves 0xF600, whose upper ten bits give D83D and lower ten DE00.
      const char32_t v = d.code_point - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    }
  }
  return out;
}

std::optional<std::string> from_utf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
        return std::nullopt;
      }
      const char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                          (static_cast<char32_t>(text[i + 1]) - 0xDC00);
      append_utf8(out, cp);
      // The low half is already used; visited again, it would count as unpaired.
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace quillora::text
