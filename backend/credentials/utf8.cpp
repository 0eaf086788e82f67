/*
 * Converts between UTF-8 and UTF-16 by way of code points and refuses malformed input instead of
 * repairing it. Validation and the conversion to UTF-16 share one decoder, so they accept exactly
 * the same texts; the way back joins surrogate pairs and encodes the result. The first fault
 * discards whatever was converted so far. Empty input is valid and converts to an empty string.
 */
#include <cstdint>

#include "backend/credentials/utf8.hpp"

namespace quillora::credentials::utf8 {

namespace {

// Decodes the code point at `text[i]` and advances `i`; absent on a malformed sequence.
std::optional<char32_t> decode_one(std::string_view text, std::size_t& i) noexcept
{
    // The caller guarantees `i < text.size()`. Without the cast, a signed char would make bytes
    // from 0x80 up negative, and they would pass for ASCII below.
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // Lead bytes 0xc0 and 0xc1 could only begin overlong forms, 0x80 to 0xbf are continuation
    // bytes, and anything from 0xf5 up would exceed U+10FFFF.
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        length = 2, cp = b0 & 0x1f, min = 0x80;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        length = 3, cp = b0 & 0x0f, min = 0x800;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        length = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    // A text cut off inside a sequence, such as E2 82, stops here, before the loop could read past
    // the end.
    if (text.size() - i < length) {
        return std::nullopt;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xc0) != 0x80) {
            return std::nullopt;
        }
        // For E2 82 AC, `cp` goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3f);
    }
    // The lead byte alone does not rule these out: E0 80 80 gives 0, below its minimum of 0x800;
    // ED A0 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
        return std::nullopt;
    }
    i += length;
    return cp;
}

// Does no checking of its own: `cp` must be at most 0x10FFFF and not a surrogate, which from_utf16
// ensures before calling.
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

} // namespace

bool is_valid(std::string_view text) noexcept
{
    std::size_t i = 0;
    while (i < text.size()) {
        if (!decode_one(text, i)) {
            return false;
        }
    }
    return true;
}

std::optional<std::u16string> to_utf16(std::string_view text)
{
    std::u16string out;
    // UTF-16 never needs more units than UTF-8 needs bytes, so this is enough for the whole
    // result.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto cp = decode_one(text, i);
        if (!cp) {
            return std::nullopt;
        }
        if (*cp < 0x10000) {
            out.push_back(static_cast<char16_t>(*cp));
        } else {
            const char32_t v = *cp - 0x10000;
            out.push_back(static_cast<char16_t>(0xd800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xdc00 + (v & 0x3ff)));
        }
    }
    return out;
}

std::optional<std::string> from_utf16(std::u16string_view text)
{
    std::string out;
    // Only a lower bound, since one unit can take up to three bytes.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u >= 0xd800 && u <= 0xdbff) {
            if (i + 1 >= text.size() || text[i + 1] < 0xdc00 || text[i + 1] > 0xdfff) {
                return std::nullopt;
            }
            const char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xd800) << 10) +
                                (static_cast<char32_t>(text[i + 1]) - 0xdc00);
            append_utf8(out, cp);
            // The low surrogate was used up with the high one; visited again, it would be refused
            // as unpaired.
            ++i;
        } else if (u >= 0xdc00 && u <= 0xdfff) {
            return std::nullopt;
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

} // namespace quillora::credentials::utf8
