// Feeds arbitrary bytes to the RFC 3339 reader, with and without the space separator. Checks that
// an accepted text is one of the shapes the grammar allows (so the reader never runs past its
// input or accepts surrounding bytes), that the option only widens what is read (a text read
// without it reads as the same instant with it), and that an accepted instant reads back to the
// same instant from its own UTC form.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "backend/text/rfc3339.hpp"

namespace {

using namespace std::chrono;
using quillora::text::parse_rfc3339_utc;

bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}

// The fixed part "YYYY-MM-DDTHH:MM:SS" in digits and separators (a space for the "T" when
// `spaced`), and an end of "Z" or "±hh:mm".
bool has_accepted_shape(std::string_view text, bool spaced) noexcept {
  constexpr std::string_view k_shape = "dddd-dd-ddTdd:dd:dd";
  if (text.size() < k_shape.size() + 1)
    return false;
  for (std::size_t i = 0; i < k_shape.size(); ++i) {
    const char want = k_shape[i];
    const char got = text[i];
    const bool separator_ok = got == 'T' || got == 't' || (spaced && got == ' ');
    if (want == 'd' ? !is_digit(got) : want == 'T' ? !separator_ok : got != want)
      return false;
  }
  const char last = text.back();
  if (last == 'Z' || last == 'z')
    return true;
  const std::string_view tail = text.substr(text.size() - 6);
  return (tail[0] == '+' || tail[0] == '-') && is_digit(tail[1]) && is_digit(tail[2]) &&
         tail[3] == ':' && is_digit(tail[4]) && is_digit(tail[5]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto strict = parse_rfc3339_utc(text);
  const auto parsed = parse_rfc3339_utc(text, {.space_separator = true});
  if (strict && (!parsed || *parsed != *strict))
    std::abort();
  if (!parsed)
    return 0;
  if (!has_accepted_shape(text, true) || (strict && !has_accepted_shape(text, false)))
    std::abort();

  const auto day = floor<days>(*parsed);
  const year_month_day date(day);
  const hh_mm_ss<microseconds> time(*parsed - day);
  const int y = static_cast<int>(date.year());
  if (y < 0 || y > 9999)
    return 0;  // an offset can carry the instant outside four-digit years
  char formatted[64];
  std::snprintf(formatted, sizeof formatted, "%04d-%02u-%02uT%02d:%02d:%02d.%06lldZ", y,
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()),
                static_cast<long long>(time.subseconds().count()));
  const auto again = parse_rfc3339_utc(formatted);
  if (!again || *again != *parsed)
    std::abort();
  return 0;
}
