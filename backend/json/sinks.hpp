#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "backend/json/sink.hpp"

// Typed sinks and the declarative tables behind the strict readers.
//
// A record is described once by a free function `describe(json::record<T>&)` in T's namespace
// (found by argument-dependent lookup):
//
//     struct temp_key_response { std::string api_key; std::string expires_at; };
//
//     inline void describe(json::record<temp_key_response>& r)
//     {
//         r.name("struct TempKeyResponse");
//         r.required("api_key", &temp_key_response::api_key);
//         r.required("expires_at", &temp_key_response::expires_at);
//     }
//
//     auto parsed = json::read<temp_key_response>(body);   // see reader.hpp
//
// Member types map to JSON as follows: std::string (a string, exact decoded UTF-8), bool,
// integral types (integers only: "5.0", "1e3" and "-0" are refused; out-of-range values give
// "invalid value"), double (any number), std::optional<U> (null or U), std::vector<U> (an array of
// U), boost::json::value (any JSON, kept as is; a repeated key keeps its last value;
// std::optional<boost::json::value> tells an absent member from a null one), enums
// described by `describe(json::variants<E>&)` (a string naming a variant), and nested described
// records. Any other type gets a specialisation of `json::reader<T>` returning its own sink.
//
// Record reading rules: an object is read by key, keys in any order; unknown keys are skipped; a
// key met twice is refused ("duplicate field `x`") when it is met; after the object, the first
// required field in declared order that did not appear is named ("missing field `x`"); a field
// that is absent keeps the value the struct was built with. An array is read by position in
// declared order; more elements than fields fail with "invalid length N, expected fewer elements in
// array"; fewer fail with "invalid length N, expected <name> with K elements" unless the record
// allows short arrays and every missing field is optional. A record described with
// `objects_only()` has no array form: an array is refused as "invalid type: sequence, expected
// <name>", like any other value that is not an object. A record described with
// `known_members_only()` refuses a key it does not declare, when it is met ("unknown field `x`,
// expected `a` or `b`"), instead of skipping it.
namespace quillora::json {

template <class T>
struct reader;

template <class T>
class record;

template <class E>
class variants;

template <class T>
concept described_record = std::is_class_v<T> && requires(record<T>& r) {
  describe(r);
};

template <class E>
concept described_variants = std::is_enum_v<E> && requires(variants<E>& v) {
  describe(v);
};

// --- Description tables ------------------------------------------------------------------------

template <class T>
class record {
 public:
  struct field {
    std::string key;
    bool required = false;
    std::function<std::unique_ptr<sink>(T&)> make;
  };

  // The expectation named in messages, e.g. "struct SonioxToken".
  void name(std::string_view expecting) { m_name = expecting; }

  template <class M>
  void required(std::string_view key, M T::*member) {
    add(key, true, member);
  }

  template <class M>
  void optional(std::string_view key, M T::*member) {
    add(key, false, member);
  }

  // In array form, missing trailing elements leave optional fields absent instead of failing.
  void allow_short_arrays() noexcept { m_short_arrays = true; }

  // Takes the object form only. For records that a service or a store sends as objects, where
  // a positional array is no form the writer ever used and must not be read as one.
  void objects_only() noexcept { m_objects_only = true; }

  // Refuses members that the table does not declare. For answers whose every member is the
  // reader's business, where an unexpected one means the peer speaks another version.
  void known_members_only() noexcept { m_known_members_only = true; }

  const std::string& expecting() const noexcept { return m_name; }
  const std::vector<field>& fields() const noexcept { return m_fields; }
  bool short_arrays() const noexcept { return m_short_arrays; }
  bool accepts_arrays() const noexcept { return !m_objects_only; }
  bool refuses_unknown_members() const noexcept { return m_known_members_only; }

  // The declared keys in order, for "unknown field" messages. Valid while the table lives.
  std::vector<std::string_view> keys() const {
    std::vector<std::string_view> out;
    out.reserve(m_fields.size());
    for (const auto& f : m_fields)
      out.emplace_back(f.key);
    return out;
  }

  std::optional<std::size_t> find(std::string_view key) const noexcept {
    for (std::size_t i = 0; i < m_fields.size(); ++i) {
      if (m_fields[i].key == key)
        return i;
    }
    return std::nullopt;
  }

  // "struct X with 4 elements", the expectation of a short array.
  std::string length_expectation() const {
    std::string text = m_name + " with " + std::to_string(m_fields.size());
    text += m_fields.size() == 1 ? " element" : " elements";
    return text;
  }

 private:
  template <class M>
  void add(std::string_view key, bool is_required, M T::*member) {
    if (find(key))
      throw std::logic_error("json record declares field twice: " + std::string(key));
    m_fields.push_back(field{std::string(key), is_required, [member](T& target) {
                               return reader<M>::make(target.*member);
                             }});
  }

  std::string m_name;
  std::vector<field> m_fields;
  bool m_short_arrays = false;
  bool m_objects_only = false;
  bool m_known_members_only = false;
};

template <class E>
class variants {
 public:
  // The expectation named when the value is not a string.
  void name(std::string_view expecting) { m_name = expecting; }

  void add(std::string_view text, E value) { m_entries.emplace_back(std::string(text), value); }

  const std::string& expecting() const noexcept { return m_name; }

  const std::pair<std::string, E>* find(std::string_view text) const noexcept {
    for (const auto& entry : m_entries) {
      if (entry.first == text)
        return &entry;
    }
    return nullptr;
  }

  // Views into the stored names, for "unknown variant" messages. Valid while the table lives.
  std::vector<std::string_view> names() const {
    std::vector<std::string_view> out;
    out.reserve(m_entries.size());
    for (const auto& entry : m_entries)
      out.emplace_back(entry.first);
    return out;
  }

 private:
  std::string m_name = "variant identifier";
  std::vector<std::pair<std::string, E>> m_entries;
};

// Built once per type on first use (thread-safe static initialisation) and shared read-only.
template <class T>
const record<T>& record_table() {
  static const record<T> table = [] {
    record<T> r;
    describe(r);
    if (r.expecting().empty())
      throw std::logic_error("json record description needs a name");
    return r;
  }();
  return table;
}

template <class E>
const variants<E>& variant_table() {
  static const variants<E> table = [] {
    variants<E> v;
    describe(v);
    return v;
  }();
  return table;
}

// --- Scalar sinks --------------------------------------------------------------------------------

class string_sink final : public sink {
 public:
  explicit string_sink(std::string& target) noexcept : m_target(target) {}
  std::string expected() const override;
  bool on_string(std::string_view value, read_context& cx) override;

 private:
  std::string& m_target;
};

class bool_sink final : public sink {
 public:
  explicit bool_sink(bool& target) noexcept : m_target(target) {}
  std::string expected() const override;
  bool on_bool(bool value, read_context& cx) override;

 private:
  bool& m_target;
};

// Any JSON number, held as a double.
class double_sink final : public sink {
 public:
  explicit double_sink(double& target) noexcept : m_target(target) {}
  std::string expected() const override;
  bool on_number(const number& value, read_context& cx) override;

 private:
  double& m_target;
};

// Any JSON value, kept as a boost::json::value.
class value_sink final : public sink {
 public:
  explicit value_sink(boost::json::value& target) noexcept : m_target(target) {}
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

 private:
  boost::json::value& m_target;
  std::unique_ptr<value_sink> m_child;
};

// "u32", "i64": the expectation of an integer type.
template <class I>
constexpr std::string_view integer_name() noexcept {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

template <class I>
class integer_sink final : public sink {
 public:
  explicit integer_sink(I& target) noexcept : m_target(target) {}

  std::string expected() const override { return std::string(integer_name<I>()); }

  bool on_number(const number& value, read_context& cx) override {
    switch (value.type) {
      case number::kind::int64:
        if (std::in_range<I>(value.int_value)) {
          m_target = static_cast<I>(value.int_value);
          return true;
        }
        break;
      case number::kind::uint64:
        if (std::in_range<I>(value.uint_value)) {
          m_target = static_cast<I>(value.uint_value);
          return true;
        }
        break;
      case number::kind::floating:
        // An integer too large for any 64-bit type is an integer out of range, not a fraction.
        if (is_integer_beyond_range(value))
          break;
        return cx.invalid_type(unexpected_number(value), integer_name<I>());
    }
    return cx.invalid_value(unexpected_number(value), integer_name<I>());
  }

 private:
  I& m_target;
};

template <class E>
class enum_sink final : public sink {
 public:
  explicit enum_sink(E& target) noexcept : m_target(target) {}

  std::string expected() const override { return variant_table<E>().expecting(); }

  bool on_string(std::string_view value, read_context& cx) override {
    const auto& table = variant_table<E>();
    if (const auto* entry = table.find(value)) {
      m_target = entry->second;
      return true;
    }
    const auto names = table.names();
    return cx.unknown_variant(value, names);
  }

 private:
  E& m_target;
};

// --- Composite sinks -----------------------------------------------------------------------------

// null clears the optional; any other value is read as U into the (newly engaged) optional.
// std::optional<boost::json::value> is the exception: a boost::json::value holds null itself, so
// there the optional tells "member absent" (nullopt) from "member present", null included.
template <class U>
class optional_sink final : public sink {
 public:
  explicit optional_sink(std::optional<U>& target) noexcept : m_target(target) {}

  std::string expected() const override {
    U probe{};
    return reader<U>::make(probe)->expected();
  }

  bool on_null(read_context& cx) override {
    if constexpr (std::is_same_v<U, boost::json::value>) {
      return inner().on_null(cx);
    } else {
      m_inner.reset();
      m_target.reset();
      return true;
    }
  }
  bool on_bool(bool value, read_context& cx) override { return inner().on_bool(value, cx); }
  bool on_number(const number& value, read_context& cx) override {
    return inner().on_number(value, cx);
  }
  bool on_string(std::string_view value, read_context& cx) override {
    return inner().on_string(value, cx);
  }
  bool on_object_begin(read_context& cx) override { return inner().on_object_begin(cx); }
  bool on_array_begin(read_context& cx) override { return inner().on_array_begin(cx); }
  sink* on_key(std::string_view key, read_context& cx) override { return inner().on_key(key, cx); }
  bool on_object_end(read_context& cx) override { return inner().on_object_end(cx); }
  sink* on_element(read_context& cx) override { return inner().on_element(cx); }
  bool on_array_end(read_context& cx) override { return inner().on_array_end(cx); }

 private:
  sink& inner() {
    if (!m_inner) {
      m_target.emplace();
      m_inner = reader<U>::make(*m_target);
    }
    return *m_inner;
  }

  std::optional<U>& m_target;
  std::unique_ptr<sink> m_inner;
};

template <class U>
class vector_sink final : public sink {
 public:
  explicit vector_sink(std::vector<U>& target) noexcept : m_target(target) {}

  std::string expected() const override { return "a sequence"; }

  bool on_array_begin(read_context&) override {
    m_target.clear();
    return true;
  }

  sink* on_element(read_context&) override {
    m_target.emplace_back();
    m_child = reader<U>::make(m_target.back());
    return m_child.get();
  }

  bool on_array_end(read_context&) override { return true; }

 private:
  std::vector<U>& m_target;
  std::unique_ptr<sink> m_child;
};

template <class T>
class record_sink final : public sink {
 public:
  explicit record_sink(T& target)
      : m_target(target), m_table(record_table<T>()), m_seen(m_table.fields().size(), false) {}

  std::string expected() const override { return m_table.expecting(); }

  bool on_object_begin(read_context&) override { return true; }

  sink* on_key(std::string_view key, read_context& cx) override {
    const auto index = m_table.find(key);
    if (!index) {
      if (!m_table.refuses_unknown_members())
        return &cx.skip();
      const auto keys = m_table.keys();
      cx.unknown_field(key, keys);
      return nullptr;
    }
    if (m_seen[*index]) {
      cx.duplicate_field(key);
      return nullptr;
    }
    m_seen[*index] = true;
    m_child = m_table.fields()[*index].make(m_target);
    return m_child.get();
  }

  bool on_object_end(read_context& cx) override {
    const auto& fields = m_table.fields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !m_seen[i])
        return cx.missing_field(fields[i].key);
    }
    return true;
  }

  bool on_array_begin(read_context& cx) override {
    if (!m_table.accepts_arrays())
      return sink::on_array_begin(cx);
    m_count = 0;
    return true;
  }

  sink* on_element(read_context& cx) override {
    const std::size_t index = m_count++;
    const auto& fields = m_table.fields();
    // Extra elements are still parsed so the message can give their number.
    if (index >= fields.size())
      return &cx.skip();
    m_child = fields[index].make(m_target);
    return m_child.get();
  }

  bool on_array_end(read_context& cx) override {
    const auto& fields = m_table.fields();
    if (m_count > fields.size())
      return cx.invalid_length(m_count, "fewer elements in array");
    for (std::size_t i = m_count; i < fields.size(); ++i) {
      if (!m_table.short_arrays() || fields[i].required) {
        return cx.invalid_length(m_count, m_table.length_expectation());
      }
    }
    return true;
  }

 private:
  T& m_target;
  const record<T>& m_table;
  std::vector<bool> m_seen;
  std::size_t m_count = 0;
  std::unique_ptr<sink> m_child;
};

// --- Type to sink --------------------------------------------------------------------------------

template <class T>
struct is_optional : std::false_type {};
template <class U>
struct is_optional<std::optional<U>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class U, class A>
struct is_vector<std::vector<U, A>> : std::true_type {};

template <class>
inline constexpr bool k_unsupported_type = false;

// Specialise for a type whose JSON form the tables cannot express (e.g. a tagged variant); the
// specialisation returns a sink that writes into `target`.
template <class T>
struct reader {
  static std::unique_ptr<sink> make(T& target) {
    if constexpr (std::is_same_v<T, std::string>) {
      return std::make_unique<string_sink>(target);
    } else if constexpr (std::is_same_v<T, bool>) {
      return std::make_unique<bool_sink>(target);
    } else if constexpr (std::is_integral_v<T>) {
      return std::make_unique<integer_sink<T>>(target);
    } else if constexpr (std::is_same_v<T, double>) {
      return std::make_unique<double_sink>(target);
    } else if constexpr (std::is_same_v<T, boost::json::value>) {
      return std::make_unique<value_sink>(target);
    } else if constexpr (is_optional<T>::value) {
      return std::make_unique<optional_sink<typename T::value_type>>(target);
    } else if constexpr (is_vector<T>::value) {
      static_assert(!std::is_same_v<typename T::value_type, bool>,
                    "std::vector<bool> is not supported");
      return std::make_unique<vector_sink<typename T::value_type>>(target);
    } else if constexpr (described_variants<T>) {
      return std::make_unique<enum_sink<T>>(target);
    } else if constexpr (described_record<T>) {
      return std::make_unique<record_sink<T>>(target);
    } else {
      static_assert(k_unsupported_type<T>,
                    "no JSON reader for this type: describe it or specialise json::reader");
    }
  }
};

}  // namespace quillora::json
