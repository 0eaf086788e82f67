#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace quillora::text {

// An instant in UTC, to the microsecond: fine enough for key expiries and wide enough for every
// date an RFC 3339 text can name (years 0000 to 9999, any offset).
using utc_time = std::chrono::sys_time<std::chrono::microseconds>;

struct rfc3339_options {
  // Also takes one space between the date and the time, as RFC 3339 lets an application choose
  // for readability ("2025-02-22 22:47:37Z"). Off by default: most peers write "T" only.
  bool space_separator = false;
};

// Reads an RFC 3339 `date-time` (section 5.6) and converts it to UTC:
//   YYYY-MM-DD "T" hh:mm:ss [ "." 1*DIGIT ] ( "Z" / ("+" / "-") hh:mm )
// "T" and "Z" may be lower case; a space stands for "T" only when `options` allows it. The offset
// is required. Day of month is checked against the month and leap year; a leap second (ss = 60)
// is taken as the first instant of the next minute. Fraction digits beyond the sixth are dropped.
// Nothing may stand before or after the text (no white space). Returns nothing for any other
// text.
[[nodiscard]] std::optional<utc_time> parse_rfc3339_utc(std::string_view text,
                                                        rfc3339_options options = {}) noexcept;

}  // namespace quillora::text
