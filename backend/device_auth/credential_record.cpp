/*
 * Writes a device credential record as a single JSON object inside a secret_string, and reads such
 * text back. On reading, the JSON reader drives an object sink, which hands each known member to a
 * member sink; the values gather in a plain struct, and the record is built from it only after the
 * whole read has succeeded. Refusals use fixed texts, so a stored value does not end up in an
 * error. Writing checks both strings before it produces any output.
 */
#include "backend/device_auth/credential_record.hpp"

#include <array>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/throw_exception.hpp>

#include "backend/json/reader.hpp"
#include "backend/json/sink.hpp"
#include "backend/json/writer.hpp"
#include "backend/text/unicode.hpp"

namespace quillora::device_auth {

// Boost.System calls this when `value()` is used on a result that holds an error. It is found by
// argument-dependent lookup, so it has to stay in the namespace of the error type.
void throw_exception_from_error(const credential_text_error& error,
                                const boost::source_location& location) {
  boost::throw_exception(std::runtime_error("stored credential: " + error.message), location);
}

namespace {

// The generic sinks quote the value they refuse ("invalid type: string \"...\""), and every value
// of a stored credential may be the secret itself. These sinks refuse with the member's rule alone.

constexpr std::string_view k_not_an_object = "invalid stored credential, expected a JSON object";

// The enumerators are indexes into `k_members`, cast in both directions by the sinks, so the two
// must keep the same order. If they drift apart, a value is stored in the wrong field or refused
// with another member's text.
enum class member { version, device_id, refresh_credential, state };

// `required` matters only when the object ends; `refusal` is the complete error text for a value
// of the wrong type or range.
struct member_rule {
  std::string_view name;
  bool required;
  std::string_view refusal;
};

constexpr std::array<member_rule, 4> k_members = {{
    {"version", true, "invalid value for `version`, expected an integer from 0 to 255"},
    {"device_id", true, "invalid value for `device_id`, expected a string"},
    {"refresh_credential", true, "invalid value for `refresh_credential`, expected a string"},
    {"state", false, "invalid value for `state`, expected \"active\" or \"tombstone\""},
}};

// What the read collected; turned into the record once the object has ended.
struct collected {
  std::uint8_t version = 0;
  std::string device_id;
  std::string refresh_credential;
  // The one default that can reach a finished record: `state` is optional, so a text without it
  // reads as active. The other three members are required.
  CredentialState state = CredentialState::active;
};

// Takes the value of a single member. Objects and arrays are refused as they begin, so nothing
// nested is ever collected.
class credential_member_sink final : public json::sink {
 public:
  credential_member_sink(member which, collected& out) : m_which(which), m_out(out) {}

  std::string expected() const override { return std::string(rule().refusal); }

  bool on_null(json::read_context& cx) override { return refuse(cx); }
  bool on_bool(bool, json::read_context& cx) override { return refuse(cx); }
  bool on_object_begin(json::read_context& cx) override { return refuse(cx); }
  bool on_array_begin(json::read_context& cx) override { return refuse(cx); }

  bool on_number(const json::number& value, json::read_context& cx) override {
    // The range is tested before the narrowing cast, since 256 would otherwise become version 0. A
    // number that the reader reports as any kind but int64 is refused whatever its value.
    if (m_which != member::version || value.type != json::number::kind::int64 ||
        value.int_value < 0 || value.int_value > 255) {
      return refuse(cx);
    }
    m_out.version = static_cast<std::uint8_t>(value.int_value);
    return true;
  }

  bool on_string(std::string_view value, json::read_context& cx) override {
    switch (m_which) {
      case member::device_id:
        // The text is copied, so the collected value does not depend on how long the reader's view
        // stays valid.
        m_out.device_id.assign(value);
        return true;
      case member::refresh_credential:
        m_out.refresh_credential.assign(value);
        return true;
      case member::state:
        // The match is exact, so "Active" is refused rather than taken for a default.
        if (value == "active") {
          m_out.state = CredentialState::active;
          return true;
        }
        if (value == "tombstone") {
          m_out.state = CredentialState::tombstone;
          return true;
        }
        return refuse(cx);
      // A version given as a string, such as "1", is refused and not converted.
      case member::version:
        break;
    }
    return refuse(cx);
  }

 private:
  const member_rule& rule() const { return k_members[static_cast<std::size_t>(m_which)]; }
  bool refuse(json::read_context& cx) { return cx.fail(std::string(rule().refusal)); }

  member m_which;
  // Held by reference, so the collected values must outlive this sink.
  collected& m_out;
};

// Accepts only an object at the top level and chooses the sink for each member's value.
class credential_object_sink final : public json::sink {
 public:
  explicit credential_object_sink(collected& out) : m_out(out) {}

  std::string expected() const override { return std::string(k_not_an_object); }

  bool on_null(json::read_context& cx) override { return refuse(cx); }
  bool on_bool(bool, json::read_context& cx) override { return refuse(cx); }
  bool on_number(const json::number&, json::read_context& cx) override { return refuse(cx); }
  bool on_string(std::string_view, json::read_context& cx) override { return refuse(cx); }
  bool on_array_begin(json::read_context& cx) override { return refuse(cx); }
  bool on_object_begin(json::read_context&) override { return true; }

  // Unknown members are skipped, so a text with additional members still reads. They are not
  // tracked in `m_seen`, so repeating one is no error either.
  json::sink* on_key(std::string_view key, json::read_context& cx) override {
    for (std::size_t i = 0; i < k_members.size(); ++i) {
      if (k_members[i].name != key) {
        continue;
      }
      // A repeated member is refused instead of letting the last one win: a second `state` cannot
      // turn an active record into a tombstone.
      if (m_seen[i]) {
        cx.duplicate_field(k_members[i].name);
        return nullptr;
      }
      m_seen[i] = true;
      // One slot serves all members in turn. Replacing its content destroys the previous member's
      // sink, which works because members hold plain values that are finished before the next key
      // arrives. The returned pointer refers into this object.
      m_member.emplace(static_cast<member>(i), m_out);
      return &*m_member;
    }
    return &cx.skip();
  }

  // Missing members are reported in table order, so `{}` names `version` even though three are
  // absent.
  bool on_object_end(json::read_context& cx) override {
    for (std::size_t i = 0; i < k_members.size(); ++i) {
      if (k_members[i].required && !m_seen[i]) {
        return cx.missing_field(k_members[i].name);
      }
    }
    return true;
  }

 private:
  bool refuse(json::read_context& cx) { return cx.fail(std::string(k_not_an_object)); }

  collected& m_out;
  std::array<bool, k_members.size()> m_seen{};
  std::optional<credential_member_sink> m_member;
};

}  // namespace

boost::system::result<credentials::secret_string, credential_text_error> write_credential_record(
    const CredentialRecord& record) {
  // The writer would mend bad bytes into U+FFFD, storing a credential other than the one given.
  if (!text::is_valid_utf8(record.device_id)) {
    return credential_text_error{"`device_id` is not valid UTF-8"};
  }
  if (!text::is_valid_utf8(record.refresh_credential.expose())) {
    return credential_text_error{"`refresh_credential` is not valid UTF-8"};
  }
  // The object is put together by hand in a fixed order, for example
  // {"version":1,"device_id":"d","refresh_credential":"r","state":"active"}. The two strings go
  // through append_string, since quotes or backslashes in them would otherwise break the JSON.
  std::string out = "{\"version\":";
  out += std::to_string(static_cast<unsigned>(record.version));
  out += ",\"device_id\":";
  json::append_string(out, record.device_id);
  out += ",\"refresh_credential\":";
  json::append_string(out, record.refresh_credential.expose());
  out += ",\"state\":";
  // The state is written even when active, so reading this text back does not lean on the default
  // for a missing member.
  out += record.state == CredentialState::tombstone ? "\"tombstone\"" : "\"active\"";
  out += '}';
  return credentials::secret_string(std::move(out));
}

boost::system::result<CredentialRecord, credential_text_error> read_credential_record(
    std::string_view text) {
  collected out;
  {
    // The sink refers to `out`, so `out` is declared before it and the block ends the sink's life
    // before the strings are moved away.
    credential_object_sink root(out);
    if (auto read = json::read_into(text, root); !read) {
      // The message names the fault, never the bytes met there. Its position is left out too: it
      // would tell the length of the secret before it.
      return credential_text_error{std::move(read.error().message)};
    }
  }
  // Reached only after a complete read, when the required members are known to be present and the
  // version to fit its range. A failed read returns an error and no partial record.
  CredentialRecord record;
  record.version = out.version;
  record.device_id = std::move(out.device_id);
  record.refresh_credential = credentials::secret_string(std::move(out.refresh_credential));
  record.state = out.state;
  return record;
}

}  // namespace quillora::device_auth
