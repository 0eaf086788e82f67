#include "tools/ipc_harness/ipc_harness.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "backend/app_shell/page_events.hpp"
#include "backend/commands/app_commands.hpp"
#include "backend/commands/dispatcher.hpp"
#include "backend/stt/stt_event.hpp"

namespace quillora::tools {

namespace {

constexpr std::string_view k_emit_prefix = "emit ";

struct harness_request {
  boost::json::value id;
  std::string window = "controls";
  std::string command;
  std::string payload = "{}";
  // Set for {"emit": EVENT, "payload": ...}: the event goes out through the back end's own
  // emission function for it, as a background task of the running program would send it.
  std::optional<std::string> emit;
  boost::json::value emit_payload;
};

// The request of one line, or the reason it cannot be one.
std::variant<harness_request, std::string> read_line(std::string_view line) {
  boost::system::error_code ec;
  auto parsed = boost::json::parse(line, ec);
  if (ec)
    return "not JSON: " + ec.message();
  const auto* object = parsed.if_object();
  if (!object)
    return std::string{"a request is a JSON object"};
  harness_request request;
  if (const auto* id = object->if_contains("id"))
    request.id = *id;
  if (const auto* emit = object->if_contains("emit")) {
    if (!emit->is_string())
      return std::string{"\"emit\" must be a string"};
    request.emit = std::string{emit->get_string()};
    if (const auto* payload = object->if_contains("payload"))
      request.emit_payload = *payload;
    return request;
  }
  const auto* command = object->if_contains("command");
  if (!command || !command->is_string())
    return std::string{"\"command\" must be a string"};
  request.command = std::string{command->get_string()};
  if (const auto* window = object->if_contains("window")) {
    if (!window->is_string())
      return std::string{"\"window\" must be a string"};
    request.window = std::string{window->get_string()};
  }
  if (const auto* payload = object->if_contains("payload"))
    request.payload = boost::json::serialize(*payload);
  return request;
}

// Built by appending: GCC 12 warns wrongly (-Wrestrict) on a chain of + over a temporary.
std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += text;
  out += '"';
  return out;
}

// A `SubtitleUpdate` in its page form (the keys the overlay receives), or the reason it is not.
std::variant<stt::SubtitleUpdate, std::string> read_subtitle_update(
    const boost::json::value& value) {
  const auto* object = value.if_object();
  if (!object)
    return std::string{"a subtitle update is a JSON object"};
  stt::SubtitleUpdate update;
  const std::pair<std::string_view, std::string*> texts[] = {
      {"id", &update.id},
      {"originalText", &update.original_text},
      {"translatedText", &update.translated_text},
      {"sourceLang", &update.source_lang},
      {"targetLang", &update.target_lang},
  };
  for (const auto& [key, field] : texts) {
    const auto* member = object->if_contains(key);
    if (!member || !member->is_string())
      return quoted(key) + " must be a string";
    *field = std::string{member->get_string()};
  }
  const auto* timestamp = object->if_contains("timestamp");
  if (!timestamp || !timestamp->is_int64())
    return std::string{"\"timestamp\" must be an integer"};
  update.timestamp = timestamp->get_int64();
  const auto* is_final = object->if_contains("isFinal");
  if (!is_final || !is_final->is_bool())
    return std::string{"\"isFinal\" must be a boolean"};
  update.is_final = is_final->get_bool();
  if (const auto* tts = object->if_contains("tts"); tts && !tts->is_null()) {
    const auto* cue = tts->if_object();
    const auto text = [cue](std::string_view key) -> const boost::json::string* {
      const auto* member = cue ? cue->if_contains(key) : nullptr;
      return member ? member->if_string() : nullptr;
    };
    if (!text("text") || !text("lang") || !text("key"))
      return std::string{"\"tts\" must be null or an object of three strings"};
    update.tts = stt::TtsCue{std::string{*text("text")}, std::string{*text("lang")},
                             std::string{*text("key")}};
  }
  return update;
}

// Sends the event of an "emit" line; the reason when it cannot be sent.
std::optional<std::string> emit_event(quillora::testing::headless_shell& shell,
                                      const harness_request& request) {
  if (*request.emit != app_shell::k_subtitle_update_event)
    return "cannot emit " + quoted(*request.emit);
  auto read = read_subtitle_update(request.emit_payload);
  if (auto* reason = std::get_if<std::string>(&read))
    return *reason;
  if (auto sent = app_shell::emit_subtitle_update(shell, std::get<stt::SubtitleUpdate>(read));
      !sent)
    return sent.error().message;
  return std::nullopt;
}

void write_error(std::ostream& out, const boost::json::value* id, std::string_view text) {
  boost::json::object line;
  if (id)
    line["id"] = *id;
  line["error"] = text;
  out << boost::json::serialize(line) << '\n';
}

// "emit LABEL EVENT PAYLOAD" as the headless shell records it; the payload may hold blanks.
void write_event(std::ostream& out, std::string_view call) {
  call.remove_prefix(k_emit_prefix.size());
  const auto label_end = call.find(' ');
  const auto event_end = call.find(' ', label_end + 1);
  if (label_end == std::string_view::npos || event_end == std::string_view::npos)
    return;
  boost::json::object line;
  line["event"] = call.substr(label_end + 1, event_end - label_end - 1);
  line["window"] = call.substr(0, label_end);
  std::string text = boost::json::serialize(line);
  text.pop_back();  // the closing brace: the payload goes in as the body wrote it
  text += ",\"payload\":";
  text += call.substr(event_end + 1);
  text += '}';
  out << text << '\n';
}

// Writes the events the shell recorded since `seen_calls`, and moves it on.
void write_events(std::ostream& out, const quillora::testing::headless_shell& shell,
                  std::size_t& seen_calls) {
  const auto calls = shell.calls();
  for (std::size_t i = seen_calls; i < calls.size(); ++i)
    if (std::string_view{calls[i]}.starts_with(k_emit_prefix))
      write_event(out, calls[i]);
  seen_calls = calls.size();
  out.flush();
}

}  // namespace

int run_ipc_harness(const ipc_harness_parts& parts, std::istream& in, std::ostream& out) {
  const commands::command_dispatcher dispatcher(
      parts.executor, commands::make_command_bodies(parts.state, parts.shell));
  parts.shell->set_request_handler(
      [&dispatcher](shell::page_request& request) { return dispatcher.invoke_handler(request); });
  int status = 0;
  std::size_t seen_calls = parts.shell->calls().size();
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos)
      continue;
    auto read = read_line(line);
    if (auto* reason = std::get_if<std::string>(&read)) {
      write_error(out, nullptr, *reason);
      status = 1;
      continue;
    }
    auto& request = std::get<harness_request>(read);
    if (request.emit) {
      if (auto reason = emit_event(*parts.shell, request)) {
        write_error(out, &request.id, *reason);
        status = 1;
      } else {
        boost::json::object head;
        head["id"] = request.id;
        head["ok"] = true;
        head["reply"] = nullptr;
        out << boost::json::serialize(head) << '\n';
      }
      write_events(out, *parts.shell, seen_calls);
      continue;
    }
    auto record = parts.shell->fire_page_request(request.window, request.command,
                                                 shell::json_payload{request.payload});
    const auto deadline = std::chrono::steady_clock::now() + parts.reply_limit;
    for (;;) {
      parts.shell->run_main_thread_tasks();
      if (record->reply() || std::chrono::steady_clock::now() >= deadline)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    parts.shell->run_main_thread_tasks();
    if (const auto reply = record->reply()) {
      boost::json::object head;
      head["id"] = request.id;
      head["ok"] = reply->ok;
      std::string text = boost::json::serialize(head);
      text.pop_back();
      text += ",\"reply\":";
      text += reply->json;
      text += '}';
      out << text << '\n';
    } else {
      write_error(out, &request.id, "no reply within the limit");
      status = 1;
    }
    write_events(out, *parts.shell, seen_calls);
  }
  parts.shell->set_request_handler({});
  return status;
}

}  // namespace quillora::tools
