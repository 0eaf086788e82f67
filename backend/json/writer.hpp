#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

// The compact JSON writer used for everything the program sends: pages, provider, servers.
//
// Output rules:
// - no white space; object keys in the order the object holds them (boost::json::object keeps
//   insertion order, so a form built in its declared order is written in that order);
// - strings as raw UTF-8: only '"', '\\' and the control characters U+0000..U+001F are escaped
//   (\b \f \n \r \t, others as \u00XX); bytes that are not well-formed UTF-8 become U+FFFD, so the
//   output is always valid JSON;
// - integers in decimal; doubles in the shortest text that reads back as the same double, laid out
//   as JavaScript's Number-to-string does (plain digits for 1e-7 < |x| < 1e21, otherwise exponent
//   form such as 1e+21 or 5e-324), with ".0" added to integral values in plain form (1.0, 16.0,
//   -0.0); NaN and the infinities have no JSON form and are written as null.
//
// Writing never fails. Nesting depth is that of the value (values come from our own code or from
// the depth-limited parsers).
namespace quillora::json {

std::string write(const boost::json::value& value);

// Appends the JSON text of `value` to `out`.
void write(std::string& out, const boost::json::value& value);

// Building blocks for writers that produce JSON text directly from a record.
void append_string(std::string& out, std::string_view text);
void append_double(std::string& out, double value);

// The double's text as written by append_double; non-finite values give "NaN", "inf" or "-inf"
// (used in diagnostics such as the reader's "floating point `1.5`" wording).
std::string format_double(double value);

}  // namespace quillora::json
