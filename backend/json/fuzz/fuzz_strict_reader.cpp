// Feeds arbitrary bytes to the strict reader, the member lookup and the writer. Besides crashes
// and sanitizer reports it checks that the reader agrees with boost::json::parse on what is JSON,
// that the lookup's grammar does too once what it leaves to readers is allowed, that a member it
// finds is the value boost finds, that reading a text and reading its parsed value give the same
// record, and that the writer's output always parses back to the value it wrote.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

#include "backend/json/member_text.hpp"
#include "backend/json/reader.hpp"
#include "backend/json/writer.hpp"
#include "backend/text/unicode.hpp"

namespace fuzz_records {

using namespace quillora;

enum class mode { mute, speaker, earphone };
inline void describe(json::variants<mode>& v) {
  v.name("enum Mode");
  v.add("mute", mode::mute);
  v.add("speaker", mode::speaker);
  v.add("earphone", mode::earphone);
}

struct item {
  std::string text;
  std::optional<std::uint64_t> start;
  double weight = 0.0;
  bool done = false;
  std::optional<mode> output;
  friend bool operator==(const item&, const item&) = default;
};
inline void describe(json::record<item>& r) {
  r.name("struct Item");
  r.optional("text", &item::text);
  r.optional("start", &item::start);
  r.optional("weight", &item::weight);
  r.optional("done", &item::done);
  r.optional("mode", &item::output);
  r.allow_short_arrays();
}

struct batch {
  std::vector<item> items;
  std::uint32_t rate = 0;
  std::int16_t level = 0;
  std::string id;
  std::vector<std::optional<std::string>> tags;
  boost::json::value extra;
};
inline void describe(json::record<batch>& r) {
  r.name("struct Batch");
  r.optional("items", &batch::items);
  r.optional("rate", &batch::rate);
  r.optional("level", &batch::level);
  r.required("id", &batch::id);
  r.optional("tags", &batch::tags);
  r.optional("extra", &batch::extra);
}

}  // namespace fuzz_records

namespace {

using namespace quillora;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_strict_reader invariant broken: %s\n", what);
  std::abort();
}

// boost::json::parse is not correctly rounded (long mantissas drift by several units in the last
// place) where the reader converts exactly; it serves here as a reference for everything but the
// last digits.
bool close_doubles(double a, double b) {
  if (a == b)
    return true;
  return std::fabs(a - b) <= 1e-12 * std::max(std::fabs(a), std::fabs(b));
}

// Equality of JSON values, except that the reader keeps "-0" as the double -0.0 where
// boost::json::parse makes it the integer 0.
bool same_json(const boost::json::value& a, const boost::json::value& b) {
  if (a.kind() != b.kind()) {
    auto negative_zero = [](const boost::json::value& v) {
      return v.is_double() && v.get_double() == 0 && std::signbit(v.get_double());
    };
    auto integer_zero = [](const boost::json::value& v) {
      return v.is_int64() && v.get_int64() == 0;
    };
    return (negative_zero(a) && integer_zero(b)) || (integer_zero(a) && negative_zero(b));
  }
  if (a.is_array()) {
    const auto& x = a.get_array();
    const auto& y = b.get_array();
    if (x.size() != y.size())
      return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!same_json(x[i], y[i]))
        return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto& x = a.get_object();
    const auto& y = b.get_object();
    if (x.size() != y.size())
      return false;
    for (const auto& member : x) {
      const auto* other = y.if_contains(member.key());
      if (!other || !same_json(member.value(), *other))
        return false;
    }
    return true;
  }
  if (a.is_double())
    return close_doubles(a.get_double(), b.get_double());
  return a == b;
}

// Boost's own number conversion turns some finite texts into NaN or infinity ("0e324",
// "1.7976931348623158e308"); the reader converts from the text and is exact. Such parses are
// no reference.
bool has_non_finite(const boost::json::value& v) {
  if (v.is_double())
    return !std::isfinite(v.get_double());
  if (v.is_array()) {
    for (const auto& e : v.get_array()) {
      if (has_non_finite(e))
        return true;
    }
  }
  if (v.is_object()) {
    for (const auto& m : v.get_object()) {
      if (has_non_finite(m.value()))
        return true;
    }
  }
  return false;
}

template <class T>
bool equal_records(const T& a, const T& b) {
  return a == b;
}

bool equal_records(const fuzz_records::item& a, const fuzz_records::item& b) {
  return a.text == b.text && a.start == b.start && close_doubles(a.weight, b.weight) &&
         a.done == b.done && a.output == b.output;
}

bool equal_records(const std::vector<fuzz_records::item>& a,
                   const std::vector<fuzz_records::item>& b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!equal_records(a[i], b[i]))
      return false;
  }
  return true;
}

bool equal_records(const fuzz_records::batch& a, const fuzz_records::batch& b) {
  return equal_records(a.items, b.items) && a.rate == b.rate && a.level == b.level &&
         a.id == b.id && a.tags == b.tags && same_json(a.extra, b.extra);
}

template <class T>
void check_text_against_value(std::string_view text, const boost::json::value* parsed) {
  const auto from_text = json::read<T>(text);
  if (!from_text) {
    if (from_text.error().message.empty())
      fail("error without message");
    if (!parsed && from_text.error().kind != json::read_error_kind::syntax)
      fail("non-JSON text not a syntax error");
    return;
  }
  if (!parsed)
    fail("reader accepted text that is not JSON");
  if (has_non_finite(*parsed))
    return;
  // Text read succeeded: no known field was repeated, so the value path must agree.
  const auto from_value = json::read_value<T>(*parsed);
  if (!from_value)
    fail("value path refused what the text path accepted");
  if (!equal_records(*from_value, *from_text))
    fail("text and value paths disagree");
}

// `text` with every "\\uD800" to "\\uDFFF" escape made one that is no surrogate, of the same
// length. Only hex digits change, so the grammar of the text stays what it was (also where the
// backslash was itself escaped).
std::string without_surrogate_escapes(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i + 3 < out.size(); ++i) {
    if (out[i] == '\\' && out[i + 1] == 'u' && (out[i + 2] == 'd' || out[i + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(out[i + 3]) != std::string_view::npos)
      out[i + 2] = '0';
  }
  return out;
}

// The lookup judges the grammar alone: boost, allowed invalid UTF-8 and given no surrogate
// escapes, accepts the same texts. Where boost accepts the text as it is, a member found is the
// value boost has under that key.
void check_member_lookup(std::string_view text, const boost::json::value* parsed) {
  const auto found = json::find_member(text, "id");
  boost::json::parse_options lenient;
  lenient.max_depth = json::read_options{}.max_depth;
  lenient.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  const std::string neutral = without_surrogate_escapes(text);
  (void)boost::json::parse(neutral, ec, {}, lenient);
  // An exponent too long for boost is a number's range, which the lookup leaves to readers.
  if (ec == boost::json::error::exponent_overflow)
    return;
  if (found.has_value() == static_cast<bool>(ec))
    fail("member lookup and boost disagree on the grammar");
  if (!found)
    return;
  if (found->first &&
      text.substr(found->first->offset, found->first->value.size()) != found->first->value)
    fail("member offset does not point at its value");
  if (!parsed)
    return;
  const auto* object = parsed->if_object();
  if (found->object != (object != nullptr))
    fail("member lookup and boost disagree on an object");
  if (!object || found->repeated)
    return;
  const auto* value = object->if_contains("id");
  if (static_cast<bool>(found->first) != (value != nullptr))
    fail("member lookup and boost disagree on the member");
  if (value) {
    boost::system::error_code ec2;
    const auto alone = boost::json::parse(found->first->value, ec2);
    if (ec2 || !(alone == *value))
      fail("member text is not the member's value");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  boost::json::parse_options options;
  options.max_depth = json::read_options{}.max_depth;
  boost::system::error_code ec;
  const boost::json::value parsed = boost::json::parse(text, ec, {}, options);
  const boost::json::value* parsed_ptr = ec ? nullptr : &parsed;
  const bool reference = parsed_ptr && !has_non_finite(parsed);

  // Any value: accepted exactly when boost accepts it, except numbers beyond double range,
  // which boost turns into infinity and the reader refuses.
  const auto any = json::read<boost::json::value>(text);
  if (any) {
    if (!parsed_ptr)
      fail("any-value read accepted non-JSON");
    if (reference && !same_json(*any, parsed))
      fail("any-value read differs from boost::json::parse");
    // The writer's output is JSON and reads back to the same value.
    const std::string written = json::write(*any);
    boost::system::error_code ec2;
    const auto reparsed = boost::json::parse(written, ec2, {}, options);
    if (ec2)
      fail("writer output is not JSON");
    if (reference && !has_non_finite(reparsed) && !same_json(reparsed, parsed)) {
      fail("writer output does not round-trip");
    }
    // Read back exactly, the writer's text gives the very same value.
    const auto exact = json::read<boost::json::value>(written);
    if (!exact || !(*exact == *any))
      fail("writer output does not read back exactly");
  } else if (any.error().kind == json::read_error_kind::data) {
    fail("any-value read failed with a data error");
  } else if (parsed_ptr && any.error().message != "number out of range") {
    fail("any-value read refused JSON that boost accepts");
  }

  check_member_lookup(text, parsed_ptr);
  check_text_against_value<fuzz_records::batch>(text, parsed_ptr);
  check_text_against_value<std::vector<fuzz_records::item>>(text, parsed_ptr);
  check_text_against_value<std::optional<std::int64_t>>(text, parsed_ptr);

  // Arbitrary bytes as a string: the writer must still produce JSON holding the repaired text.
  const std::string raw(text);
  const std::string quoted = json::write(boost::json::value(raw));
  boost::system::error_code ec3;
  const auto back = boost::json::parse(quoted, ec3);
  if (ec3 || !back.is_string())
    fail("written string is not a JSON string");
  const auto& s = back.get_string();
  if (std::string_view(s.data(), s.size()) != text::to_valid_utf8(raw))
    fail("written string lost text");

  // The first eight bytes as a double: written text reads back bit for bit.
  if (size >= 8) {
    double d = 0;
    std::memcpy(&d, data, sizeof d);
    const std::string number = json::write(boost::json::value(d));
    if (!std::isfinite(d)) {
      if (number != "null")
        fail("non-finite double not written as null");
    } else {
      double r = 0;
      const auto res = std::from_chars(number.data(), number.data() + number.size(), r);
      if (res.ec != std::errc() || res.ptr != number.data() + number.size())
        fail("double text unreadable");
      if (std::bit_cast<std::uint64_t>(r) != std::bit_cast<std::uint64_t>(d))
        fail("double does not round-trip");
      const auto via_reader = json::read<double>(number);
      if (!via_reader ||
          std::bit_cast<std::uint64_t>(*via_reader) != std::bit_cast<std::uint64_t>(d))
        fail("reader does not read double back");
    }
  }
  return 0;
}
