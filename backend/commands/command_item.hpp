#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/assert/source_location.hpp>

// What the shell hands the command layer for one page call, and what an argument reader gets.
namespace quillora::commands {

// A JSON payload, kept as the text the page sent. The readers parse it themselves rather than
// take an already built boost::json::value: a value keeps only the last of a key given twice and
// forgets how a number was written, and both decide whether an argument is refused ("24.0" is no
// unsigned integer, a repeated key is ambiguous).
struct json_payload {
  std::string text;
};

// A payload of raw bytes, which the shell can deliver in place of JSON. No keyed argument can be
// read from it.
struct bytes_payload {
  std::vector<std::uint8_t> bytes;
};

using invoke_payload = std::variant<json_payload, bytes_payload>;

// One call from a page, as the dispatcher receives it. The reply goes back through the shell's
// own one-shot handle, which this type does not carry. Plain owned data: a task may take it over.
struct invoke_request {
  std::string command;        // compared byte for byte
  invoke_payload payload;     // normally a JSON object keyed by argument name
  std::string webview_label;  // the calling window: "overlay", "controls" or "audio"
};

// What every argument reader receives: which command reads which key from which request. Views
// only; the request outlives the read. `key` is never empty.
struct command_item {
  std::string_view command;
  std::string_view key;
  const invoke_request& request;
};

// Why an argument could not be taken: the whole text the page receives as the reply, e.g.
// "invalid args `request` for command `translate_mock`: missing field `text`".
struct argument_error {
  std::string message;

  friend bool operator==(const argument_error&, const argument_error&) = default;
};

// Lets boost::system::result<T, argument_error>::value() report a broken expectation.
[[noreturn]] void throw_exception_from_error(const argument_error& error,
                                             const boost::source_location& location);

}  // namespace quillora::commands
