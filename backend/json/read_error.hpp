#pragma once

#include <cstddef>
#include <string>

#include <boost/assert/source_location.hpp>

namespace quillora::json {

enum class read_error_kind {
  // The text is not one complete JSON value (bad syntax, invalid UTF-8, trailing data, too deep).
  syntax,
  // The text is JSON but does not have the shape of the record being read.
  data,
};

// Why a strict read failed. `message` is in the reader's conventional wording ("missing field
// `text`", "invalid type: null, expected a string", "incomplete JSON"); callers that quote it to
// the user choose whether to add the position.
struct read_error {
  read_error_kind kind = read_error_kind::data;
  std::string message;
  // 1-based line and the number of bytes read on that line where the reader stopped; both 0 when
  // the input was an already-parsed value.
  std::size_t line = 0;
  std::size_t column = 0;

  // `message` followed by " at line L column C" when the position is known.
  std::string with_position() const;
};

// Lets boost::system::result<T, read_error>::value() report a broken expectation.
[[noreturn]] void throw_exception_from_error(const read_error& error,
                                             const boost::source_location& location);

}  // namespace quillora::json
