// Feeds arbitrary bytes as a command's JSON payload to every argument reader. Besides crashes and
// sanitizer reports it checks that no reader takes a value from a payload that is not JSON text
// (by the grammar: what stands under the keys a reader does not take is not its to judge), that a
// value taken is itself JSON as boost reads it, that a refusal always names its key and command,
// and that a refusal's reply is one JSON string that reads back as the refusal's text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

#include "backend/commands/arguments.hpp"
#include "backend/commands/replies.hpp"
#include "backend/json/member_text.hpp"

namespace {

using namespace quillora::commands;

bool g_payload_is_json_text = false;

// `text` with every "\\uD800" to "\\uDFFF" escape made one that is no surrogate, of the same
// length: only hex digits change, so the grammar stays what it was.
std::string without_surrogate_escapes(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i + 3 < out.size(); ++i) {
    if (out[i] == '\\' && out[i + 1] == 'u' && (out[i + 2] == 'd' || out[i + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(out[i + 3]) != std::string_view::npos)
      out[i + 2] = '0';
  }
  return out;
}

template <class T>
void check(const argument_result<T>& read, const command_item& item) {
  if (read) {
    if (!g_payload_is_json_text)
      std::abort();
    // The value taken was read strictly: as a JSON value of its own, boost reads it too.
    const auto member =
        quillora::json::find_member(std::get<json_payload>(item.request.payload).text, item.key);
    if (member && member->first) {
      boost::system::error_code ec;
      (void)boost::json::parse(member->first->value, ec);
      if (ec && ec != boost::json::error::exponent_overflow)
        std::abort();
    }
    return;
  }
  const std::string& text = read.error().message;
  const std::string prefix = "invalid args `" + std::string(item.key) + "` for command `" +
                             std::string(item.command) + "`: ";
  if (!text.starts_with(prefix))
    std::abort();
  const command_reply reply = reply_argument_error(read.error());
  boost::system::error_code ec;
  const boost::json::value parsed = boost::json::parse(reply.body, ec);
  if (ec || !parsed.is_string())
    std::abort();
  // The texts quoted in a refusal come from parsed, hence valid, UTF-8: nothing is replaced.
  if (parsed.as_string() != text)
    std::abort();
}

std::string_view request_text(const invoke_request& request) {
  return std::get<json_payload>(request.payload).text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const invoke_request request{"fuzz_command",
                               json_payload{std::string(reinterpret_cast<const char*>(data), size)},
                               "controls",
                               {}};
  // JSON text by the grammar: boost, allowed invalid UTF-8 and given no surrogate escapes.
  boost::json::parse_options grammar;
  grammar.max_depth = 4096;
  grammar.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  boost::json::parse(without_surrogate_escapes(request_text(request)), ec, {}, grammar);
  g_payload_is_json_text = !ec || ec == boost::json::error::exponent_overflow;
  const auto at = [&](std::string_view key) {
    return command_item{request.command, key, request};
  };
  check(command_arg_text(at("text")), at("text"));
  check(command_arg_bool(at("flag")), at("flag"));
  check(command_arg_optional_text(at("filter")), at("filter"));
  check(command_arg_u32(at("count")), at("count"));
  check(command_arg_tts_route(at("route")), at("route"));
  check(command_arg_translation_request(at("request")), at("request"));
  check(command_arg_subtitle_preferences(at("preferences")), at("preferences"));
  check(command_arg_session_settings(at("settings")), at("settings"));
  check(command_arg_entitlement_source(at("source")), at("source"));
  return 0;
}
