#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/json/writer.hpp"

// Builds one compact JSON object straight into a text, its keys in the order they are added:
// the writer for records whose key order is fixed (page payloads), without a boost::json::object
// in between. Strings follow writer.hpp's rules (raw UTF-8, only quotes, backslashes and controls
// escaped, malformed bytes as U+FFFD).
//
//     json::object_writer o(out);
//     o.string("id", id).boolean("isFinal", final).string_or_null("bundleId", bundle_id);
//     append_tts_cue(o.key("tts"), cue);  // a nested value appends its own text after key()
//     o.end();
//
// `end()` closes the object; the text is a complete value only after it.
namespace quillora::json {

class object_writer {
 public:
  explicit object_writer(std::string& out) : m_out(out) { m_out += '{'; }

  // Writes the separator and `"k":`; the caller appends the value.
  std::string& key(std::string_view k) {
    if (m_members++ > 0)
      m_out += ',';
    append_string(m_out, k);
    m_out += ':';
    return m_out;
  }

  object_writer& string(std::string_view k, std::string_view value) {
    append_string(key(k), value);
    return *this;
  }

  object_writer& boolean(std::string_view k, bool value) {
    key(k) += value ? "true" : "false";
    return *this;
  }

  template <std::integral I>
  object_writer& integer(std::string_view k, I value) {
    key(k) += std::to_string(value);
    return *this;
  }

  // The key with null when `value` is absent.
  object_writer& string_or_null(std::string_view k, const std::optional<std::string>& value) {
    if (value)
      append_string(key(k), *value);
    else
      key(k) += "null";
    return *this;
  }

  // Leaves the key out when `value` is absent.
  object_writer& string_if_present(std::string_view k, const std::optional<std::string>& value) {
    if (value)
      append_string(key(k), *value);
    return *this;
  }

  object_writer& strings(std::string_view k, const std::vector<std::string>& values) {
    std::string& out = key(k);
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0)
        out += ',';
      append_string(out, values[i]);
    }
    out += ']';
    return *this;
  }

  void end() { m_out += '}'; }

 private:
  std::string& m_out;
  std::size_t m_members = 0;
};

// Appends `[a,b,...]`, each element by `append(out, element)`.
template <class Range, class Append>
void append_array(std::string& out, const Range& items, Append append) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first)
      out += ',';
    first = false;
    append(out, item);
  }
  out += ']';
}

}  // namespace quillora::json
