/*
 * Turns answer bodies into typed records and refusal bodies into errors. Each describe overload
 * ties JSON member names to fields, and decode_edge_record runs the strict reader over them,
 * replacing any failure with one fixed error. edge_error_from_envelope goes another way: it parses
 * leniently and falls back to default texts, so an unusable body still gives an error that carries
 * the caller's status.
 */
#include "backend/device_auth/edge_records.hpp"

#include <boost/json/parse.hpp>

#include "backend/error/redaction.hpp"
#include "backend/json/reader.hpp"

namespace quillora::device_auth {

void describe(json::record<CreateResponse>& r) {
  r.name("struct CreateResponse");
  r.required("challenge_id", &CreateResponse::challenge_id);
  r.required("manual_code", &CreateResponse::manual_code);
  r.required("qr_uri", &CreateResponse::qr_uri);
  r.required("expires_at", &CreateResponse::expires_at);
  r.required("poll_secret", &CreateResponse::poll_secret);
  r.objects_only();
}

void describe(json::record<StatusResponse>& r) {
  r.name("struct StatusResponse");
  r.required("status", &StatusResponse::status);
  // Optional, so an answer without a token still decodes; whoever needs the token has to check
  // that it is there.
  r.optional("exchange_token", &StatusResponse::exchange_token);
  r.objects_only();
}

void describe(json::record<Account>& r) {
  r.name("struct Account");
  r.required("display", &Account::display);
  r.objects_only();
}

void describe(json::record<TokenResponse>& r) {
  r.name("struct TokenResponse");
  r.required("access_token", &TokenResponse::access_token);
  r.required("device_id", &TokenResponse::device_id);
  // The record serves both exchange and refresh, so the reader lets this be absent.
  // DeviceAuthManager::refresh makes its own check and refuses an answer without it.
  r.optional("refresh_credential", &TokenResponse::refresh_credential);
  r.optional("account", &TokenResponse::account);
  r.objects_only();
}

EdgeError invalid_edge_response() {
  return EdgeError::create("invalid_response", "Edge response is invalid");
}

template <class R>
boost::system::result<R, EdgeError> decode_edge_record(std::string_view body) {
  auto read = json::read<R>(body);
  if (!read)
    return invalid_edge_response();
  return std::move(*read);
}

// The template body is visible in this source only, so each type that other sources decode needs
// an instantiation here and its extern declaration in the header; a new type without them fails to
// link.
template boost::system::result<CreateResponse, EdgeError> decode_edge_record(std::string_view);
template boost::system::result<StatusResponse, EdgeError> decode_edge_record(std::string_view);
template boost::system::result<TokenResponse, EdgeError> decode_edge_record(std::string_view);
template boost::system::result<boost::json::value, EdgeError> decode_edge_record(std::string_view);

EdgeError edge_error_from_envelope(std::uint16_t status, std::string_view body) {
  boost::system::error_code ec;
  // The error_code overload does not throw on bad JSON but yields null. No object is found in
  // that, so both defaults stay and `ec` needs no look.
  const boost::json::value parsed = boost::json::parse(body, ec);
  const boost::json::value* error_object = &parsed;
  if (const auto* object = parsed.if_object()) {
    // Once "error" exists the outer object is not consulted again: {"error":"denied","code":"x"}
    // gives both default texts, as "denied" is no object.
    if (const auto* inner = object->if_contains("error"))
      error_object = inner;
  }
  std::string code = "edge_error";
  std::string message = "Edge request failed";
  if (const auto* object = error_object->if_object()) {
    // Code and message are picked independently, so {"code":"x","message":5} yields "x" with the
    // default message.
    if (const auto* value = object->if_contains("code"); value && value->is_string())
      code = std::string(value->get_string());
    if (const auto* value = object->if_contains("message"); value && value->is_string())
      message = error::redact_sensitive_text(value->get_string());
  }
  return EdgeError::with_status(status, std::move(code), std::move(message));
}

}  // namespace quillora::device_auth
