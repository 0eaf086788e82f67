/*
 * Builds the JavaScript that gives a page its messaging object, and reads the JSON and URIs used
 * in that traffic. A page call posts the token, the command and its arguments as JSON text; the
 * reply is text whose first character is 1 for success, with a JSON value after it. In the other
 * direction, deliver_call wraps an envelope that the page script routes by listener ids or by
 * channel id. The script from page_script must have run in the page before such a call is
 * evaluated. The native functions keep no state; listeners and channels live in the script's
 * closure.
 */
#include "shell/platform/linux/page_script.hpp"

#include <cctype>
#include <optional>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace quillora::shell::gtk {

namespace {

// The page object. Kept in one raw string; the shell prepends the two constants. The object is
// frozen and the message port captured before any page script runs, so a page cannot swap them.
constexpr std::string_view k_page_script_body = R"js(
  if (window.__QUILLORA_IPC__ !== undefined) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.quillora;
  if (!port) return;
  const post = port.postMessage.bind(port);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const channels = new Map();
  const listeners = new Map();
  let nextId = 1;

  function call(command, args) {
    let text;
    try {
      text = stringify(args === undefined ? {} : args);
    } catch (error) {
      return Promise.reject(String(error));
    }
    if (typeof text !== "string") text = "{}";
    return post({ token: token, command: String(command), args: text }).then((reply) => {
      const value = parse(reply.slice(1));
      if (reply.charAt(0) !== "1") throw value;
      return value;
    });
  }

  class Channel {
    constructor() {
      Object.defineProperty(this, "id", { value: nextId++, enumerable: true });
      this.onmessage = () => {};
      channels.set(this.id, this);
    }
    toJSON() {
      return { __quilloraChannel: this.id };
    }
  }

  function listen(event, handler) {
    const name = String(event);
    const id = nextId++;
    listeners.set(id, { event: name, handler: handler });
    return call("plugin:event|listen", { event: name, handler: id }).then(
      () => () => {
        if (!listeners.delete(id)) return Promise.resolve();
        return call("plugin:event|unlisten", { event: name, eventId: id }).catch(() => {});
      },
      (error) => {
        listeners.delete(id);
        throw error;
      });
  }

  function report(error) {
    if (window.console) window.console.error(error);
  }

  function deliver(text) {
    const envelope = parse(text);
    if (envelope.ids !== undefined) {
      for (const id of envelope.ids) {
        const entry = listeners.get(id);
        if (entry === undefined) continue;
        try {
          entry.handler({ event: envelope.event, id: id, payload: envelope.payload });
        } catch (error) {
          report(error);
        }
      }
      return;
    }
    const channel = channels.get(envelope.channel);
    if (channel === undefined || typeof channel.onmessage !== "function") return;
    try {
      channel.onmessage(envelope.message);
    } catch (error) {
      report(error);
    }
  }

  const ipc = {
    label: label,
    invoke: (command, args) => call(command, args),
    listen: listen,
    Channel: Channel,
  };
  Object.defineProperty(ipc, "__deliver", { value: deliver });
  Object.defineProperty(window, "__QUILLORA_IPC__", {
    value: Object.freeze(ipc),
    writable: false,
    configurable: false,
    enumerable: false,
  });
)js";

void append_unicode_escape(std::string& out, unsigned code) {
  constexpr char k_hex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4)
    out += k_hex[(code >> shift) & 0xf];
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter because std::tolower is undefined for negative values, which a plain char
    // above 0x7f can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Empty, malformed or trailing text gives nullopt instead of a throw. The text null parses well
// and gives an optional that holds a JSON null, so test the optional and not the value.
std::optional<boost::json::value> parse_json(std::string_view text) {
  boost::system::error_code error;
  auto value = boost::json::parse(text, error);
  if (error)
    return std::nullopt;
  return value;
}

// Boost.JSON parses an integer as int64 when it fits and as uint64 only above that, so both kinds
// are checked: 7 arrives as int64. -1, 1.0 and strings give nullopt.
std::optional<std::uint64_t> non_negative_integer(const boost::json::value& value) {
  if (value.is_uint64())
    return value.get_uint64();
  if (value.is_int64() && value.get_int64() >= 0)
    return static_cast<std::uint64_t>(value.get_int64());
  return std::nullopt;
}

}  // namespace

// The constants come first in the function's scope because the body reads them, and the body's
// early returns need the enclosing function. The label is exposed on the page object; the token
// stays in the closure and is sent with each call.
std::string page_script(std::string_view label, std::string_view token) {
  std::string out = "(function () {\n  \"use strict\";\n  const label = ";
  out += js_string_literal(label);
  out += ";\n  const token = ";
  out += js_string_literal(token);
  out += ";";
  out += k_page_script_body;
  out += "})();\n";
  return out;
}

// The result includes its surrounding quotes. Bytes that need no escape are copied as they are, so
// UTF-8 input stays UTF-8.
std::string js_string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte < 0x20 || byte == 0x7f || byte == '<' || byte == '>') {
      // A raw line break would end the literal with a syntax error, and escaping the angle
      // brackets keeps a closing script tag from appearing in the text.
      append_unicode_escape(out, byte);
    } else if (byte == 0xe2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029, which older JavaScript
      // engines treat as line ends inside a string.
      append_unicode_escape(out, static_cast<unsigned char>(text[i + 2]) == 0xa8 ? 0x2028 : 0x2029);
      // With the loop's own increment this passes all three bytes of the sequence.
      i += 2;
    } else {
      out += static_cast<char>(byte);
    }
  }
  out += '"';
  return out;
}

// The envelope is passed as a string, not as an object literal, because the page side parses it:
// {"a":1} is sent as "{\"a\":1}". Text that is not JSON would make that parse throw in the page.
std::string deliver_call(std::string_view envelope_json) {
  std::string out = "window.__QUILLORA_IPC__.__deliver(";
  out += js_string_literal(envelope_json);
  out += ");";
  return out;
}

bool is_own_origin_uri(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos ||
      !equals_ignoring_case(uri.substr(0, scheme_end), k_scheme))
    return false;
  const auto rest = uri.substr(scheme_end + 3);
  // The authority is compared whole, so a port or user part makes the URI foreign. Without a
  // delimiter, the rest of the URI is the authority.
  const auto authority = rest.substr(0, rest.find_first_of("/?#"));
  return equals_ignoring_case(authority, k_host);
}

// Maps argument names to channel ids, looking only at top-level members:
// {"a":{"__quilloraChannel":3},"b":1} gives a = 3. Malformed or non-object arguments give an empty
// map, not an error.
std::map<std::string, std::uint64_t, std::less<>> channel_references(std::string_view args_json) {
  std::map<std::string, std::uint64_t, std::less<>> out;
  const auto value = parse_json(args_json);
  if (!value || !value->is_object())
    return out;
  for (const auto& member : value->get_object()) {
    if (!member.value().is_object())
      continue;
    const auto& reference = member.value().get_object();
    // A serialised Channel has exactly one key, so an object with more keys is left as ordinary
    // data.
    if (reference.size() != 1)
      continue;
    const auto* id = reference.if_contains("__quilloraChannel");
    if (id == nullptr)
      continue;
    if (auto number = non_negative_integer(*id))
      out[std::string(member.key())] = *number;
  }
  return out;
}

bool is_json_value(std::string_view text) {
  return parse_json(text).has_value();
}

// The id's key is a parameter because the page sends it as "handler" when it listens and as
// "eventId" when it unlistens. Other members are ignored; a missing or mistyped one of the two
// gives nullopt.
std::optional<listen_arguments> parse_listen_arguments(std::string_view args_json,
                                                       std::string_view id_key) {
  const auto value = parse_json(args_json);
  if (!value || !value->is_object())
    return std::nullopt;
  const auto& object = value->get_object();
  const auto* event = object.if_contains("event");
  const auto* id = object.if_contains(id_key);
  if (event == nullptr || !event->is_string() || id == nullptr)
    return std::nullopt;
  const auto number = non_negative_integer(*id);
  if (!number)
    return std::nullopt;
  // The event name is copied because the parsed value it belongs to is destroyed on return.
  return listen_arguments{std::string(event->get_string()), *number};
}

}  // namespace quillora::shell::gtk
