#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "backend/credentials/secret_string.hpp"
#include "backend/device_auth/edge_error.hpp"
#include "backend/device_auth/secret_field.hpp"
#include "backend/json/sinks.hpp"

// The JSON exchanged with the hosted usage function: the two request bodies the usage client
// writes, the records it decodes from a success (2xx) answer, and the reading of a rejection's
// error envelope.
//
// Reading rules (every record): exactly one JSON value, only JSON white space around it; either
// an object, whose members are taken by their exact names in any order (an unknown member is
// skipped whatever valid JSON it holds, a known member twice is refused, a missing required one
// is refused, a missing or null optional one is absent), or an array holding the fields by
// position in the declared order, every field present (null for an absent optional), no more and
// no fewer. Strings must be valid UTF-8 with valid escapes (no lone surrogate, no raw control);
// integers are non-negative, without fraction or exponent ("-0", "5.0" and "1e3" are refused),
// at most 2^64 - 1; booleans are the two literals. A lease `id` must also be a safe path segment
// (`is_lease_id`), since it goes into the operation's request path.
//
// Proofs are bearer credentials of the relay and of text-to-speech: they are held as
// `secret_string` and never print. No decoder's own description of a failure (which could quote
// the body) leaves this module: every refusal is the one fixed error.
namespace quillora::usage {

// A lease as the service reports it.
struct LeaseWire {
  std::string id;
  std::string status;
  std::uint64_t lease_version = 0;
  std::uint64_t billable_seconds = 0;
  std::string prepared_expires_at;
  std::optional<std::string> last_heartbeat_at;
  std::optional<std::string> stopped_at;
  bool stop = false;
};
void describe(json::record<LeaseWire>& r);

// The proof issued with a prepared lease.
struct ProofWire {
  std::string audience;
  credentials::secret_string token;
};
void describe(json::record<ProofWire>& r);

// The answer to a prepare.
struct PrepareResponse {
  LeaseWire lease;
  ProofWire proof;
};
void describe(json::record<PrepareResponse>& r);

// The proofs of an active lease.
struct ProofsWire {
  credentials::secret_string soniox_temp_key;
  credentials::secret_string tts;
};
void describe(json::record<ProofsWire>& r);

// A problem reported inside a successful operation answer.
struct WireError {
  std::string code;
  std::string message;
};
void describe(json::record<WireError>& r);

// The answer to activate, heartbeat and stop.
struct OperationResponse {
  LeaseWire lease;
  bool replayed = false;
  std::optional<ProofsWire> proofs;
  std::optional<WireError> error;
};
void describe(json::record<OperationResponse>& r);

struct UsageSummaryWire {
  std::uint64_t available_seconds = 0;
  std::uint64_t prepared_lease_count = 0;
  std::uint64_t active_lease_count = 0;
};
void describe(json::record<UsageSummaryWire>& r);

// The answer to the summary request.
struct UsageSummary {
  UsageSummaryWire summary;
};
void describe(json::record<UsageSummary>& r);

// A lease identifier that may stand as one segment of a request path unchanged: one or more of
// A-Z, a-z, 0-9, ".", "_", "~" and "-", and neither "." nor "..". Anything else ("/", "?", "#",
// "%", white space, a byte above 0x7F) could move the bearer-token request to another path.
[[nodiscard]] bool is_lease_id(std::string_view id) noexcept;

// "invalid_response" "Usage service returned an invalid response", no status.
[[nodiscard]] device_auth::EdgeError invalid_usage_response();

// Decodes a 2xx body as `R` (PrepareResponse, OperationResponse or UsageSummary) under the rules
// above; every refusal is `invalid_usage_response()`.
template <class R>
[[nodiscard]] boost::system::result<R, device_auth::EdgeError> decode_usage_answer(
    std::string_view body);

extern template boost::system::result<PrepareResponse, device_auth::EdgeError> decode_usage_answer(
    std::string_view);
extern template boost::system::result<OperationResponse, device_auth::EdgeError>
    decode_usage_answer(std::string_view);
extern template boost::system::result<UsageSummary, device_auth::EdgeError> decode_usage_answer(
    std::string_view);

// The prepare body, compact, keys in byte order:
// {"client_instance_id":D,"client_type":"desktop","idempotency_key":K}.
[[nodiscard]] std::string prepare_body(std::string_view client_instance_id,
                                       std::string_view idempotency_key);
// The lease operation body: {"idempotency_key":K}.
[[nodiscard]] std::string operation_body(std::string_view idempotency_key);

// The error of a rejected request (any status outside 200 to 299), read leniently from its body:
// the body parsed as any JSON value (null when it is not JSON); its "error" member when it is an
// object holding one, else the whole value; from that, "code" and "message" when each is a JSON
// string (empty included), else "usage_unavailable" and "Usage service rejected request". The
// status is kept. The texts are the service's own, passed through the program's redaction.
[[nodiscard]] device_auth::EdgeError usage_rejection(std::uint16_t status, std::string_view body);

}  // namespace quillora::usage
