/*
 * Turns the faults that device sign-in can meet into plain error values and decides which of them
 * end a usage lease. Texts borrowed from the URL parser, the HTTP client, the transport and the
 * credential store are redacted before they are kept, while create and with_status keep what they
 * are given. Only with_status fills in a status here, so an error mapped from a lower layer is
 * matched by its code alone.
 */
#include "backend/device_auth/edge_error.hpp"

#include <stdexcept>
#include <string_view>
#include <utility>

#include <boost/throw_exception.hpp>

#include "backend/credentials/credential_error.hpp"
#include "backend/error/redaction.hpp"
#include "backend/json/read_error.hpp"
#include "backend/net/net_error.hpp"

namespace quillora::device_auth {

EdgeError EdgeError::create(std::string code, std::string message) {
  return EdgeError{std::move(code), std::move(message), std::nullopt};
}

EdgeError EdgeError::with_status(std::uint16_t status, std::string code, std::string message) {
  return EdgeError{std::move(code), std::move(message), status};
}

EdgeError EdgeError::invalid_url(boost::system::error_code parse_error) {
  return create("invalid_configuration",
                error::redact_sensitive_text("Edge URL is invalid: " + parse_error.message()));
}

EdgeError EdgeError::client_build(const net::net_error& build_error) {
  return create("invalid_configuration", error::redact_sensitive_text(build_error.message));
}

EdgeError EdgeError::network(const net::net_error& transport_error) {
  return create("network_error", error::redact_sensitive_text(transport_error.message));
}

EdgeError EdgeError::credential_store(const credentials::credential_error& error) {
  return create("credential_store_error", error::redact_sensitive_text(error.message()));
}

EdgeError EdgeError::credential_store(const json::read_error& error) {
  // Only the syntax kind gets the first sentence; every other kind of read error falls to
  // "malformed".
  return create("credential_store_error", error.kind == json::read_error_kind::syntax
                                              ? "Stored device credential is not valid JSON"
                                              : "Stored device credential is malformed");
}

bool EdgeError::ends_lease() const noexcept {
  // An absent status is not equal to 401, so a network error goes on to the code list. With 401
  // the code no longer matters.
  if (status == 401)
    return true;
  for (const std::string_view ending :
       {"lease_closed", "lease_revoked", "device_revoked", "usage_exhausted", "lease_exhausted",
        "authentication_required"}) {
    if (code == ending)
      return true;
  }
  return false;
}

void throw_exception_from_error(const EdgeError& error, const boost::source_location& location) {
  // The exception text carries the code but not the message: "network_error" becomes "device
  // sign-in error: network_error".
  boost::throw_exception(std::runtime_error("device sign-in error: " + error.code), location);
}

}  // namespace quillora::device_auth
