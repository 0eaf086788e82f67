/*
 * Turns the usage service's JSON into typed records, writes the request bodies and reads
 * rejections. Each `describe` overload is the field table of one record; `decode_usage_answer`
 * reads a body through those tables, then checks the lease id where the answer has a lease, and
 * gives the same error for either failure. `usage_rejection` goes round the tables and walks the
 * parsed value by hand, because a rejection must still yield an error when its body is not JSON or
 * has an unexpected shape.
 */
#include "backend/usage/usage_wire.hpp"

#include <type_traits>
#include <utility>

#include <boost/json/parse.hpp>

#include "backend/error/redaction.hpp"
#include "backend/json/object_writer.hpp"
#include "backend/json/reader.hpp"

namespace quillora::usage {

namespace {

// Plain range tests, so the locale has no say. A byte above 0x7F fails whether `char` is signed or
// not: 0xC3 compares as -61 or as 195, and both lie outside the ranges.
bool is_lease_id_byte(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '~' || c == '-';
}

// The answer's lease, wherever the record holds it.
const LeaseWire& lease_of(const PrepareResponse& r) noexcept {
  return r.lease;
}
const LeaseWire& lease_of(const OperationResponse& r) noexcept {
  return r.lease;
}

}  // namespace

// The order of these calls is part of the wire format, since an array answer is read by position:
// `id` is element 0 and `stop` element 7. A field added in the middle would shift the ones after
// it.
void describe(json::record<LeaseWire>& r) {
  r.name("struct LeaseWire");
  r.required("id", &LeaseWire::id);
  r.required("status", &LeaseWire::status);
  r.required("lease_version", &LeaseWire::lease_version);
  r.required("billable_seconds", &LeaseWire::billable_seconds);
  r.required("prepared_expires_at", &LeaseWire::prepared_expires_at);
  r.optional("last_heartbeat_at", &LeaseWire::last_heartbeat_at);
  r.optional("stopped_at", &LeaseWire::stopped_at);
  r.required("stop", &LeaseWire::stop);
}

void describe(json::record<ProofWire>& r) {
  r.name("struct ProofWire");
  r.required("audience", &ProofWire::audience);
  r.required("token", &ProofWire::token);
}

void describe(json::record<PrepareResponse>& r) {
  r.name("struct PrepareResponse");
  r.required("lease", &PrepareResponse::lease);
  r.required("proof", &PrepareResponse::proof);
}

void describe(json::record<ProofsWire>& r) {
  r.name("struct ProofsWire");
  r.required("soniox_temp_key", &ProofsWire::soniox_temp_key);
  r.required("tts", &ProofsWire::tts);
}

void describe(json::record<WireError>& r) {
  r.name("struct WireError");
  r.required("code", &WireError::code);
  r.required("message", &WireError::message);
}

void describe(json::record<OperationResponse>& r) {
  r.name("struct OperationResponse");
  r.required("lease", &OperationResponse::lease);
  r.required("replayed", &OperationResponse::replayed);
  r.optional("proofs", &OperationResponse::proofs);
  r.optional("error", &OperationResponse::error);
}

void describe(json::record<UsageSummaryWire>& r) {
  r.name("struct UsageSummaryWire");
  r.required("available_seconds", &UsageSummaryWire::available_seconds);
  r.required("prepared_lease_count", &UsageSummaryWire::prepared_lease_count);
  r.required("active_lease_count", &UsageSummaryWire::active_lease_count);
}

void describe(json::record<UsageSummary>& r) {
  r.name("struct UsageSummary");
  r.required("summary", &UsageSummary::summary);
}

bool is_lease_id(std::string_view id) noexcept {
  // The dot names need their own test because the byte test accepts a dot; "..." goes on to the
  // loop and passes. An empty id would pass the loop too, which would find nothing to refuse.
  if (id.empty() || id == "." || id == "..")
    return false;
  for (const char c : id) {
    if (!is_lease_id_byte(c))
      return false;
  }
  return true;
}

device_auth::EdgeError invalid_usage_response() {
  return device_auth::EdgeError::create("invalid_response",
                                        "Usage service returned an invalid response");
}

template <class R>
boost::system::result<R, device_auth::EdgeError> decode_usage_answer(std::string_view body) {
  auto read = json::read<R>(body);
  if (!read)
    return invalid_usage_response();
  // Must be `if constexpr`: `lease_of` has no overload for `UsageSummary`, so a plain `if` would
  // not compile for that type.
  if constexpr (!std::is_same_v<R, UsageSummary>) {
    if (!is_lease_id(lease_of(*read).id))
      return invalid_usage_response();
  }
  return std::move(*read);
}

// The template's body is visible only here and the header declares these instantiations `extern`,
// so a new answer type needs a line in both places or the program does not link.
template boost::system::result<PrepareResponse, device_auth::EdgeError> decode_usage_answer(
    std::string_view);
template boost::system::result<OperationResponse, device_auth::EdgeError> decode_usage_answer(
    std::string_view);
template boost::system::result<UsageSummary, device_auth::EdgeError> decode_usage_answer(
    std::string_view);

std::string prepare_body(std::string_view client_instance_id, std::string_view idempotency_key) {
  std::string out;
  json::object_writer o(out);
  // Keys come out in the order of these calls, so a new key must go in at its sorted place.
  o.string("client_instance_id", client_instance_id)
      .string("client_type", "desktop")
      .string("idempotency_key", idempotency_key);
  o.end();
  return out;
}

std::string operation_body(std::string_view idempotency_key) {
  std::string out;
  json::object_writer o(out);
  o.string("idempotency_key", idempotency_key);
  o.end();
  return out;
}

device_auth::EdgeError usage_rejection(std::uint16_t status, std::string_view body) {
  boost::system::error_code ec;
  // With an error code, a failed parse gives a null value and does not throw; `if_object` then
  // returns a null pointer and both defaults below stay.
  const boost::json::value parsed = boost::json::parse(body, ec);
  // Points into `parsed`, which must outlive it. For {"error":"x"} it ends on the string "x", so
  // both defaults are used even if the outer object has a "code" of its own.
  const boost::json::value* taken = &parsed;
  if (const auto* object = parsed.if_object()) {
    if (const auto* inner = object->if_contains("error"))
      taken = inner;
  }
  std::string code = "usage_unavailable";
  std::string message = "Usage service rejected request";
  if (const auto* object = taken->if_object()) {
    if (const auto* value = object->if_contains("code"); value && value->is_string())
      code = std::string(value->get_string());
    if (const auto* value = object->if_contains("message"); value && value->is_string())
      message = error::redact_sensitive_text(value->get_string());
  }
  return device_auth::EdgeError::with_status(status, std::move(code), std::move(message));
}

}  // namespace quillora::usage
