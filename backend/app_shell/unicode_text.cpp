/*
 * Decodes and encodes UTF-8 one code point at a time, working on raw bytes without locale or
 * stored state. Validation and trimming both go through `decode_at`, which reports malformed input
 * as U+FFFD with length 1 instead of failing. Since it consumes at least one byte, the forward
 * loops always end. `append_utf8` is the opposite direction and does not check its input.
 */
#include "backend/app_shell/unicode_text.hpp"

namespace quillora::app_shell::unicode {

namespace {

constexpr char32_t k_replacement = 0xfffd;

} // namespace

bool is_white_space(char32_t cp) noexcept
{
    switch (cp) {
    case 0x0009: case 0x000a: case 0x000b: case 0x000c: case 0x000d:
    case 0x0020: case 0x0085: case 0x00a0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
        return true;
    default:
        // U+2000..U+200A are eleven code points, which with the fourteen listed above make 25. The
        // zero-width space U+200B is outside the range.
        return cp >= 0x2000 && cp <= 0x200a;
    }
}

bool is_control(char32_t cp) noexcept
{
    return cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f);
}

decoded decode_at(std::string_view text, std::size_t i) noexcept
{
    // The cast matters where `char` is signed: a lead byte such as 0xE2 would otherwise be
    // negative and pass the ASCII test below.
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        return {b0, 1};
    }
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // Leads 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    // Stray continuation bytes and leads above 0xF4 reach the final branch.
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        length = 2, cp = b0 & 0x1f, min = 0x80;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        length = 3, cp = b0 & 0x0f, min = 0x800;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        length = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return {k_replacement, 1};
    }
    // Written as a subtraction, which cannot wrap because i < size. A sequence cut off by the end
    // of the text is malformed.
    if (text.size() - i < length) {
        return {k_replacement, 1};
    }
    for (std::size_t k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xc0) != 0x80) {
            return {k_replacement, 1};
        }
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC, the euro sign.
        cp = (cp << 6) | (b & 0x3f);
    }
    // The lead byte alone cannot rule these out: E0 80 80 gives 0, below 0x800; ED A0 80 gives the
    // surrogate 0xD800; F4 90 80 80 gives 0x110000.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
        return {k_replacement, 1};
    }
    return {cp, length};
}

bool is_valid_utf8(std::string_view text) noexcept
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto d = decode_at(text, i);
        // A genuine U+FFFD is three bytes; a one-byte U+FFFD marks a malformed sequence.
        if (d.code_point == k_replacement && d.length == 1) {
            return false;
        }
        i += d.length;
    }
    return true;
}

// `cp` has to be a Unicode scalar value for the output to be valid UTF-8; surrogates and values
// above U+10FFFF are not filtered here.
void append_utf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

// The result points into the caller's buffer and lives only as long as it. Text that is all white
// space gives an empty view.
std::string_view trim_white_space(std::string_view text) noexcept
{
    // Leading: decode forwards.
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto d = decode_at(text, begin);
        if (!is_white_space(d.code_point)) {
            break;
        }
        begin += d.length;
    }
    // Trailing: step back to the start of each character (continuation bytes are 10xxxxxx).
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) {
            --start;
        }
        const auto d = decode_at(text, start);
        // The length check stops at malformed tails: in "a" followed by a stray 0x80, the step
        // back lands on "a", whose length of 1 does not reach `end`.
        if (start + d.length != end || !is_white_space(d.code_point)) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

} // namespace quillora::app_shell::unicode
