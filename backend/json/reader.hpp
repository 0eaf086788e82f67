#pragma once

#include <cstddef>
#include <string_view>

#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include "backend/json/read_error.hpp"
#include "backend/json/sink.hpp"
#include "backend/json/sinks.hpp"

// Strict readers: JSON text (or an already parsed value) into a described C++ type.
//
// Text is parsed with boost::json::basic_parser: UTF-8 is validated and escapes decoded; no
// comments, no trailing commas; white space around the value is allowed and anything else after it
// is refused. A text that is not valid JSON always fails with a syntax error, even when its valid
// beginning already broke a rule of the record: the text is judged as a whole JSON value first.
namespace quillora::json {

struct read_options {
  // Deepest nesting of arrays and objects accepted; deeper input fails with
  // "recursion limit exceeded".
  std::size_t max_depth = 64;
};

// Drives `root` with the events of `text`.
boost::system::result<void, read_error> read_into(std::string_view text, sink& root,
                                                  const read_options& options = {});

// Drives `root` with the events of `value`. Errors carry no position. A value cannot hold a
// repeated key, so "duplicate field" never arises here.
boost::system::result<void, read_error> read_value_into(const boost::json::value& value, sink& root,
                                                        const read_options& options = {});

template <class T>
boost::system::result<T, read_error> read(std::string_view text, const read_options& options = {}) {
  T out{};
  auto root = reader<T>::make(out);
  if (auto done = read_into(text, *root, options); !done)
    return done.error();
  root.reset();
  return out;
}

template <class T>
boost::system::result<T, read_error> read_value(const boost::json::value& value,
                                                const read_options& options = {}) {
  T out{};
  auto root = reader<T>::make(out);
  if (auto done = read_value_into(value, *root, options); !done)
    return done.error();
  root.reset();
  return out;
}

}  // namespace quillora::json
