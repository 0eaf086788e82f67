/*
 * Turns response bodies into typed records and writes two request bodies. Each decoder goes
 * through read_record, which fills the struct from the member list its describe overload declares,
 * then applies the value checks of desktop_values and gives up at the first one that fails. Error
 * answers take another path: desktop_error_from_answer starts from the status and lets
 * read_server_code refine only the code. Nothing is kept between calls, so they may come in any
 * order, and the time is always passed in.
 */
#include "backend/auth/desktop_records.hpp"

#include <utility>

#include "backend/auth/desktop_values.hpp"
#include "backend/json/object_writer.hpp"
#include "backend/json/reader.hpp"
#include "backend/text/unicode.hpp"

namespace quillora::auth {

// The answer records: objects only, every member declared.
void describe(json::record<RegisterResponse>& r) {
  // The describe overloads live in the same namespace as their records, where argument-dependent
  // lookup on json::record<T> finds them; moving one elsewhere would hide it from that lookup.
  r.name("struct RegisterResponse");
  r.required("id", &RegisterResponse::id);
  r.required("fingerprint", &RegisterResponse::fingerprint);
  r.required("displayName", &RegisterResponse::display_name);
  r.objects_only();
  r.known_members_only();
}

void describe(json::record<PairingCreatedWire>& r) {
  r.name("struct PairingCreatedWire");
  r.required("id", &PairingCreatedWire::id);
  r.required("qrPayload", &PairingCreatedWire::qr_payload);
  r.required("manualCode", &PairingCreatedWire::manual_code);
  r.required("expiresAt", &PairingCreatedWire::expires_at);
  r.required("status", &PairingCreatedWire::status);
  r.objects_only();
  r.known_members_only();
}

void describe(json::record<PairingPollWire>& r) {
  r.name("struct PairingPollWire");
  r.required("id", &PairingPollWire::id);
  r.required("expiresAt", &PairingPollWire::expires_at);
  r.required("status", &PairingPollWire::status);
  r.objects_only();
  r.known_members_only();
}

void describe(json::record<DesktopTokensWire>& r) {
  r.name("struct DesktopTokensWire");
  r.required("accessToken", &DesktopTokensWire::access_token);
  r.required("refreshToken", &DesktopTokensWire::refresh_token);
  r.required("expiresAt", &DesktopTokensWire::expires_at);
  r.required("deviceId", &DesktopTokensWire::device_id);
  r.objects_only();
  r.known_members_only();
}

void describe(json::record<EntitlementSourceWire>& r) {
  r.name("struct EntitlementSourceWire");
  r.required("type", &EntitlementSourceWire::type);
  r.required("id", &EntitlementSourceWire::id);
  r.objects_only();
  r.known_members_only();
}

void describe(json::record<AccountEntitlementWire>& r) {
  r.name("struct AccountEntitlementWire");
  r.required("source", &AccountEntitlementWire::source);
  r.required("displayName", &AccountEntitlementWire::display_name);
  r.required("remainingSeconds", &AccountEntitlementWire::remaining_seconds);
  // The one optional member: when it is missing, period_end stays empty and to_account_entitlement
  // hands that emptiness on.
  r.optional("periodEnd", &AccountEntitlementWire::period_end);
  r.objects_only();
  r.known_members_only();
}

void describe(json::record<EntitlementsWire>& r) {
  r.name("struct EntitlementsWire");
  r.required("account", &EntitlementsWire::account);
  r.objects_only();
  r.known_members_only();
}

namespace {

// The error envelope: what it does not know is skipped.
struct backend_error {
  std::string code;
};
struct backend_error_envelope {
  backend_error error;
};

void describe(json::record<backend_error>& r) {
  r.name("struct BackendError");
  // Still required although other members may vary: {"error":{}} yields no server code, so the
  // code derived from the status stands.
  r.required("code", &backend_error::code);
  r.objects_only();
}

void describe(json::record<backend_error_envelope>& r) {
  r.name("struct BackendErrorEnvelope");
  r.required("error", &backend_error_envelope::error);
  r.objects_only();
}

constexpr std::size_t k_max_server_code = 96;
constexpr std::chrono::seconds k_max_pairing_lifetime{600};

template <class T>
desktop_result<T> read_record(std::string_view body) {
  auto read = json::read<T>(body);
  if (!read)
    return DesktopAuthError::invalid_response();
  // The record sits inside a result of another type, so without the move its strings would be
  // copied.
  return std::move(*read);
}

bool is_manual_code(std::string_view code) noexcept {
  // The code is handled as text, so leading zeros count: "00401234" passes, while "401234" fails
  // on its length.
  if (code.size() != 8)
    return false;
  for (const char c : code) {
    if (c < '0' || c > '9')
      return false;
  }
  return true;
}

bool is_server_code_text(std::string_view code) noexcept {
  // The empty case needs its own test, because the loop below would accept a text without
  // characters.
  if (code.empty() || code.size() > k_max_server_code)
    return false;
  for (const char c : code) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  }
  return true;
}

}  // namespace

// Sets the source type to account without looking at the wire's type text. This relies on
// decode_entitlements having refused every other type, so pass only records that came from it.
entitlement::AccountEntitlement to_account_entitlement(const AccountEntitlementWire& account) {
  return entitlement::AccountEntitlement{
      entitlement::EntitlementSource{entitlement::EntitlementSourceType::account,
                                     account.source.id},
      account.display_name, account.remaining_seconds, account.period_end};
}

desktop_result<RegisterResponse> decode_register_response(std::string_view body,
                                                          std::string_view public_key_text) {
  auto answer = read_record<RegisterResponse>(body);
  if (!answer)
    return answer;
  if (!is_canonical_uuid(answer->id) ||
      !is_display_text(answer->display_name, k_display_name_limit) ||
      !is_fingerprint_text(answer->fingerprint)) {
    return DesktopAuthError::invalid_response();
  }
  // Recomputes the fingerprint from the key text, so a well-formed answer about a different key is
  // refused. A key text that does not decode ends in the same error.
  const auto own = installation_fingerprint(public_key_text);
  if (!own || *own != answer->fingerprint)
    return DesktopAuthError::invalid_response();
  return answer;
}

desktop_result<pairing_created> decode_pairing_created(std::string_view body,
                                                       std::chrono::system_clock::time_point now) {
  auto answer = read_record<PairingCreatedWire>(body);
  // The reader's result holds a different type from this function's, so only its error can be
  // passed on.
  if (!answer)
    return answer.error();
  // A known status is not enough here: "approved" is in the list but is refused, since a new
  // pairing must start as "pending".
  if (!is_pairing_status(answer->status) || answer->status != "pending" ||
      !is_canonical_uuid(answer->id) || !is_display_text(answer->qr_payload, k_qr_payload_limit) ||
      !is_manual_code(answer->manual_code)) {
    return DesktopAuthError::invalid_response();
  }
  const auto expires = read_desktop_timestamp(answer->expires_at);
  const auto at = as_utc_time(now);
  // The emptiness test comes first because the others dereference expires. With now at 12:00:00,
  // an end at 12:00:00 is refused, 12:10:00 is accepted and 12:10:01 is refused.
  if (!expires || !(*expires > at) || *expires > at + k_max_pairing_lifetime)
    return DesktopAuthError::invalid_response();
  return pairing_created{std::move(*answer), *expires};
}

desktop_result<PairingPollWire> decode_pairing_poll(std::string_view body,
                                                    std::string_view polled_id) {
  auto answer = read_record<PairingPollWire>(body);
  if (!answer)
    return answer;
  // The timestamp is parsed only to prove it readable and the instant is dropped, so a pairing
  // whose end has passed still decodes and its status reaches the caller.
  if (!is_canonical_uuid(answer->id) || answer->id != polled_id ||
      !read_desktop_timestamp(answer->expires_at) || !is_pairing_status(answer->status)) {
    return DesktopAuthError::invalid_response();
  }
  return answer;
}

desktop_result<desktop_tokens> decode_desktop_tokens(std::string_view body,
                                                     std::chrono::system_clock::time_point now) {
  auto answer = read_record<DesktopTokensWire>(body);
  if (!answer)
    return answer.error();
  if (!is_token_text(answer->access_token) || !is_token_text(answer->refresh_token) ||
      !is_canonical_uuid(answer->device_id)) {
    return DesktopAuthError::invalid_response();
  }
  const auto expires = read_desktop_timestamp(answer->expires_at);
  // An expiry equal to now already counts as over. Unlike a pairing's end, this one has no upper
  // bound.
  if (!expires || !(*expires > as_utc_time(now)))
    return DesktopAuthError::invalid_response();
  // The strings are moved out only after the last check, and answer must not be read afterwards.
  // The expiry was parsed earlier into its own instant.
  return desktop_tokens{credentials::secret_string(std::move(answer->access_token)),
                        credentials::secret_string(std::move(answer->refresh_token)),
                        std::move(answer->device_id), *expires};
}

desktop_result<AccountEntitlementWire> decode_entitlements(std::string_view body) {
  auto answer = read_record<EntitlementsWire>(body);
  if (!answer)
    return answer.error();
  AccountEntitlementWire& account = answer->account;
  // Zero remaining seconds is accepted and only negative values are refused. A present periodEnd
  // is parsed as a test, but the record keeps its text.
  if (account.source.type != "account" || !is_canonical_uuid(account.source.id) ||
      !is_display_text(account.display_name, k_display_name_limit) ||
      account.remaining_seconds < 0 ||
      (account.period_end && !read_desktop_timestamp(*account.period_end))) {
    return DesktopAuthError::invalid_response();
  }
  // account is a reference into answer, so a plain return would copy the record instead of moving
  // it.
  return std::move(account);
}

std::optional<std::string> read_server_code(std::string_view body) {
  // A body that is not such an envelope, for instance an HTML page, is no error here: the result
  // is simply empty.
  auto envelope = json::read<backend_error_envelope>(body);
  if (!envelope || !is_server_code_text(envelope->error.code))
    return std::nullopt;
  return std::move(envelope->error.code);
}

DesktopAuthError desktop_error_from_answer(std::uint16_t status, std::string_view body) {
  DesktopAuthError error = desktop_error_from_status(status);
  if (const auto code = read_server_code(body)) {
    // Only the code is overwritten, and only by a code that known_server_code recognises; status
    // and message stay as desktop_error_from_status set them.
    if (const auto known = known_server_code(*code))
      error.code = *known;
  }
  return error;
}

desktop_result<std::string> write_registration_body(std::string_view public_key_text,
                                                    std::string_view display_name) {
  if (!text::is_valid_utf8(public_key_text) || !text::is_valid_utf8(display_name))
    return DesktopAuthError::invalid_request();
  std::string out;
  json::object_writer o(out);
  o.string("publicKey", public_key_text).string("displayName", display_name);
  // The writer appends to out, so the object has to be closed before out is moved away.
  o.end();
  // In place: a text would also convert to the error.
  return desktop_result<std::string>(boost::system::in_place_value, std::move(out));
}

desktop_result<credentials::secret_string> write_refresh_body(
    const credentials::secret_string& refresh_token) {
  if (!text::is_valid_utf8(refresh_token.expose()))
    return DesktopAuthError::invalid_request();
  std::string out;
  // The frame {"refreshToken":""} takes 19 bytes, which leaves 13 of the 32 for escapes. Within
  // that the text needs no reallocation, which would leave a partial copy of the token in freed
  // memory.
  out.reserve(refresh_token.size() + 32);
  json::object_writer o(out);
  o.string("refreshToken", refresh_token.expose());
  o.end();
  // The whole body is wrapped as a secret because it contains the token in clear.
  return credentials::secret_string(std::move(out));
}

}  // namespace quillora::auth
