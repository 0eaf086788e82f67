#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/assert/source_location.hpp>

#include "shell/shell.hpp"

// What the shell hands the command layer for one page call, and what an argument reader gets.
namespace quillora::commands {

// The payload forms as the shell delivers them: JSON text kept as the page sent it, or raw bytes.
using shell::bytes_payload;
using shell::json_payload;
using invoke_payload = shell::request_payload;

// One call from a page, as the dispatcher receives it. The reply goes back through the shell's
// own one-shot handle, which this type does not carry. Plain owned data: a task may take it over.
struct invoke_request {
  std::string command;        // compared byte for byte
  invoke_payload payload;     // normally a JSON object keyed by argument name
  std::string webview_label;  // the calling window: "overlay", "controls" or "audio"
  // The page's channels among the top-level arguments, as the shell resolved them.
  std::map<std::string, std::shared_ptr<shell::page_channel>, std::less<>> channels;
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
