/*
 * Decides whether bytes are well-formed UTF-8 and rewrites text that is not. The lead byte selects
 * a sequence length and the range allowed for the second byte, and both the strict check and the
 * measuring of a broken sequence rely on that one answer. Validation and repair walk from one
 * sequence boundary to the next, stepping over ASCII directly. Repair copies valid stretches whole
 * and keeps no state between calls.
 */
#include "backend/json/utf8.hpp"

namespace quillora::json {

namespace {

constexpr std::string_view k_replacement = "\xEF\xBF\xBD";

bool in_range(unsigned char c, unsigned char lo, unsigned char hi) noexcept
{
    return c >= lo && c <= hi;
}

// Ranges of the second byte for each lead byte (Unicode table 3-7); later bytes are 80..BF.
struct lead_info {
    std::size_t length;
    unsigned char second_lo;
    unsigned char second_hi;
};

// Length 0 marks a byte that cannot start a sequence: 80..C1 and F5..FF. The narrowed second-byte
// ranges shut out overlong forms (E0, F0), surrogates (ED) and values past U+10FFFF (F4), so no
// code point has to be decoded and checked.
lead_info classify(unsigned char lead) noexcept
{
    if (lead < 0x80) return {1, 0, 0};
    if (in_range(lead, 0xC2, 0xDF)) return {2, 0x80, 0xBF};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};
    if (in_range(lead, 0xE1, 0xEC) || in_range(lead, 0xEE, 0xEF)) return {3, 0x80, 0xBF};
    if (lead == 0xED) return {3, 0x80, 0x9F};
    if (lead == 0xF0) return {4, 0x90, 0xBF};
    if (in_range(lead, 0xF1, 0xF3)) return {4, 0x80, 0xBF};
    if (lead == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// Number of leading bytes at `pos` that are a valid start of a sequence (at least 1): the
// "maximal subpart" that one U+FFFD replaces.
std::size_t ill_formed_length(std::string_view text, std::size_t pos) noexcept
{
    const lead_info info = classify(static_cast<unsigned char>(text[pos]));
    std::size_t n = 1;
    if (info.length == 0) return n;
    // F0 9F 98 at the end of the text counts up to 3 and gets one replacement; in ED A0 80 the A0
    // is out of range, so n stays 1.
    while (n < info.length && pos + n < text.size()) {
        const auto c = static_cast<unsigned char>(text[pos + n]);
        const bool ok = n == 1 ? in_range(c, info.second_lo, info.second_hi) : in_range(c, 0x80, 0xBF);
        if (!ok) break;
        ++n;
    }
    return n;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) noexcept
{
    if (pos >= text.size()) return 0;
    const lead_info info = classify(static_cast<unsigned char>(text[pos]));
    // The length is checked against the end of the text first, so the loop below can read without
    // a bounds test.
    if (info.length == 0 || pos + info.length > text.size()) return 0;
    for (std::size_t i = 1; i < info.length; ++i) {
        const auto c = static_cast<unsigned char>(text[pos + i]);
        const bool ok = i == 1 ? in_range(c, info.second_lo, info.second_hi) : in_range(c, 0x80, 0xBF);
        if (!ok) return 0;
    }
    return info.length;
}

bool is_valid_utf8(std::string_view text) noexcept
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const std::size_t n = utf8_sequence_length(text, pos);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

void append_valid_utf8(std::string& out, std::string_view text)
{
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
        out.append(text.substr(run_start, pos - run_start));
        out.append(k_replacement);
        // The step is at least 1, which guarantees that the loop ends on any input.
        pos += ill_formed_length(text, pos);
        run_start = pos;
    }
    // After a broken tail run_start equals the text's size, and substr then gives an empty view.
    out.append(text.substr(run_start));
}

std::string to_valid_utf8(std::string_view text)
{
    std::string out;
    // A starting size, not a bound: one stray byte grows to three.
    out.reserve(text.size());
    append_valid_utf8(out, text);
    return out;
}

}  // namespace quillora::json
