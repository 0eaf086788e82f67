/*
 * Turns the value under one key of a command's JSON payload into a typed value or an error text
 * for the reply. Required arguments go through read_required, which builds a reader over a local
 * value and passes it to read_keyed; that one finds the member in the payload text and parses just
 * its value. Optional text and the audio route call read_keyed themselves, the first because
 * absence is no error, the second because it has its own sink. Channels come from the request's
 * table instead.
 */
#include "backend/commands/arguments.hpp"

#include <array>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/throw_exception.hpp>

#include "backend/error/redaction.hpp"
#include "backend/json/member_text.hpp"
#include "backend/json/reader.hpp"
#include "backend/text/language_code.hpp"

namespace quillora::commands {

// The order of the fields is also the order of the array form, as in ["hi","en","de",null], and
// decides which absent field is named first. Moving a line therefore changes what the pages may
// send.
void describe(json::record<TranslationRequest>& r) {
  r.name("struct TranslationRequest");
  r.required("text", &TranslationRequest::text);
  r.required("sourceLang", &TranslationRequest::source_lang);
  r.required("targetLang", &TranslationRequest::target_lang);
  r.optional("provider", &TranslationRequest::provider);
}

namespace {

// Only the list quoted when a name is unknown; matching goes through to_string in find, so a new
// route has to be added in both places.
constexpr std::array<std::string_view, 3> k_route_names{"mute", "speaker", "earphone"};
constexpr std::string_view k_single_key_map = "map with a single key";

// The null value of a route's object form.
class route_unit_sink final : public json::sink {
 public:
  std::string expected() const override { return "unit variant"; }
  bool on_null(json::read_context&) override { return true; }
};

// Takes both forms of a route. A string sets the target at once; an object's key waits in m_named
// and reaches the target only when the object closes, so a refused object leaves the target as it
// was.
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
    // Tested before the name is looked up, so {"mute":null,"loud":null} is refused for having a
    // second key and not for the unknown name.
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
    // The empty object {} gets here without a name.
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

argument_error invalid_args(const command_item& item, std::string_view reason) {
  std::string text = "invalid args `";
  text += item.key;
  text += "` for command `";
  text += item.command;
  text += "`: ";
  text += reason;
  // The reason may quote what the page sent; a secret among it goes no further.
  return argument_error{error::redact_sensitive_text(text)};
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
// Only that value is read: what stands under the other keys is looked at for its JSON grammar
// alone, so a number out of range, bytes that are no UTF-8 or a lone surrogate there is no fault
// of this argument. A payload that is not JSON text has no key to blame but the one being read.
argument_result<bool> read_keyed(const command_item& item, json::sink& value) {
  const auto* payload = std::get_if<json_payload>(&item.request.payload);
  if (!payload)
    return invalid_args(item, bytes_payload_reason(item));
  const auto found = json::find_member(payload->text, item.key);
  if (!found)
    return invalid_args(item, found.error().with_position());
  // An absent key is no failure at this level: read_required turns false into the missing key
  // text, while the optional reader takes it as no value.
  if (!found->first)
    return false;
  if (auto read = json::read_into(found->first->value, value); !read) {
    const json::read_error& error = read.error();
    // A conversion error is reported by its message alone. A syntax error has a position counted
    // from the start of the value, since only that text was parsed, so it is shifted by the
    // value's offset to point into the whole payload.
    if (error.kind != json::read_error_kind::syntax)
      return invalid_args(item, error.message);
    return invalid_args(
        item, json::positioned_in(error, payload->text, found->first->offset).with_position());
  }
  // The key twice is ambiguous: refused once the first value has been read, as a reader meets it.
  if (found->repeated)
    return invalid_args(item, "duplicate field `" + std::string(item.key) + "`");
  return true;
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
  // The reader was built over `out`, so it goes before `out` is moved from.
  value.reset();
  // In place: a text converts to both the value and the error.
  return argument_result<T>(boost::system::in_place_value, std::move(out));
}

}  // namespace

// Boost.System calls this when value() is used on a result that holds an argument_error; the reply
// text becomes the text of a std::runtime_error.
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
  // Tests for an error only. The bool inside is ignored because an absent key and null both leave
  // `out` empty.
  if (!found)
    return std::move(found).error();
  value.reset();
  return argument_result<std::optional<std::string>>(boost::system::in_place_value, std::move(out));
}

argument_result<std::uint32_t> command_arg_u32(const command_item& item) {
  return read_required<std::uint32_t>(item);
}

argument_result<std::string> command_arg_language_key(const command_item& item) {
  auto lang = read_required<std::string>(item);
  if (!lang)
    return lang;
  // The limit applies to the normalised key, not to the text as the page sent it.
  std::string key = text::normalize_language_code(*lang);
  // Characters of valid UTF-8: every byte that does not continue one.
  std::size_t length = 0;
  // Continuation bytes have the form 10xxxxxx. For "é", bytes C3 A9, C3 & C0 gives C0 and counts,
  // A9 & C0 gives 80 and does not, so the length is 1.
  for (const char c : key)
    length += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (length > k_max_language_key) {
    return invalid_args(item, "invalid length " + std::to_string(length) +
                                  ", expected a language code of at most " +
                                  std::to_string(k_max_language_key) + " characters");
  }
  return argument_result<std::string>(boost::system::in_place_value, std::move(key));
}

argument_result<TtsOutputRoute> command_arg_tts_route(const command_item& item) {
  // Just a starting value: a missing key or a failed read returns an error before it could be
  // taken for a real mute.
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

argument_result<entitlement::EntitlementSource> command_arg_entitlement_source(
    const command_item& item) {
  return read_required<entitlement::EntitlementSource>(item);
}

argument_result<std::shared_ptr<shell::page_channel>> command_arg_channel(
    const command_item& item) {
  const auto found = item.request.channels.find(item.key);
  // A null channel under the key counts as absent, so a successful result holds a pointer that is
  // not null.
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
