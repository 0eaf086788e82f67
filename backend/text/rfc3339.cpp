/*
 * Reads a date-time in one pass from left to right. A cursor consumes a token when it matches and
 * stays put when it does not, so the parser can try alternatives in turn. The fields are gathered
 * as plain integers; the date and the clock are range-checked once the whole text is consumed, and
 * only then combined into UTC.
 */
#include "backend/text/rfc3339.hpp"

#include <cstddef>
#include <cstdint>

namespace quillora::text {

namespace {

class cursor {
 public:
  explicit cursor(std::string_view text) noexcept : m_text(text) {}

  bool done() const noexcept { return m_pos == m_text.size(); }

  // Exactly `width` ASCII digits.
  bool digits(std::size_t width, int& out) noexcept {
    // The subtraction cannot wrap, because no method moves `m_pos` past the end.
    if (m_text.size() - m_pos < width)
      return false;
    int value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      const char c = m_text[m_pos + i];
      if (c < '0' || c > '9')
        return false;
      value = value * 10 + (c - '0');
    }
    // The position and `out` change only after all the digits have matched, so a failed call
    // leaves both untouched.
    m_pos += width;
    out = value;
    return true;
  }

  bool literal(char c) noexcept {
    if (done() || m_text[m_pos] != c)
      return false;
    ++m_pos;
    return true;
  }

  // Either case of an ASCII letter.
  bool letter(char upper) noexcept {
    return literal(upper) || literal(static_cast<char>(upper - 'A' + 'a'));
  }

  std::optional<char> peek() const noexcept {
    if (done())
      return std::nullopt;
    return m_text[m_pos];
  }

  bool is_digit() const noexcept {
    const auto c = peek();
    return c && *c >= '0' && *c <= '9';
  }

  // Must not be called at the end of the text; callers look with `is_digit` or `peek` first.
  char take() noexcept { return m_text[m_pos++]; }

 private:
  std::string_view m_text;
  std::size_t m_pos = 0;
};

}  // namespace

std::optional<utc_time> parse_rfc3339_utc(std::string_view text, rfc3339_options options) noexcept {
  using namespace std::chrono;

  cursor in(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!in.digits(4, year) || !in.literal('-') || !in.digits(2, month) || !in.literal('-') ||
      !in.digits(2, day)) {
    return std::nullopt;
  }
  if (!in.letter('T') && !(options.space_separator && in.literal(' ')))
    return std::nullopt;
  if (!in.digits(2, hour) || !in.literal(':') || !in.digits(2, minute) || !in.literal(':') ||
      !in.digits(2, second)) {
    return std::nullopt;
  }

  std::int64_t micros = 0;
  if (in.literal('.')) {
    if (!in.is_digit())
      return std::nullopt;
    std::size_t count = 0;
    while (in.is_digit()) {
      const int digit = in.take() - '0';
      // Later digits are consumed but not added, so a fraction of any length cannot overflow
      // `micros`.
      if (count < 6)
        micros = micros * 10 + digit;
      ++count;
    }
    // Scales a short fraction up to microseconds: ".5" leaves 5 with a count of 1, and five more
    // steps make it 500000.
    for (; count < 6; ++count)
      micros *= 10;
  }

  int offset_minutes = 0;
  if (!in.letter('Z')) {
    const auto sign = in.peek();
    if (!sign || (*sign != '+' && *sign != '-'))
      return std::nullopt;
    in.take();
    int off_hour = 0, off_minute = 0;
    if (!in.digits(2, off_hour) || !in.literal(':') || !in.digits(2, off_minute))
      return std::nullopt;
    if (off_hour > 23 || off_minute > 59)
      return std::nullopt;
    // "-05:30" gives -330, which the subtraction at the end turns into a later UTC time.
    offset_minutes = (off_hour * 60 + off_minute) * (*sign == '-' ? -1 : 1);
  }
  if (!in.done())
    return std::nullopt;

  // Two digits make at most 99, which chrono's month and day hold unchanged, so `ok()` judges the
  // values as read.
  const year_month_day date{std::chrono::year(year),
                            std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok())
    return std::nullopt;
  if (hour > 23 || minute > 59 || second > 60)
    return std::nullopt;

  const auto local = sys_days(date) + hours(hour) + std::chrono::minutes(minute) + seconds(second);
  // The local time minus its offset is UTC: 09:00+09:00 is 00:00Z.
  return utc_time(local - std::chrono::minutes(offset_minutes)) + microseconds(micros);
}

}  // namespace quillora::text
