// Feeds arbitrary bytes to the readers of the desktop API's answers: the five records with their
// checks, and the error envelope. Checks that every refusal is the one fixed error (so no part of
// a body reaches an error text), that an accepted record is an object of exactly its declared
// members (a plain parse agrees, nothing more and nothing less) whose values pass their rules,
// and that a server code is one the body holds and keeps to its alphabet.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "backend/auth/desktop_records.hpp"
#include "backend/auth/desktop_values.hpp"

namespace {

using namespace quillora::auth;

// The RFC 8032 vector's public key, whose fingerprint an accepted registration must carry.
constexpr std::string_view k_public_key = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";
constexpr std::string_view k_polled_id = "6f1c2e3d-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
const std::chrono::system_clock::time_point k_now =
    std::chrono::sys_days(std::chrono::year(2026) / 1 / 5);

void require(bool condition) {
  if (!condition)
    std::abort();
}

template <class T>
bool accepted(const desktop_result<T>& got) {
  if (!got)
    require(got.error() == DesktopAuthError::invalid_response());
  return got.has_value();
}

// The object of an accepted text holds exactly `keys` (the optional ones may be absent). The
// object returned is `v`'s own: `v` must outlive it.
const boost::json::object& exactly(const boost::json::value& v,
                                   std::initializer_list<std::string_view> required,
                                   std::initializer_list<std::string_view> optional = {}) {
  require(v.is_object());
  const auto& o = v.as_object();
  std::size_t present = 0;
  for (const auto key : required) {
    require(o.contains(key));
    ++present;
  }
  for (const auto key : optional)
    present += o.contains(key) ? 1 : 0;
  require(o.size() == present);
  return o;
}

boost::json::value plain(std::string_view text) {
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec);
  require(!ec);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto r = decode_register_response(text, k_public_key); accepted(r)) {
    const auto value = plain(text);
    const auto& o = exactly(value, {"id", "fingerprint", "displayName"});
    require(o.at("id").as_string() == r->id && is_canonical_uuid(r->id));
    require(is_display_text(r->display_name, k_display_name_limit));
    require(r->fingerprint == installation_fingerprint(k_public_key).value());
  }
  if (auto c = decode_pairing_created(text, k_now); accepted(c)) {
    exactly(plain(text), {"id", "qrPayload", "manualCode", "expiresAt", "status"});
    require(c->wire.status == "pending" && is_canonical_uuid(c->wire.id));
    require(c->wire.manual_code.size() == 8);
    const auto now = as_utc_time(k_now);
    require(c->expires_at > now && c->expires_at <= now + std::chrono::seconds(600));
  }
  if (auto p = decode_pairing_poll(text, k_polled_id); accepted(p)) {
    exactly(plain(text), {"id", "expiresAt", "status"});
    require(p->id == k_polled_id && is_pairing_status(p->status));
  }
  if (auto t = decode_desktop_tokens(text, k_now); accepted(t)) {
    exactly(plain(text), {"accessToken", "refreshToken", "expiresAt", "deviceId"});
    require(is_token_text(t->access_token.expose()) && is_token_text(t->refresh_token.expose()));
    require(is_canonical_uuid(t->device_id) && t->expires_at > as_utc_time(k_now));
  }
  if (auto e = decode_entitlements(text); accepted(e)) {
    const auto value = plain(text);
    const auto& o = exactly(value, {"account"});
    const auto& account =
        exactly(o.at("account"), {"source", "displayName", "remainingSeconds"}, {"periodEnd"});
    exactly(account.at("source"), {"type", "id"});
    require(e->source.type == "account" && is_canonical_uuid(e->source.id));
    require(e->remaining_seconds >= 0);
    require(!e->period_end || read_desktop_timestamp(*e->period_end).has_value());
  }
  if (auto code = read_server_code(text)) {
    const auto v = plain(text);
    require(v.at("error").at("code").as_string() == *code);
    require(!code->empty() && code->size() <= 96);
    for (const char ch : *code)
      require((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_');
  }
  const auto error = desktop_error_from_answer(409, text);
  require(error.status == 409 && error.message == "The request conflicts with current state.");
  return 0;
}
