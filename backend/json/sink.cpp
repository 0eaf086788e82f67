/*
 * Turns the JSON events of a read into stored values or into one recorded refusal. An event lands
 * on a sink, which either writes through the reference it was built with or refuses through the
 * read_context; the base class refuses every kind of value a derived sink does not override. The
 * wording functions supply the "unexpected" half of a refusal and expected() the other half.
 * Containers need their calls in order: begin, then a key or element call that hands out the sink
 * for the next value, then end, because value_sink's children point into the container that begin
 * created.
 */
#include "backend/json/sink.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "backend/json/sinks.hpp"
#include "backend/json/writer.hpp"

namespace quillora::json {

// --- sink defaults ---

bool sink::on_null(read_context& cx) {
  // expected() is virtual, so the base default names what the derived sink accepts: a null sent to
  // string_sink gives "invalid type: null, expected a string".
  return cx.invalid_type(k_unexpected_null, expected());
}
bool sink::on_bool(bool value, read_context& cx) {
  return cx.invalid_type(unexpected_bool(value), expected());
}
bool sink::on_number(const number& value, read_context& cx) {
  return cx.invalid_type(unexpected_number(value), expected());
}
bool sink::on_string(std::string_view value, read_context& cx) {
  return cx.invalid_type(unexpected_string(value), expected());
}
bool sink::on_object_begin(read_context& cx) {
  return cx.invalid_type(k_unexpected_map, expected());
}
bool sink::on_array_begin(read_context& cx) {
  return cx.invalid_type(k_unexpected_sequence, expected());
}

// Reached only through a broken sink (a begin that accepted without overriding these).
sink* sink::on_key(std::string_view, read_context& cx) {
  cx.fail("internal reader error: object member without object sink");
  return nullptr;
}
bool sink::on_object_end(read_context& cx) {
  return cx.fail("internal reader error: object end without object sink");
}
sink* sink::on_element(read_context& cx) {
  cx.fail("internal reader error: array element without array sink");
  return nullptr;
}
bool sink::on_array_end(read_context& cx) {
  return cx.fail("internal reader error: array end without array sink");
}

// --- skip_sink ---

std::string skip_sink::expected() const {
  return "any value";
}
bool skip_sink::on_null(read_context&) {
  return true;
}
bool skip_sink::on_bool(bool, read_context&) {
  return true;
}
bool skip_sink::on_number(const number&, read_context&) {
  return true;
}
bool skip_sink::on_string(std::string_view, read_context&) {
  return true;
}
bool skip_sink::on_object_begin(read_context&) {
  return true;
}
bool skip_sink::on_array_begin(read_context&) {
  return true;
}
sink* skip_sink::on_key(std::string_view, read_context&) {
  // The sink has no state, so one instance serves a skipped subtree of any depth and the single
  // skip_sink in read_context is enough for a whole read.
  return this;
}
bool skip_sink::on_object_end(read_context&) {
  return true;
}
sink* skip_sink::on_element(read_context&) {
  return this;
}
bool skip_sink::on_array_end(read_context&) {
  return true;
}

// --- read_context ---

const std::string& read_context::message() const noexcept {
  // The static gives the returned reference something to bind to when nothing has failed. An empty
  // message is no proof of success, since fail("") also records a failure; failed() is the test.
  static const std::string k_none;
  return m_error ? *m_error : k_none;
}

bool read_context::fail(std::string message) {
  // Keeping the first message lets code further up the call chain report its own failure without
  // hiding the original cause.
  if (!m_error)
    m_error = std::move(message);
  return false;
}

bool read_context::invalid_type(std::string_view unexpected, std::string_view expected) {
  std::string text = "invalid type: ";
  text.append(unexpected).append(", expected ").append(expected);
  return fail(std::move(text));
}

bool read_context::invalid_value(std::string_view unexpected, std::string_view expected) {
  std::string text = "invalid value: ";
  text.append(unexpected).append(", expected ").append(expected);
  return fail(std::move(text));
}

bool read_context::invalid_length(std::size_t length, std::string_view expected) {
  std::string text = "invalid length " + std::to_string(length);
  text.append(", expected ").append(expected);
  return fail(std::move(text));
}

bool read_context::missing_field(std::string_view name) {
  std::string text = "missing field `";
  text.append(name).append("`");
  return fail(std::move(text));
}

bool read_context::duplicate_field(std::string_view name) {
  std::string text = "duplicate field `";
  text.append(name).append("`");
  return fail(std::move(text));
}

namespace {

// "unknown <what> `name`, expected ..." in the reader's wording.
std::string unknown_name_text(std::string_view what, std::string_view name,
                              std::span<const std::string_view> expected) {
  std::string text = "unknown ";
  text.append(what).append(" `").append(name).append("`, ");
  auto quoted = [&](std::string_view listed) {
    text.append("`").append(listed).append("`");
  };
  // `what` is made plural by adding an "s", so it must be a noun for which that works: with no
  // declared names, "field" gives "unknown field `x`, there are no fields".
  if (expected.empty()) {
    text.append("there are no ").append(what).append("s");
  } else if (expected.size() == 1) {
    text.append("expected ");
    quoted(expected[0]);
  } else if (expected.size() == 2) {
    text.append("expected ");
    quoted(expected[0]);
    text.append(" or ");
    quoted(expected[1]);
  } else {
    text.append("expected one of ");
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i != 0)
        text.append(", ");
      quoted(expected[i]);
    }
  }
  return text;
}

}  // namespace

bool read_context::unknown_variant(std::string_view variant,
                                   std::span<const std::string_view> expected) {
  return fail(unknown_name_text("variant", variant, expected));
}

bool read_context::unknown_field(std::string_view field,
                                 std::span<const std::string_view> expected) {
  return fail(unknown_name_text("field", field, expected));
}

// --- wording ---

std::string unexpected_bool(bool value) {
  return value ? "boolean `true`" : "boolean `false`";
}

bool is_integer_beyond_range(const number& value) noexcept {
  // The text decides, because the double alone cannot show how the number was written.
  // "18446744073709551616" has no '.', 'e' or 'E' and is not zero, so it counts; "1e30" fails the
  // character test, "-0" the zero test, and a number read from a value has empty text.
  return value.type == number::kind::floating && !value.text.empty() &&
         value.text.find_first_of(".eE") == std::string_view::npos && value.double_value != 0.0;
}

std::string unexpected_number(const number& value) {
  switch (value.type) {
    case number::kind::int64:
      return "integer `" + std::to_string(value.int_value) + "`";
    case number::kind::uint64:
      return "integer `" + std::to_string(value.uint_value) + "`";
    case number::kind::floating:
      break;
  }
  // Quoting the text keeps every digit; going through the double would round a large integer and
  // call it a floating point number.
  if (is_integer_beyond_range(value))
    return "integer `" + std::string(value.text) + "`";
  return "floating point `" + format_double(value.double_value) + "`";
}

std::string unexpected_string(std::string_view value) {
  std::string text = "string ";
  append_string(text, value);
  return text;
}

// --- scalar sinks ---

std::string string_sink::expected() const {
  return "a string";
}
bool string_sink::on_string(std::string_view value, read_context&) {
  // Copies the characters, so the target does not depend on how long the view stays valid.
  m_target.assign(value);
  return true;
}

std::string bool_sink::expected() const {
  return "a boolean";
}
bool bool_sink::on_bool(bool value, read_context&) {
  m_target = value;
  return true;
}

std::string double_sink::expected() const {
  return "f64";
}
bool double_sink::on_number(const number& value, read_context&) {
  switch (value.type) {
    case number::kind::int64:
      // Integers beyond 2^53 in magnitude may be rounded here without a refusal: 9007199254740993
      // is stored as 9007199254740992.
      m_target = static_cast<double>(value.int_value);
      break;
    case number::kind::uint64:
      m_target = static_cast<double>(value.uint_value);
      break;
    case number::kind::floating:
      m_target = value.double_value;
      break;
  }
  return true;
}

// --- value_sink ---

std::string value_sink::expected() const {
  return "any value";
}

bool value_sink::on_null(read_context&) {
  m_target = nullptr;
  return true;
}

bool value_sink::on_bool(bool value, read_context&) {
  m_target = value;
  return true;
}

bool value_sink::on_number(const number& value, read_context&) {
  switch (value.type) {
    case number::kind::int64:
      // Each kind is stored as it arrived, so a 64-bit integer keeps its exact value; only the
      // floating case, which includes integers beyond range, is held as a double.
      m_target = value.int_value;
      break;
    case number::kind::uint64:
      m_target = value.uint_value;
      break;
    case number::kind::floating:
      m_target = value.double_value;
      break;
  }
  return true;
}

bool value_sink::on_string(std::string_view value, read_context&) {
  m_target = boost::json::string(value);
  return true;
}

bool value_sink::on_object_begin(read_context&) {
  // Replaces whatever the target held with an empty object, which on_key relies on when it calls
  // get_object().
  m_target.emplace_object();
  return true;
}

bool value_sink::on_array_begin(read_context&) {
  m_target.emplace_array();
  return true;
}

// A later member with the same key replaces the earlier one, as boost::json::parse does.
sink* value_sink::on_key(std::string_view key, read_context&) {
  // operator[] inserts a null member for a new key and returns the existing one for a repeated
  // key. An insertion can move the other members, so a child made for an earlier key must not be
  // used after this point.
  auto& slot = m_target.get_object()[key];
  // Drops the earlier value of a repeated key before the new one is read: {"a":1,"a":2} ends with
  // "a" equal to 2.
  slot = nullptr;
  m_child = std::make_unique<value_sink>(slot);
  return m_child.get();
}

bool value_sink::on_object_end(read_context&) {
  return true;
}

sink* value_sink::on_element(read_context&) {
  auto& array = m_target.get_array();
  // The null is a placeholder for the child to overwrite. Growth can relocate the elements, so the
  // child is bound to back() only after the append, and the previous child's reference may no
  // longer be valid.
  array.emplace_back(nullptr);
  m_child = std::make_unique<value_sink>(array.back());
  return m_child.get();
}

bool value_sink::on_array_end(read_context&) {
  return true;
}

}  // namespace quillora::json
