#include "backend/json/reader.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/throw_exception.hpp>

#include "backend/text/unicode.hpp"

namespace quillora::json {

namespace {

constexpr std::string_view k_too_deep = "recursion limit exceeded";
constexpr std::string_view k_out_of_range = "number out of range";
constexpr std::string_view k_invalid_utf8 = "invalid UTF-8";
constexpr std::string_view k_lone_surrogate = "lone surrogate in a \\u escape";

// The double a number text stands for, correctly rounded: the parser's own conversion can be a
// unit in the last place off, and it turns 1.7976931348623158e308 (which rounds to the largest
// double) into infinity. Numbers beyond the double range have no value (nullopt): the parser
// would make them infinity, and the text is refused. Numbers that underflow keep the parser's
// result (zero or a subnormal).
std::optional<double> exact_double(std::string_view text, double parsed) {
  double exact = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), exact);
  if (res.ec == std::errc() && res.ptr == text.data() + text.size())
    return exact;
  if (!std::isfinite(parsed))
    return std::nullopt;
  return parsed;
}

// Routes parse events to the sink that owns the current value: the root, the sink an object
// handed out for the current key, or the sink an array hands out per element.
class driver {
 public:
  driver(sink& root, read_context& cx, std::size_t max_depth)
      : m_root(&root), m_cx(cx), m_max_depth(max_depth) {}

  bool null() {
    sink* target = next_target();
    return target && target->on_null(m_cx);
  }

  bool boolean(bool value) {
    sink* target = next_target();
    return target && target->on_bool(value, m_cx);
  }

  bool num(const number& value) {
    sink* target = next_target();
    return target && target->on_number(value, m_cx);
  }

  bool string(std::string_view value) {
    sink* target = next_target();
    return target && target->on_string(value, m_cx);
  }

  bool object_begin() { return container_begin(true); }
  bool array_begin() { return container_begin(false); }

  bool key(std::string_view key) {
    frame& top = m_stack.back();
    top.member = top.container->on_key(key, m_cx);
    return top.member != nullptr;
  }

  bool container_end() {
    const frame top = m_stack.back();
    m_stack.pop_back();
    return top.object ? top.container->on_object_end(m_cx) : top.container->on_array_end(m_cx);
  }

  read_context& context() noexcept { return m_cx; }

 private:
  struct frame {
    sink* container;
    bool object;
    sink* member;  // the sink for the value after the last key (objects only)
  };

  sink* next_target() {
    if (m_stack.empty())
      return std::exchange(m_root, nullptr);
    frame& top = m_stack.back();
    if (top.object)
      return std::exchange(top.member, nullptr);
    return top.container->on_element(m_cx);
  }

  bool container_begin(bool object) {
    if (m_stack.size() >= m_max_depth)
      return m_cx.fail(std::string(k_too_deep));
    sink* target = next_target();
    if (!target)
      return false;
    if (!(object ? target->on_object_begin(m_cx) : target->on_array_begin(m_cx)))
      return false;
    m_stack.push_back(frame{target, object, nullptr});
    return true;
  }

  sink* m_root;
  read_context& m_cx;
  std::size_t m_max_depth;
  std::vector<frame> m_stack;
};

using boost::json::error_code;
using boost::json::string_view;

// Error code a handler reports when a sink refused the input; the message is in the context.
error_code refused() {
  return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
}

// Handler for boost::json::basic_parser. Collects strings, keys and number texts that arrive in
// parts and hands complete items to the driver.
class sax_handler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  sax_handler(sink& root, read_context& cx, std::size_t max_depth)
      : m_driver(root, cx, max_depth) {}

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code& ec) { return check(m_driver.array_begin(), ec); }
  bool on_array_end(std::size_t, error_code& ec) { return check(m_driver.container_end(), ec); }
  bool on_object_begin(error_code& ec) { return check(m_driver.object_begin(), ec); }
  bool on_object_end(std::size_t, error_code& ec) { return check(m_driver.container_end(), ec); }

  bool on_string_part(string_view part, std::size_t, error_code&) {
    m_text.append(part.data(), part.size());
    return true;
  }

  bool on_string(string_view last, std::size_t, error_code& ec) {
    return check(m_driver.string(complete(m_text, last)), ec) && clear(m_text);
  }

  bool on_key_part(string_view part, std::size_t, error_code&) {
    m_key.append(part.data(), part.size());
    return true;
  }

  bool on_key(string_view last, std::size_t, error_code& ec) {
    return check(m_driver.key(complete(m_key, last)), ec) && clear(m_key);
  }

  bool on_number_part(string_view part, error_code&) {
    m_number.append(part.data(), part.size());
    return true;
  }

  bool on_int64(std::int64_t value, string_view last, error_code& ec) {
    number n;
    n.text = complete(m_number, last);
    if (value == 0 && !n.text.empty() && n.text.front() == '-') {
      // "-0" is an integer to the parser but negative zero to everyone else: not an integer.
      n.type = number::kind::floating;
      n.double_value = -0.0;
    } else {
      n.type = number::kind::int64;
      n.int_value = value;
    }
    return check(m_driver.num(n), ec) && clear(m_number);
  }

  bool on_uint64(std::uint64_t value, string_view last, error_code& ec) {
    number n;
    n.type = number::kind::uint64;
    n.uint_value = value;
    n.text = complete(m_number, last);
    return check(m_driver.num(n), ec) && clear(m_number);
  }

  bool on_double(double value, string_view last, error_code& ec) {
    number n;
    n.type = number::kind::floating;
    n.text = complete(m_number, last);
    const auto exact = exact_double(n.text, value);
    if (!exact) {
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    n.double_value = *exact;
    return check(m_driver.num(n), ec) && clear(m_number);
  }

  bool on_bool(bool value, error_code& ec) { return check(m_driver.boolean(value), ec); }
  bool on_null(error_code& ec) { return check(m_driver.null(), ec); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  static bool check(bool ok, error_code& ec) {
    if (!ok)
      ec = refused();
    return ok;
  }

  // The whole item: `last` alone when it came in one piece, else the collected parts plus `last`.
  static std::string_view complete(std::string& parts, string_view last) {
    if (parts.empty())
      return std::string_view(last.data(), last.size());
    parts.append(last.data(), last.size());
    return parts;
  }

  static bool clear(std::string& parts) {
    parts.clear();
    return true;
  }

  driver m_driver;
  std::string m_text;
  std::string m_key;
  std::string m_number;
};

boost::json::parse_options parser_options(const read_options& options) {
  boost::json::parse_options po;
  po.max_depth = options.max_depth;
  return po;
}

read_error positioned(read_error_kind kind, std::string message, std::string_view text,
                      std::size_t consumed) {
  read_error error;
  error.kind = kind;
  error.message = std::move(message);
  if (consumed > text.size())
    consumed = text.size();
  error.line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text[i] == '\n') {
      ++error.line;
      line_start = i + 1;
    }
  }
  error.column = consumed - line_start;
  return error;
}

// Whether the parser stopped just after a "\u" escape of a leading surrogate: its trailing half
// did not follow.
bool after_leading_surrogate(std::string_view text, std::size_t consumed) {
  if (consumed < 6 || consumed > text.size())
    return false;
  const std::string_view escape = text.substr(consumed - 6, 6);
  return escape[0] == '\\' && escape[1] == 'u' && (escape[2] == 'd' || escape[2] == 'D') &&
         std::string_view("89abAB").find(escape[3]) != std::string_view::npos;
}

// The parser's own words are "syntax error" for every byte it does not expect; a byte that is no
// UTF-8 and a half of a surrogate pair are named as what they are.
std::string syntax_message(std::string_view text, std::size_t consumed, const error_code& ec) {
  if (ec == boost::json::error::too_deep)
    return std::string(k_too_deep);
  if (ec == boost::json::error::exponent_overflow)
    return std::string(k_out_of_range);
  if (ec == boost::json::error::illegal_leading_surrogate ||
      ec == boost::json::error::illegal_trailing_surrogate)
    return std::string(k_lone_surrogate);
  if (ec == boost::json::error::syntax) {
    if (consumed < text.size() && static_cast<unsigned char>(text[consumed]) >= 0x80 &&
        text::utf8_sequence_length(text, consumed) == 0)
      return std::string(k_invalid_utf8);
    if (after_leading_surrogate(text, consumed))
      return std::string(k_lone_surrogate);
  }
  return ec.message();
}

read_error syntax_error(std::string_view text, std::size_t consumed, const error_code& ec) {
  return positioned(read_error_kind::syntax, syntax_message(text, consumed, ec), text, consumed);
}

bool walk(const boost::json::value& value, driver& d) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return d.null();
    case boost::json::kind::bool_:
      return d.boolean(value.get_bool());
    case boost::json::kind::int64: {
      number n;
      n.type = number::kind::int64;
      n.int_value = value.get_int64();
      return d.num(n);
    }
    case boost::json::kind::uint64: {
      number n;
      n.type = number::kind::uint64;
      n.uint_value = value.get_uint64();
      return d.num(n);
    }
    case boost::json::kind::double_: {
      if (!std::isfinite(value.get_double()))
        return d.context().fail(std::string(k_out_of_range));
      number n;
      n.type = number::kind::floating;
      n.double_value = value.get_double();
      return d.num(n);
    }
    case boost::json::kind::string: {
      const auto& s = value.get_string();
      return d.string(std::string_view(s.data(), s.size()));
    }
    case boost::json::kind::array:
      if (!d.array_begin())
        return false;
      for (const auto& element : value.get_array()) {
        if (!walk(element, d))
          return false;
      }
      return d.container_end();
    case boost::json::kind::object:
      if (!d.object_begin())
        return false;
      for (const auto& member : value.get_object()) {
        if (!d.key(std::string_view(member.key().data(), member.key().size())))
          return false;
        if (!walk(member.value(), d))
          return false;
      }
      return d.container_end();
  }
  return false;
}

}  // namespace

std::string read_error::with_position() const {
  if (line == 0)
    return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

void throw_exception_from_error(const read_error& error, const boost::source_location& location) {
  boost::throw_exception(std::runtime_error(error.with_position()), location);
}

boost::system::result<void, read_error> read_into(std::string_view text, sink& root,
                                                  const read_options& options) {
  read_context cx;
  boost::json::basic_parser<sax_handler> parser(parser_options(options), root, cx,
                                                options.max_depth);
  error_code ec;
  // write_some stops after one complete value (and the white space behind it); whatever is left
  // is extra data.
  const std::size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && consumed < text.size())
    ec = boost::json::error::extra_data;
  if (!ec)
    return {};
  if (!cx.failed())
    return syntax_error(text, consumed, ec);

  // A sink refused part of the text. If the text as a whole is not JSON, that is the fault to
  // report: callers treat "not JSON" and "wrong shape" differently. The check reads the whole
  // text again into a sink that takes anything, so the number rule is the same as above.
  read_context check_cx;
  boost::json::basic_parser<sax_handler> checker(parser_options(options), check_cx.skip(), check_cx,
                                                 options.max_depth);
  error_code syntax_ec;
  const std::size_t checked = checker.write_some(false, text.data(), text.size(), syntax_ec);
  if (!syntax_ec && checked < text.size())
    syntax_ec = boost::json::error::extra_data;
  if (syntax_ec)
    return syntax_error(text, checked, syntax_ec);
  return positioned(read_error_kind::data, cx.message(), text, consumed);
}

boost::system::result<void, read_error> read_value_into(const boost::json::value& value, sink& root,
                                                        const read_options& options) {
  read_context cx;
  driver d(root, cx, options.max_depth);
  if (walk(value, d))
    return {};
  read_error error;
  error.kind = read_error_kind::data;
  error.message = cx.failed() ? cx.message() : std::string("internal reader error");
  return error;
}

}  // namespace quillora::json
