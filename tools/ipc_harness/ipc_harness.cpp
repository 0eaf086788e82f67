#include "tools/ipc_harness/ipc_harness.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>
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

#include "backend/app_shell/app_command_context.hpp"
#include "backend/commands/app_commands.hpp"
#include "backend/commands/dispatcher.hpp"
#include "backend/json/member_text.hpp"
#include "backend/page_protocol/page_events.hpp"
#include "backend/stt/stt_event.hpp"

namespace quillora::tools {

namespace {

constexpr std::string_view k_emit_prefix = "emit ";

struct harness_request {
  boost::json::value id;
  std::string window = "controls";
  std::string command;
  // The arguments as the line wrote them, byte for byte, as the shell hands a page's text on.
  std::string payload = "{}";
  // Set for {"emit": EVENT, "payload": ...}: the event goes out through the back end's own
  // emission function for it, as a background task of the running program would send it.
  std::optional<std::string> emit;
  boost::json::value emit_payload;
};

// "\"key\" " followed by `what`. Built by appending: GCC 12 warns wrongly (-Wrestrict) on a
// chain of + over a temporary.
std::string about_member(std::string_view key, std::string_view what) {
  std::string out;
  out.reserve(key.size() + what.size() + 3);
  out += '"';
  out += key;
  out += "\" ";
  out += what;
  return out;
}

// The text of the line's member `key` (nullopt when absent), or why the line cannot be read.
std::variant<std::optional<std::string_view>, std::string> member_text(std::string_view line,
                                                                       std::string_view key) {
  auto found = json::find_member(line, key);
  if (!found)
    return "not JSON: " + found.error().with_position();
  if (!found->object)
    return std::string{"a request is a JSON object"};
  if (found->repeated)
    return about_member(key, "is given twice");
  if (!found->first)
    return std::optional<std::string_view>{};
  return std::optional<std::string_view>{found->first->value};
}

// The value of the line's member `key` as boost reads it (null when absent), or why not.
std::variant<boost::json::value, std::string> member_value(std::string_view line,
                                                           std::string_view key) {
  auto text = member_text(line, key);
  if (auto* reason = std::get_if<std::string>(&text))
    return std::move(*reason);
  const auto& found = std::get<std::optional<std::string_view>>(text);
  if (!found)
    return boost::json::value{};
  boost::system::error_code ec;
  auto value = boost::json::parse(*found, ec);
  if (ec)
    return about_member(key, "is not JSON: " + ec.message());
  return value;
}

// The request of one line, or the reason it cannot be one. Each member is taken from the line's
// text on its own; the payload stays text, so what the dispatcher receives is what the line holds
// (a "1e999", a key given twice, a "-0"), not what a parse and a new serialisation would make of
// it.
std::variant<harness_request, std::string> read_line(std::string_view line) {
  harness_request request;
  auto id = member_value(line, "id");
  if (auto* reason = std::get_if<std::string>(&id))
    return std::move(*reason);
  request.id = std::move(std::get<boost::json::value>(id));

  auto emit = member_value(line, "emit");
  if (auto* reason = std::get_if<std::string>(&emit))
    return std::move(*reason);
  if (const auto& event = std::get<boost::json::value>(emit); !event.is_null()) {
    if (!event.is_string())
      return std::string{"\"emit\" must be a string"};
    request.emit = std::string{event.get_string()};
    auto payload = member_value(line, "payload");
    if (auto* reason = std::get_if<std::string>(&payload))
      return std::move(*reason);
    request.emit_payload = std::move(std::get<boost::json::value>(payload));
    return request;
  }

  auto command = member_value(line, "command");
  if (auto* reason = std::get_if<std::string>(&command))
    return std::move(*reason);
  const auto& name = std::get<boost::json::value>(command);
  if (!name.is_string())
    return std::string{"\"command\" must be a string"};
  request.command = std::string{name.get_string()};

  auto window = member_value(line, "window");
  if (auto* reason = std::get_if<std::string>(&window))
    return std::move(*reason);
  if (const auto& label = std::get<boost::json::value>(window); !label.is_null()) {
    if (!label.is_string())
      return std::string{"\"window\" must be a string"};
    request.window = std::string{label.get_string()};
  }

  auto payload = member_text(line, "payload");
  if (auto* reason = std::get_if<std::string>(&payload))
    return std::move(*reason);
  if (const auto& text = std::get<std::optional<std::string_view>>(payload))
    request.payload = std::string{*text};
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
  if (*request.emit != events::k_subtitle_update_event)
    return "cannot emit " + quoted(*request.emit);
  auto read = read_subtitle_update(request.emit_payload);
  if (auto* reason = std::get_if<std::string>(&read))
    return *reason;
  if (auto sent = page_protocol::emit_subtitle_update(shell, std::get<stt::SubtitleUpdate>(read));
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

// Writes the shell's events every few milliseconds until stopped, under the output's lock.
class event_streamer {
 public:
  event_streamer(std::ostream& out, const quillora::testing::headless_shell& shell,
                 std::mutex& out_mutex, std::size_t& seen_calls)
      : m_thread([&out, &shell, &out_mutex, &seen_calls, this] {
          std::unique_lock lock(m_mutex);
          while (!m_stopping) {
            m_wake.wait_for(lock, std::chrono::milliseconds(5));
            std::lock_guard written(out_mutex);
            write_events(out, shell, seen_calls);
          }
        }) {}
  ~event_streamer() {
    {
      std::lock_guard lock(m_mutex);
      m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
  }
  event_streamer(const event_streamer&) = delete;
  event_streamer& operator=(const event_streamer&) = delete;

 private:
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stopping = false;  // guarded by m_mutex
  std::thread m_thread;
};

}  // namespace

int run_ipc_harness(const ipc_harness_parts& parts, std::istream& in, std::ostream& out) {
  const commands::command_dispatcher dispatcher(
      parts.executor,
      commands::make_command_bodies(app_shell::make_command_context(parts.state), parts.shell));
  parts.shell->set_request_handler(
      [&dispatcher](shell::page_request& request) { return dispatcher.invoke_handler(request); });
  int status = 0;
  std::mutex out_mutex;
  std::size_t seen_calls = parts.shell->calls().size();  // guarded by out_mutex
  std::optional<event_streamer> streamer;
  if (parts.stream_events)
    streamer.emplace(out, *parts.shell, out_mutex, seen_calls);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos)
      continue;
    auto read = read_line(line);
    if (auto* reason = std::get_if<std::string>(&read)) {
      const std::lock_guard written(out_mutex);
      write_error(out, nullptr, *reason);
      status = 1;
      continue;
    }
    auto& request = std::get<harness_request>(read);
    if (request.emit) {
      const std::lock_guard written(out_mutex);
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
    const std::lock_guard written(out_mutex);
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
  streamer.reset();
  write_events(out, *parts.shell, seen_calls);
  parts.shell->set_request_handler({});
  return status;
}

}  // namespace quillora::tools
