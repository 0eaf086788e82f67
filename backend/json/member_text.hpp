#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <boost/system/result.hpp>

#include "backend/json/read_error.hpp"

// One member of a JSON object, found by its key without reading any value: the text of the value
// as written, for a strict reader to take on its own, or for a caller to hand on byte for byte.
//
// The whole text is checked against the JSON grammar (RFC 8259): objects, arrays, strings with
// their escapes, numbers, literals, white space, nesting at most `max_depth` deep and nothing
// after the value. What the grammar leaves to whoever reads a value is not judged here: the range
// of a number ("1e999", "18446744073709551616"), whether the bytes of a string are UTF-8, whether
// a "\u" escape is half of a surrogate pair. So a member nobody reads cannot make another member
// unreadable. A text that breaks the grammar fails with a syntax `read_error` ("syntax error",
// "invalid UTF-8", "incomplete JSON", "extra data", "recursion limit exceeded") with its line and
// column. Pure; keeps nothing.
namespace quillora::json {

struct member_text {
  std::string_view value;  // the member's value as written, without the white space around it
  std::size_t offset = 0;  // where `value` begins in the whole text
};

struct member_lookup {
  bool object = false;               // the text is an object
  std::optional<member_text> first;  // the first member named `key`
  bool repeated = false;             // `key` names more than one member
};

// The members of the top-level object named `key`. Keys are compared after their escapes are
// decoded, byte for byte ("\u0061" is "a"); a key that does not decode to UTF-8 (invalid bytes, a
// lone surrogate) names nothing. A text that is not an object has no members.
[[nodiscard]] boost::system::result<member_lookup, read_error> find_member(
    std::string_view text, std::string_view key, std::size_t max_depth = 64);

// `error`, read from a part of a text that begins at byte `offset` of `whole`, with its line and
// column counted in `whole`. An error without a position is returned as it is.
[[nodiscard]] read_error positioned_in(read_error error, std::string_view whole,
                                       std::size_t offset);

}  // namespace quillora::json
