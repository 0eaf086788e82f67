/*
 * Finds the value of one top-level key as an exact slice of the input, checking the whole text
 * against the JSON grammar without building any value. `find_member` runs a recursive-descent walk
 * whose steps share one cursor, `m_pos`: a step that succeeds leaves it just past what it
 * consumed, and a step that fails leaves it where the fault was found. `run` must therefore finish
 * before `error` turns that cursor into a line and column. `positioned_in` later shifts an error
 * from such a slice into the coordinates of the whole text.
 */
#include "backend/json/member_text.hpp"

#include <string>

#include "backend/text/unicode.hpp"

namespace quillora::json {

namespace {

bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// 1-based line, and the bytes before `offset` on its line.
void locate(std::string_view text, std::size_t offset, std::size_t& line, std::size_t& column) {
  line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  column = offset - line_start;
}

// Walks the grammar of one JSON text. Each step returns false after recording the first fault.
class grammar_walk {
 public:
  grammar_walk(std::string_view text, std::string_view key, std::size_t max_depth)
      : m_text(text), m_key(key), m_max_depth(max_depth) {}

  bool run(member_lookup& found) {
    m_found = &found;
    skip_white_space();
    // The top value starts at depth 0 and each container adds one, so only a top-level object is
    // at depth 1. An object inside a top-level array is at depth 2 and its keys are not compared.
    if (!value(0))
      return false;
    skip_white_space();
    if (m_pos != m_text.size())
      return fail("extra data");
    return true;
  }

  read_error error() const {
    read_error e;
    e.kind = read_error_kind::syntax;
    e.message = m_message;
    locate(m_text, m_pos, e.line, e.column);
    return e;
  }

 private:
  bool fail(const char* message) {
    m_message = message;
    return false;
  }

  // A byte the grammar does not allow here, or the end of the text.
  bool unexpected() {
    // The end of the text is tested first because the byte at `m_pos` is read next. It also
    // separates a cut-off text such as "tru" from a wrong byte as in "trux".
    if (m_pos >= m_text.size())
      return fail("incomplete JSON");
    const auto c = static_cast<unsigned char>(m_text[m_pos]);
    if (c >= 0x80 && text::utf8_sequence_length(m_text, m_pos) == 0)
      return fail("invalid UTF-8");
    return fail("syntax error");
  }

  bool at_end() const noexcept { return m_pos >= m_text.size(); }
  // Needs `!at_end()`, which callers test first.
  char peek() const noexcept { return m_text[m_pos]; }

  void skip_white_space() noexcept {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
      ++m_pos;
  }

  bool value(std::size_t depth) {
    if (at_end())
      return unexpected();
    switch (peek()) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        if (peek() == '-' || is_digit(peek()))
          return number();
        return unexpected();
    }
  }

  bool literal(std::string_view word) {
    for (const char c : word) {
      if (at_end() || peek() != c)
        return unexpected();
      ++m_pos;
    }
    return true;
  }

  bool digits() {
    if (at_end() || !is_digit(peek()))
      return unexpected();
    while (!at_end() && is_digit(peek()))
      ++m_pos;
    return true;
  }

  bool number() {
    if (peek() == '-')
      ++m_pos;
    // A leading zero stands alone: in "01" the number ends after "0", and the "1" is then refused
    // by whoever reads on, as extra data at the top level.
    if (!at_end() && peek() == '0') {
      ++m_pos;
    } else if (!digits()) {
      return false;
    }
    if (!at_end() && peek() == '.') {
      ++m_pos;
      if (!digits())
        return false;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++m_pos;
      if (!at_end() && (peek() == '+' || peek() == '-'))
        ++m_pos;
      if (!digits())
        return false;
    }
    return true;
  }

  // A string from its opening quote. With `decoded`, its content with the escapes decoded goes
  // there, or the string is marked as not decodable (a lone surrogate, bytes that are no UTF-8).
  bool string(std::string* decoded) {
    ++m_pos;  // the opening quote
    bool decodable = true;
    unsigned high = 0;  // a leading surrogate waiting for its trailing half; 0 for none
    for (;;) {
      if (at_end())
        return unexpected();
      const char c = peek();
      if (c == '"')
        break;
      // The cast matters where `char` is signed: bytes from 0x80 up would be negative and be
      // refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20)
        return unexpected();
      if (c != '\\') {
        if (high != 0)
          decodable = false;
        high = 0;
        if (decoded)
          decoded->push_back(c);
        ++m_pos;
        continue;
      }
      ++m_pos;
      if (at_end())
        return unexpected();
      const char escape = peek();
      if (escape != 'u') {
        // The two strings run in parallel: 'n' is at index 5 of the first, and index 5 of the
        // second is the line feed.
        constexpr std::string_view k_escapes = "\"\\/bfnrt";
        constexpr std::string_view k_meanings = "\"\\/\b\f\n\r\t";
        const auto at = k_escapes.find(escape);
        if (at == std::string_view::npos)
          return unexpected();
        if (high != 0)
          decodable = false;
        high = 0;
        if (decoded)
          decoded->push_back(k_meanings[at]);
        ++m_pos;
        continue;
      }
      ++m_pos;
      unsigned unit = 0;
      for (int i = 0; i < 4; ++i) {
        // The end of the text counts as a bad digit, so `unexpected` reports it as incomplete.
        const int digit = at_end() ? -1 : hex_value(peek());
        if (digit < 0)
          return unexpected();
        unit = unit * 16 + static_cast<unsigned>(digit);
        ++m_pos;
      }
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (high != 0)
          decodable = false;
        high = unit;
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        if (high == 0) {
          decodable = false;
        } else if (decoded) {
          text::append_utf8(*decoded, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
        }
        high = 0;
      } else {
        if (high != 0)
          decodable = false;
        high = 0;
        if (decoded)
          text::append_utf8(*decoded, unit);
      }
    }
    if (high != 0)
      decodable = false;
    // An undecodable key is only flagged, not refused, so the walk goes on. The UTF-8 check waits
    // until here because raw bytes are appended one at a time.
    if (decoded && (!decodable || !text::is_valid_utf8(*decoded)))
      m_undecodable_key = true;
    ++m_pos;  // the closing quote
    return true;
  }

  bool object(std::size_t depth) {
    // Tested before the bracket is consumed, so the error points at it. This also bounds the
    // recursion: with a limit of 64, the 65th nested container fails.
    if (depth > m_max_depth)
      return fail("recursion limit exceeded");
    const bool top = depth == 1;
    if (top)
      m_found->object = true;
    ++m_pos;  // '{'
    skip_white_space();
    if (!at_end() && peek() == '}') {
      ++m_pos;
      return true;
    }
    for (;;) {
      skip_white_space();
      if (at_end() || peek() != '"')
        return unexpected();
      std::string key;
      m_undecodable_key = false;
      if (!string(top ? &key : nullptr))
        return false;
      // Settled before the value is walked, because objects nested in that value reset
      // `m_undecodable_key`.
      const bool wanted = top && !m_undecodable_key && key == m_key;
      skip_white_space();
      if (at_end() || peek() != ':')
        return unexpected();
      ++m_pos;
      skip_white_space();
      const std::size_t value_start = m_pos;
      if (!value(depth))
        return false;
      // `value` stops right behind the value, so the slice has no trailing white space: `{"a": 12
      // }` gives "12" at offset 6. The slice is a view into the caller's text, which must outlive
      // it. A later duplicate sets the flag and leaves the first slice in place.
      if (wanted) {
        if (m_found->first)
          m_found->repeated = true;
        else
          m_found->first =
              member_text{m_text.substr(value_start, m_pos - value_start), value_start};
      }
      skip_white_space();
      if (at_end())
        return unexpected();
      if (peek() == '}') {
        ++m_pos;
        return true;
      }
      if (peek() != ',')
        return unexpected();
      // The loop then demands a quote, so a comma before the closing brace is an error.
      ++m_pos;
    }
  }

  bool array(std::size_t depth) {
    if (depth > m_max_depth)
      return fail("recursion limit exceeded");
    ++m_pos;  // '['
    skip_white_space();
    if (!at_end() && peek() == ']') {
      ++m_pos;
      return true;
    }
    for (;;) {
      skip_white_space();
      if (!value(depth))
        return false;
      skip_white_space();
      if (at_end())
        return unexpected();
      if (peek() == ']') {
        ++m_pos;
        return true;
      }
      if (peek() != ',')
        return unexpected();
      ++m_pos;
    }
  }

  std::string_view m_text;
  std::string_view m_key;
  std::size_t m_max_depth;
  std::size_t m_pos = 0;
  const char* m_message = "";
  member_lookup* m_found = nullptr;
  // Describes the last key that was decoded; strings walked without a target leave it alone.
  bool m_undecodable_key = false;
};

}  // namespace

boost::system::result<member_lookup, read_error> find_member(std::string_view text,
                                                             std::string_view key,
                                                             std::size_t max_depth) {
  member_lookup found;
  grammar_walk walk(text, key, max_depth);
  // On failure `found` is dropped, even if the member had already been seen before the fault.
  if (!walk.run(found))
    return walk.error();
  return found;
}

read_error positioned_in(read_error error, std::string_view whole, std::size_t offset) {
  if (error.line == 0)
    return error;
  std::size_t line = 0;
  std::size_t column = 0;
  locate(whole, offset, line, column);
  if (error.line == 1)
    error.column += column;
  error.line += line - 1;
  return error;
}

}  // namespace quillora::json
