#include "backend/commands/arguments.hpp"

#include <array>
#include <stdexcept>
#include <utility>

#include <boost/throw_exception.hpp>

#include "backend/json/member_probe.hpp"
#include "backend/json/reader.hpp"

namespace quillora::commands {

void describe(json::record<TranslationRequest>& r) {
  r.name("struct TranslationRequest");
  r.required("text", &TranslationRequest::text);
  r.required("sourceLang", &TranslationRequest::source_lang);
  r.required("targetLang", &TranslationRequest::target_lang);
  r.optional("provider", &TranslationRequest::provider);
}

namespace {

constexpr std::array<std::string_view, 3> k_route_names{"mute", "speaker", "earphone"};
constexpr std::string_view k_single_key_map = "map with a single key";

// The null value of a route's object form.
class route_unit_sink final : public json::sink {
 public:
  std::string expected() const override { return "unit variant"; }
  bool on_null(json::read_context&) override { return true; }
};

class tts_route_sink final : public json::sink {
 public:
  explicit tts_route_sink(TtsOutputRoute& target) noexcept : m_target(target) {}

  std::string expected() const override { return "enum TtsOutputRoute"; }

  bool on_string(std::string_view value, json::read_context& cx) override {
    const auto route = find(value);
    if (!route)
      return cx.unknown_variant(value, k_route_names);
    m_target = *route;
    return true;
  }

  bool on_object_begin(json::read_context&) override { return true; }

  json::sink* on_key(std::string_view key, json::read_context& cx) override {
    if (m_named) {
      cx.invalid_value(json::k_unexpected_map, k_single_key_map);
      return nullptr;
    }
    m_named = find(key);
    if (!m_named) {
      cx.unknown_variant(key, k_route_names);
      return nullptr;
    }
    return &m_unit;
  }

  bool on_object_end(json::read_context& cx) override {
    if (!m_named)
      return cx.invalid_value(json::k_unexpected_map, k_single_key_map);
    m_target = *m_named;
    return true;
  }

 private:
  static std::optional<TtsOutputRoute> find(std::string_view name) noexcept {
    for (const auto route :
         {TtsOutputRoute::mute, TtsOutputRoute::speaker, TtsOutputRoute::earphone}) {
      if (name == to_string(route))
        return route;
    }
    return std::nullopt;
  }

  TtsOutputRoute& m_target;
  std::optional<TtsOutputRoute> m_named;
  route_unit_sink m_unit;
};

// The payload as a whole: hands the value of the one key being read to `value` and lets every
// other value pass. A payload that is not an object holds no key.
class payload_key_sink final : public json::member_probe {
 public:
  payload_key_sink(std::string_view key, json::sink& value) noexcept : m_key(key), m_value(value) {}

  bool found() const noexcept { return m_found; }

 private:
  json::sink* on_member(std::string_view key, json::read_context& cx) override {
    if (key != m_key)
      return &cx.skip();
    if (m_found) {
      cx.duplicate_field(key);
      return nullptr;
    }
    m_found = true;
    return &m_value;
  }

  std::string_view m_key;
  json::sink& m_value;
  bool m_found = false;
};

argument_error invalid_args(const command_item& item, std::string_view reason) {
  std::string text = "invalid args `";
  text += item.key;
  text += "` for command `";
  text += item.command;
  text += "`: ";
  text += reason;
  return argument_error{std::move(text)};
}

std::string bytes_payload_reason(const command_item& item) {
  std::string text = "command ";
  text += item.command;
  text += " expected a value for key ";
  text += item.key;
  text += " but the IPC call used a bytes payload";
  return text;
}

std::string missing_key_reason(const command_item& item) {
  std::string text = "command ";
  text += item.command;
  text += " missing required key ";
  text += item.key;
  return text;
}

// Reads the value of `item.key` through `value`; gives whether the payload object holds the key.
argument_result<bool> read_keyed(const command_item& item, json::sink& value) {
  const auto* payload = std::get_if<json_payload>(&item.request.payload);
  if (!payload)
    return invalid_args(item, bytes_payload_reason(item));
  payload_key_sink root(item.key, value);
  if (auto read = json::read_into(payload->text, root); !read) {
    const json::read_error& error = read.error();
    return invalid_args(
        item, error.kind == json::read_error_kind::syntax ? error.with_position() : error.message);
  }
  return root.found();
}

template <class T>
argument_result<T> read_required(const command_item& item) {
  T out{};
  auto value = json::reader<T>::make(out);
  auto found = read_keyed(item, *value);
  if (!found)
    return std::move(found).error();
  if (!*found)
    return invalid_args(item, missing_key_reason(item));
  value.reset();
  // In place: a text converts to both the value and the error.
  return argument_result<T>(boost::system::in_place_value, std::move(out));
}

}  // namespace

void throw_exception_from_error(const argument_error& error,
                                const boost::source_location& location) {
  boost::throw_exception(std::runtime_error(error.message), location);
}

argument_result<std::string> command_arg_text(const command_item& item) {
  return read_required<std::string>(item);
}

argument_result<bool> command_arg_bool(const command_item& item) {
  return read_required<bool>(item);
}

argument_result<std::optional<std::string>> command_arg_optional_text(const command_item& item) {
  std::optional<std::string> out;
  auto value = json::reader<std::optional<std::string>>::make(out);
  auto found = read_keyed(item, *value);
  if (!found)
    return std::move(found).error();
  value.reset();
  return argument_result<std::optional<std::string>>(boost::system::in_place_value, std::move(out));
}

argument_result<std::uint32_t> command_arg_u32(const command_item& item) {
  return read_required<std::uint32_t>(item);
}

argument_result<TtsOutputRoute> command_arg_tts_route(const command_item& item) {
  TtsOutputRoute out = TtsOutputRoute::mute;
  tts_route_sink value(out);
  auto found = read_keyed(item, value);
  if (!found)
    return std::move(found).error();
  if (!*found)
    return invalid_args(item, missing_key_reason(item));
  return out;
}

argument_result<TranslationRequest> command_arg_translation_request(const command_item& item) {
  return read_required<TranslationRequest>(item);
}

argument_result<SubtitlePreferences> command_arg_subtitle_preferences(const command_item& item) {
  return read_required<SubtitlePreferences>(item);
}

argument_result<session::SessionSettingsInput> command_arg_session_settings(
    const command_item& item) {
  return read_required<session::SessionSettingsInput>(item);
}

argument_result<session::EntitlementSource> command_arg_entitlement_source(
    const command_item& item) {
  return read_required<session::EntitlementSource>(item);
}

argument_result<std::shared_ptr<shell::page_channel>> command_arg_channel(
    const command_item& item) {
  const auto found = item.request.channels.find(item.key);
  if (found == item.request.channels.end() || !found->second)
    return invalid_args(item, missing_key_reason(item));
  return found->second;
}

argument_error state_not_managed(std::string_view command, std::string_view key) {
  std::string text = "state not managed for field `";
  text += key;
  text += "` on command `";
  text += command;
  text += "`. You must call `.manage()` before using this command";
  return argument_error{std::move(text)};
}

}  // namespace quillora::commands
