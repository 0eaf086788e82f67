#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The event interface under the strict readers. A parse (of text, or a walk over an already parsed
// boost::json::value) delivers each JSON value to one `sink`: scalars in one call, containers as
// begin / members or elements / end. A container sink hands out the sink for each member or
// element; the caller keeps that child alive until the next member or element is asked for.
//
// A sink refuses input by recording the reason in the read_context and returning false (or
// nullptr); the read then stops. Sinks run on the caller's thread and hold no state beyond one
// read.
namespace quillora::json {

class read_context;

// One JSON number as the parser met it.
struct number {
  enum class kind {
    int64,     // an integer in the int64 range
    uint64,    // an integer above the int64 range that fits in uint64
    floating,  // anything with a fraction or exponent, "-0", or an integer beyond the int64 and
               // uint64 ranges (`is_integer_beyond_range`)
  };
  kind type = kind::int64;
  std::int64_t int_value = 0;
  std::uint64_t uint_value = 0;
  double double_value = 0.0;
  // The number as written in the input ("5.0", "1e3", "-0"); empty when read from a value.
  std::string_view text;
};

class sink {
 public:
  sink() = default;
  sink(const sink&) = delete;
  sink& operator=(const sink&) = delete;
  virtual ~sink() = default;

  // What this sink accepts, as "invalid type" messages name it: "a string", "u32",
  // "struct TempKeyResponse", "a sequence".
  virtual std::string expected() const = 0;

  // Each default refuses the value with "invalid type: <value>, expected <expected()>".
  virtual bool on_null(read_context& cx);
  virtual bool on_bool(bool value, read_context& cx);
  virtual bool on_number(const number& value, read_context& cx);
  virtual bool on_string(std::string_view value, read_context& cx);
  virtual bool on_object_begin(read_context& cx);
  virtual bool on_array_begin(read_context& cx);

  // Called only after the matching begin returned true.
  virtual sink* on_key(std::string_view key, read_context& cx);
  virtual bool on_object_end(read_context& cx);
  virtual sink* on_element(read_context& cx);
  virtual bool on_array_end(read_context& cx);
};

// Accepts any value and keeps nothing; used for unknown keys. The parser still checks the syntax
// of what it skips.
class skip_sink final : public sink {
 public:
  std::string expected() const override;
  bool on_null(read_context& cx) override;
  bool on_bool(bool value, read_context& cx) override;
  bool on_number(const number& value, read_context& cx) override;
  bool on_string(std::string_view value, read_context& cx) override;
  bool on_object_begin(read_context& cx) override;
  bool on_array_begin(read_context& cx) override;
  sink* on_key(std::string_view key, read_context& cx) override;
  bool on_object_end(read_context& cx) override;
  sink* on_element(read_context& cx) override;
  bool on_array_end(read_context& cx) override;
};

// The state of one read: the first refusal, in the conventional wording. Every helper records the
// message and returns false, so a sink can `return cx.missing_field("text");`. Only the first
// failure is kept.
class read_context {
 public:
  bool failed() const noexcept { return m_error.has_value(); }
  const std::string& message() const noexcept;

  bool fail(std::string message);
  // "invalid type: <unexpected>, expected <expected>"
  bool invalid_type(std::string_view unexpected, std::string_view expected);
  // "invalid value: <unexpected>, expected <expected>"
  bool invalid_value(std::string_view unexpected, std::string_view expected);
  // "invalid length <length>, expected <expected>"
  bool invalid_length(std::size_t length, std::string_view expected);
  bool missing_field(std::string_view name);    // "missing field `name`"
  bool duplicate_field(std::string_view name);  // "duplicate field `name`"
  // "unknown variant `v`, expected `a`", "... expected `a` or `b`",
  // "... expected one of `a`, `b`, `c`", "... there are no variants"
  bool unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
  // "unknown field `f`, expected `a`", "... expected `a` or `b`", "... expected one of `a`, `b`,
  // `c`", "... there are no fields"
  bool unknown_field(std::string_view field, std::span<const std::string_view> expected);

  sink& skip() noexcept { return m_skip; }

 private:
  std::optional<std::string> m_error;
  skip_sink m_skip;
};

// Wording of an unexpected value, the first half of "invalid type: ..., expected ...".
inline constexpr std::string_view k_unexpected_null = "null";
inline constexpr std::string_view k_unexpected_sequence = "sequence";
inline constexpr std::string_view k_unexpected_map = "map";
// An integer written without fraction or exponent that no 64-bit type holds
// ("18446744073709551616", "-9223372036854775809"); only a number read from text can tell.
bool is_integer_beyond_range(const number& value) noexcept;

std::string unexpected_bool(bool value);  // boolean `true`
// integer `5`, floating point `5.0`, and an integer beyond range as written:
// integer `18446744073709551616`.
std::string unexpected_number(const number& value);
std::string unexpected_string(std::string_view value);  // string "x" (JSON-escaped)

}  // namespace quillora::json
