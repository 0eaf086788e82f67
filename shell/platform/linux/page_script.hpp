#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// The page half of the GTK shell's page interface, and the text forms that cross between the
// shell and a page. Nothing here touches GTK: these are the rules, kept apart so they can be
// tested without a display.
//
// A page talks to the shell through one script-message handler with reply, named by
// k_message_handler. The injected script sends every call as an object with three string members:
// "token" (the window's secret, which only frames of the shell's own origin are given), "command"
// and "args" (JSON.stringify of the arguments, sent as text so the back end sees exactly what
// the page wrote). The reply is a string: "1" and the JSON of the value on success, "0" and the
// JSON of the error value on failure.
//
// The shell reaches a page by evaluating a call of the object's deliver function with one
// argument: a JS string literal (js_string_literal) of a JSON envelope, which the page parses:
//   {"ids":[<listener id>...],"event":<name>,"payload":<value>}   an event
//   {"channel":<id>,"message":<value>}                              a channel message
namespace quillora::shell::gtk {

inline constexpr std::string_view k_message_handler = "quillora";
inline constexpr std::string_view k_scheme = "quillora";
inline constexpr std::string_view k_host = "localhost";
inline constexpr std::string_view k_origin = "quillora://localhost";
inline constexpr std::string_view k_listen_command = "plugin:event|listen";
inline constexpr std::string_view k_unlisten_command = "plugin:event|unlisten";

// The script injected at document start into every frame of the shell's origin. `label` and
// `token` are embedded as string literals, so any text is safe.
[[nodiscard]] std::string page_script(std::string_view label, std::string_view token);

// `text` (UTF-8) as a double-quoted JavaScript string literal that evaluates to the same text.
// Besides quotes, backslashes and control characters it escapes U+2028 and U+2029 (line ends
// inside a literal in older engines) and '<' (so "</script>" never appears in the source).
[[nodiscard]] std::string js_string_literal(std::string_view text);

// The script that delivers one JSON envelope to the page's object.
[[nodiscard]] std::string deliver_call(std::string_view envelope_json);

// True when `uri` names the shell's own origin: scheme "quillora", host "localhost", no user
// information and no port (compared case-insensitively as URL parsers do for scheme and host).
[[nodiscard]] bool is_own_origin_uri(std::string_view uri);

// The page's channel references among the top-level members of an arguments object: members
// whose value is exactly {"__quilloraChannel": <non-negative integer>}. Text that is not a JSON
// object has none.
[[nodiscard]] std::map<std::string, std::uint64_t, std::less<>> channel_references(
    std::string_view args_json);

// Whether `text` is one well-formed JSON value (valid UTF-8 included): what a page can parse.
[[nodiscard]] bool is_json_value(std::string_view text);

struct listen_arguments {
  std::string event;
  std::uint64_t handler = 0;
};
// The arguments of the listen and unlisten operations: {"event": text, "handler": id} for
// listen, {"event": text, "eventId": id} for unlisten. None when they are malformed.
[[nodiscard]] std::optional<listen_arguments> parse_listen_arguments(std::string_view args_json,
                                                                     std::string_view id_key);

}  // namespace quillora::shell::gtk
