#include "tools/ipc_harness/ipc_harness.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "backend/commands/app_commands.hpp"
#include "backend/commands/dispatcher.hpp"

namespace quillora::tools {

namespace {

constexpr std::string_view k_emit_prefix = "emit ";

struct harness_request {
  boost::json::value id;
  std::string window = "controls";
  std::string command;
  std::string payload = "{}";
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
    const auto calls = parts.shell->calls();
    for (std::size_t i = seen_calls; i < calls.size(); ++i)
      if (std::string_view{calls[i]}.starts_with(k_emit_prefix))
        write_event(out, calls[i]);
    seen_calls = calls.size();
    out.flush();
  }
  parts.shell->set_request_handler({});
  return status;
}

}  // namespace quillora::tools
