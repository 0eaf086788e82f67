// Feeds arbitrary bytes to the readers of the device-auth function's answers: the three records
// and any-JSON of a 2xx body, and the error envelope of a refusal. Checks that every refusal of a
// 2xx body is the one fixed error (so no part of a body reaches an error text), that an accepted
// record agrees with a plain JSON parse of the same text, and that the envelope's code and
// message are its defaults or strings the body holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "backend/device_auth/edge_records.hpp"
#include "backend/error/redaction.hpp"

namespace {

using namespace quillora::device_auth;

void require(bool condition) {
  if (!condition)
    std::abort();
}

// The object a plain parse reads from an accepted text (a repeated key, which the strict reader
// refuses, cannot reach here).
boost::json::object plain_object(std::string_view text) {
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec);
  require(!ec && value.is_object());
  return std::move(value.as_object());
}

void require_string(const boost::json::object& o, std::string_view key, std::string_view value) {
  const auto* member = o.if_contains(key);
  require(member != nullptr && member->is_string() && member->get_string() == value);
}

// An optional string: absent or null when the record has none.
template <class Secret>
void require_optional(const boost::json::object& o, std::string_view key,
                      const std::optional<Secret>& field) {
  const auto* member = o.if_contains(key);
  if (!field) {
    require(member == nullptr || member->is_null());
  } else {
    require_string(o, key, field->expose());
  }
}

template <class R>
boost::system::result<R, EdgeError> decoded(std::string_view text) {
  auto got = decode_edge_record<R>(text);
  if (!got)
    require(got.error() == invalid_edge_response());
  return got;
}

bool holds_string(const boost::json::value& v, std::string_view text) {
  if (const auto* s = v.if_string())
    return *s == text;
  if (const auto* o = v.if_object()) {
    for (const auto& member : *o) {
      if (holds_string(member.value(), text))
        return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto created = decoded<CreateResponse>(text)) {
    const auto o = plain_object(text);
    require_string(o, "challenge_id", created->challenge_id);
    require_string(o, "manual_code", created->manual_code.expose());
    require_string(o, "qr_uri", created->qr_uri.expose());
    require_string(o, "expires_at", created->expires_at);
    require_string(o, "poll_secret", created->poll_secret.expose());
  }
  if (auto status = decoded<StatusResponse>(text)) {
    const auto o = plain_object(text);
    require_string(o, "status", status->status);
    require_optional(o, "exchange_token", status->exchange_token);
  }
  if (auto token = decoded<TokenResponse>(text)) {
    const auto o = plain_object(text);
    require_string(o, "access_token", token->access_token.expose());
    require_string(o, "device_id", token->device_id);
    require_optional(o, "refresh_credential", token->refresh_credential);
    const auto* account = o.if_contains("account");
    if (!token->account) {
      require(account == nullptr || account->is_null());
    } else {
      require(account != nullptr && account->is_object());
      require_string(account->as_object(), "display", token->account->display);
    }
  }
  if (auto any = decoded<boost::json::value>(text)) {
    boost::system::error_code ec;
    (void)boost::json::parse(text, ec);
    require(!ec);
  }

  const auto refusal = edge_error_from_envelope(400, text);
  require(refusal.status == 400);
  boost::system::error_code ec;
  const auto parsed = boost::json::parse(text, ec);
  require(refusal.code == "edge_error" || holds_string(parsed, refusal.code));
  require(refusal.message == "Edge request failed" ||
          refusal.message == quillora::error::redact_sensitive_text(refusal.message));
  return 0;
}
