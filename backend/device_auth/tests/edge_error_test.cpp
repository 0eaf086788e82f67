// The constructors of EdgeError: which code each gives, and that the texts taken from lower
// layers keep no secret.
#include "backend/device_auth/edge_error.hpp"

#include <gtest/gtest.h>
#include <boost/url/error.hpp>

#include "backend/credentials/credential_error.hpp"
#include "backend/json/read_error.hpp"
#include "backend/net/net_error.hpp"

namespace quillora::device_auth {
namespace {

// Each row sets a built error beside one written out as code, message and optional status. The net
// error given to client_build comes out as invalid_configuration and the one given to network as
// network_error, both with their text kept, so a caller can tell a bad setup from a failed
// connection by the code alone.
TEST(EdgeErrorConstructors, CodesAndTexts) {
  const struct {
    EdgeError got;
    EdgeError expected;
  } cases[] = {
      {EdgeError::create("network_error", "No route."),
       EdgeError{"network_error", "No route.", std::nullopt}},
      {EdgeError::with_status(401, "device_revoked", "Revoked."),
       EdgeError{"device_revoked", "Revoked.", 401}},
      {EdgeError::client_build(net::make_net_error(net::net_error_kind::tls_failed, "Bad anchor")),
       EdgeError{"invalid_configuration", "Bad anchor", std::nullopt}},
      {EdgeError::network(net::make_net_error(net::net_error_kind::connect_failed, "Refused")),
       EdgeError{"network_error", "Refused", std::nullopt}},
      {EdgeError::credential_store(credentials::credential_error::no_storage_access("locked")),
       EdgeError{"credential_store_error",
                 credentials::credential_error::no_storage_access("locked").message(),
                 std::nullopt}},
  };
  // The credential store row takes its expected text from message() of an equal credential_error,
  // so a change of that wording does not break it. The other rows spell their text out.
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.expected);
  }
  // The wording for a bad URL is left open here: the code is fixed, the message must hold
  // something, and there is no status, since no server has answered.
  const auto url = EdgeError::invalid_url(boost::urls::error::bad_pct_hexdig);
  EXPECT_EQ(url.code, "invalid_configuration");
  EXPECT_FALSE(url.message.empty());
  EXPECT_FALSE(url.status);
}

// A lower layer's text that quotes a secret loses it; the stored record's reader is never quoted.
TEST(EdgeErrorConstructors, NoSecretPassesThrough) {
  // The token follows "Bearer " as it would in a quoted header. The form of the replacement is
  // left open here; the ErrorEnvelope test pins it as "[REDACTED]".
  const auto network = EdgeError::network(net::make_net_error(
      net::net_error_kind::send_failed, "Sending Authorization: Bearer at-123 failed"));
  EXPECT_EQ(network.message.find("at-123"), std::string::npos);

  // Both kinds carry the same text with the quoted "rc-123", so the result must not depend on
  // which kind the reader reports.
  for (const auto kind : {json::read_error_kind::syntax, json::read_error_kind::data}) {
    const json::read_error read{kind, R"(invalid type: string "rc-123", expected a boolean)", 1,
                                20};
    const auto stored = EdgeError::credential_store(read);
    EXPECT_EQ(stored.code, "credential_store_error");
    EXPECT_EQ(stored.message.find("rc-123"), std::string::npos);
    // An empty message would also pass the search for "rc-123", so this line makes sure that a
    // text is still given.
    EXPECT_FALSE(stored.message.empty());
  }
}

// Two separate grounds end a lease. Status 401 does so even with the code network_error, which
// without a status does not; and a code such as lease_closed does so at 403. The last two rows
// show that codes are matched exactly: "Lease_Closed" and "lease_closed " with a trailing space do
// not count, and their statuses 403 and 400 do not help.
TEST(EdgeErrorEndsLease, StatusFourOhOneOrALeaseEndingCode) {
  const struct {
    EdgeError error;
    bool ends = false;
  } cases[] = {
      {EdgeError::with_status(401, "invalid_token", "m"), true},
      {EdgeError::with_status(401, "network_error", "m"), true},
      {EdgeError::with_status(403, "lease_closed", "m"), true},
      {EdgeError::create("lease_revoked", "m"), true},
      {EdgeError::create("device_revoked", "m"), true},
      {EdgeError::create("usage_exhausted", "m"), true},
      {EdgeError::with_status(409, "lease_exhausted", "m"), true},
      {EdgeError::create("authentication_required", "m"), true},
      {EdgeError::create("network_error", "m"), false},
      {EdgeError::create("invalid_response", "m"), false},
      {EdgeError::with_status(500, "usage_unavailable", "m"), false},
      {EdgeError::with_status(403, "Lease_Closed", "m"), false},
      {EdgeError::with_status(400, "lease_closed ", "m"), false},
  };
  // A failing row prints its code and status, with 0 standing for no status, as in "network_error
  // 0".
  for (const auto& c : cases)
    EXPECT_EQ(c.error.ends_lease(), c.ends) << c.error.code << " " << c.error.status.value_or(0);
}

}  // namespace
}  // namespace quillora::device_auth
