/*
 * Turns a Boost.JSON value into compact text by walking it recursively and appending to one
 * string. Arrays and objects write their own brackets and commas and hand each element back to the
 * walk, while strings and doubles go through the public helpers that callers can also use alone.
 * Numbers are formatted in stack buffers with std::to_chars, which ignores the locale. JSON output
 * and diagnostic text share one digit layout and part only at NaN and the infinities.
 */
#include "backend/json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "backend/text/unicode.hpp"

namespace quillora::json {

namespace {

constexpr char k_hex[] = "0123456789abcdef";

template <class Int>
void append_integer(std::string& out, Int value) {
  // The longest 64-bit values, the int64 minimum and the uint64 maximum, take 20 characters, so
  // to_chars cannot run out of room.
  std::array<char, 24> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  out.append(buf.data(), res.ptr);
}

// Lays out the shortest round-trip digits the way ECMAScript's Number::toString does, adding
// ".0" where the plain form has no fraction.
void append_finite_double(std::string& out, double value) {
  std::array<char, 40> buf{};
  // Shortest round-trip digits in scientific form: "-d.ddde+XX".
  const auto res =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  const std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));

  std::size_t pos = 0;
  if (sci[pos] == '-') {
    out.push_back('-');
    ++pos;
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e_pos; ++i) {
    if (sci[i] != '.')
      digits.push_back(sci[i]);
  }
  // atoi needs a terminator: the buffer starts zero-filled and is longer than any double's
  // scientific text, so a zero byte follows the exponent.
  const int exponent = std::atoi(sci.data() + e_pos + 1);
  const int n = static_cast<int>(digits.size());
  const int k = exponent + 1;  // value = 0.digits * 10^k

  if (n <= k && k <= 21) {
    // An integral value: 1e20 has the digit "1" and k = 21, so twenty zeros follow before ".0".
    // Zero arrives here too, with n = k = 1, and gives "0.0".
    out.append(digits);
    out.append(static_cast<std::size_t>(k - n), '0');
    out.append(".0");
  } else if (0 < k && k <= 21) {
    // The point falls inside the digits: 123456.789 has k = 6, so six digits go before it.
    out.append(digits, 0, static_cast<std::size_t>(k));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(k));
  } else if (-6 < k && k <= 0) {
    // For 1.5e-6 the digits are "15" and k = -5, so five zeros follow the point: 0.0000015.
    out.append("0.");
    out.append(static_cast<std::size_t>(-k), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    // A single digit takes no point, as in 5e-324 beside 1.5e+300.
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    // The sign is written here and the magnitude after it without padding, so the e-07 of to_chars
    // becomes e-7.
    out.push_back(k - 1 < 0 ? '-' : '+');
    append_integer(out, std::abs(k - 1));
  }
}

// Each level of nesting is one level of recursion, so stack use grows with the depth of the value.
void write_value(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out.append("null");
      return;
    case boost::json::kind::bool_:
      out.append(value.get_bool() ? "true" : "false");
      return;
    case boost::json::kind::int64:
      append_integer(out, value.get_int64());
      return;
    case boost::json::kind::uint64:
      append_integer(out, value.get_uint64());
      return;
    case boost::json::kind::double_:
      append_double(out, value.get_double());
      return;
    case boost::json::kind::string: {
      const auto& s = value.get_string();
      // Passing the size keeps a string with embedded NUL bytes whole.
      append_string(out, std::string_view(s.data(), s.size()));
      return;
    }
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first)
          out.push_back(',');
        first = false;
        write_value(out, element);
      }
      out.push_back(']');
      return;
    }
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& member : value.get_object()) {
        if (!first)
          out.push_back(',');
        first = false;
        append_string(out, std::string_view(member.key().data(), member.key().size()));
        out.push_back(':');
        write_value(out, member.value());
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string write(const boost::json::value& value) {
  std::string out;
  write(out, value);
  return out;
}

void write(std::string& out, const boost::json::value& value) {
  write_value(out, value);
}

// Bytes that need no change form a run from run_start to pos, copied in one append when an escape,
// a broken sequence or the end is reached. After each replacement run_start has to move up to pos,
// or the replaced bytes would be written a second time.
void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run_start = 0;
  std::size_t pos = 0;
  auto flush = [&](std::size_t end) {
    if (end > run_start)
      out.append(text.substr(run_start, end - run_start));
  };
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x80) {
      const std::size_t n = text::utf8_sequence_length(text, pos);
      if (n != 0) {
        pos += n;
        continue;
      }
      // Find the end of the ill-formed stretch and let the sanitiser replace it.
      flush(pos);
      std::size_t end = pos + 1;
      // The stretch ends at ASCII or at the start of a valid sequence. For E2 82 before a newline,
      // both bytes are passed on together and become one U+FFFD, and the newline is left for the
      // escapes below.
      while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80 &&
             text::utf8_sequence_length(text, end) == 0) {
        ++end;
      }
      text::append_valid_utf8(out, text.substr(pos, end - pos));
      pos = end;
      run_start = pos;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++pos;
      continue;
    }
    flush(pos);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\u00");
        out.push_back(k_hex[c >> 4]);
        out.push_back(k_hex[c & 0xF]);
        break;
    }
    ++pos;
    run_start = pos;
  }
  flush(pos);
  out.push_back('"');
}

void append_double(std::string& out, double value) {
  // The digit layout expects an 'e' in the text from to_chars, which NaN and the infinities do not
  // have, so they must be turned away first.
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  append_finite_double(out, value);
}

std::string format_double(double value) {
  if (std::isnan(value))
    return "NaN";
  if (std::isinf(value))
    return value < 0 ? "-inf" : "inf";
  std::string out;
  append_finite_double(out, value);
  return out;
}

}  // namespace quillora::json
