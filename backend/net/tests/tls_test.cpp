// TLS on both clients: the test's own certificate authority as the extra trust anchor, and the
// refusals of a certificate for another host name and of an untrusted one.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include <boost/url/url.hpp>

#include "backend/net/http_client.hpp"
#include "backend/net/tests/net_test_support.hpp"
#include "backend/net/websocket_connection.hpp"
#include "testing/fake_provider.hpp"
#include "testing/fake_relay.hpp"
#include "testing/gated_resolver.hpp"
#include "testing/test_certificates.hpp"

namespace quillora::net::testing_support {
namespace {

const quillora::testing::test_certificates& certificates() {
  return quillora::testing::get_test_certificates();
}

tls_options trusting_test_authority() {
  return tls_options{certificates().authority_pem};
}

class TlsTest : public ::testing::Test, public client_fixture {
 protected:
  boost::system::result<http_response, net_error> fetch(const std::string& url, tls_options tls) {
    http_request request;
    request.url = boost::urls::url(url);
    http_client_options options;
    options.tls = std::move(tls);
    return run(http_fetch(executor(), std::move(request), std::move(options), 65536));
  }

  boost::system::result<std::shared_ptr<websocket_connection>, net_error> open(
      const std::string& url, tls_options tls) {
    websocket_options options;
    options.tls = std::move(tls);
    return run(
        websocket_connection::connect(executor(), boost::urls::url(url), {}, std::move(options)));
  }
};

TEST_F(TlsTest, HttpsWorksWithTheTestAuthorityByNameAndByAddress) {
  quillora::testing::fake_relay relay(certificates().localhost);
  quillora::testing::relay_response answer;
  answer.body = "secure";
  relay.add_response(answer);
  relay.add_response(answer);

  auto by_name = fetch(relay.url("/key"), trusting_test_authority());
  ASSERT_TRUE(by_name) << by_name.error();
  EXPECT_EQ(by_name->body, "secure");

  auto by_address = fetch("https://127.0.0.1:" + std::to_string(relay.port()) + "/key",
                          trusting_test_authority());
  ASSERT_TRUE(by_address) << by_address.error();
  EXPECT_EQ(relay.request(1).header("Host"), "127.0.0.1:" + std::to_string(relay.port()));
}

TEST_F(TlsTest, WssWorksWithTheTestAuthority) {
  quillora::testing::fake_provider provider(certificates().localhost);
  provider.add_script({quillora::testing::ws_step::wait_frames{1},
                       quillora::testing::ws_step::send_text{"over tls"}});
  auto connected = open(provider.url("/transcribe-websocket"), trusting_test_authority());
  ASSERT_TRUE(connected) << connected.error();
  auto& connection = *connected;
  auto written = run(connection->write_text("hello"));
  ASSERT_TRUE(written) << written.error();
  websocket_event reply = run(connection->read());
  EXPECT_EQ(reply.kind, websocket_event_kind::text);
  EXPECT_EQ(reply.payload, "over tls");
}

TEST_F(TlsTest, WssDropWithoutCloseNotifyIsAnEndWithoutClose) {
  quillora::testing::fake_provider provider(certificates().localhost);
  provider.add_script({quillora::testing::ws_step::drop{}});
  auto connected = open(provider.url("/"), trusting_test_authority());
  ASSERT_TRUE(connected) << connected.error();
  websocket_event end = run((*connected)->read());
  ASSERT_EQ(end.kind, websocket_event_kind::end_of_stream);
  EXPECT_FALSE(end.clean);
  ASSERT_TRUE(end.error);
  EXPECT_EQ(end.error->kind, net_error_kind::connection_lost) << *end.error;
}

struct refusal_case {
  const char* what;
  const quillora::testing::pem_identity& (*identity)();
  bool with_anchor;
  const char* expected_text;
};

const quillora::testing::pem_identity& other_host() {
  return certificates().other_host;
}
const quillora::testing::pem_identity& untrusted() {
  return certificates().untrusted;
}
const quillora::testing::pem_identity& localhost() {
  return certificates().localhost;
}
const quillora::testing::pem_identity& localhost_in_subject_only() {
  return certificates().localhost_in_subject_only;
}

const refusal_case k_refusals[] = {
    {"certificate of another host", &other_host, true, "was issued for another host name"},
    // The host name only as the subject's common name, no subjectAltName: never matched.
    {"host only in the subject CN", &localhost_in_subject_only, true,
     "was issued for another host name"},
    {"self-signed certificate", &untrusted, true, "is not trusted"},
    {"authority not trusted", &localhost, false, "is not trusted"},
};

TEST_F(TlsTest, HttpsRefusesAWrongOrUntrustedCertificateClearly) {
  for (const refusal_case& c : k_refusals) {
    quillora::testing::fake_relay relay(c.identity());
    relay.add_response({});
    auto response =
        fetch(relay.url("/"), c.with_anchor ? trusting_test_authority() : tls_options{});
    ASSERT_FALSE(response) << c.what;
    EXPECT_EQ(response.error().kind, net_error_kind::tls_failed) << c.what;
    EXPECT_NE(response.error().message.find(c.expected_text), std::string::npos)
        << c.what << ": " << response.error();
    EXPECT_NE(response.error().message.find("localhost"), std::string::npos);
    EXPECT_EQ(relay.request_count(), 0u) << c.what;
  }
}

TEST_F(TlsTest, WssRefusesAWrongOrUntrustedCertificateClearly) {
  for (const refusal_case& c : k_refusals) {
    quillora::testing::fake_provider provider(c.identity());
    auto connected =
        open(provider.url("/"), c.with_anchor ? trusting_test_authority() : tls_options{});
    ASSERT_FALSE(connected) << c.what;
    EXPECT_EQ(connected.error().kind, net_error_kind::tls_failed) << c.what;
    EXPECT_NE(connected.error().message.find(c.expected_text), std::string::npos)
        << c.what << ": " << connected.error();
    EXPECT_EQ(provider.connection_count(), 0u) << c.what;
  }
}

TEST_F(TlsTest, AnAddressIsCheckedAgainstTheCertificatesAddresses) {
  // The other-host certificate names no address: reaching it by 127.0.0.1 must fail too.
  quillora::testing::fake_relay relay(certificates().other_host);
  auto response =
      fetch("https://127.0.0.1:" + std::to_string(relay.port()) + "/", trusting_test_authority());
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().message.find("another host name"), std::string::npos)
      << response.error();
}

// "localhost." is the same host as "localhost": the lookup gets the name as written, the server
// name and the certificate check get it without the dot.
TEST_F(TlsTest, ATrailingDotIsDroppedForTheServerNameAndTheCertificateCheck) {
  quillora::testing::fake_relay relay(certificates().localhost);
  quillora::testing::relay_response answer;
  answer.body = "dot";
  relay.add_response(answer);
  // The system resolver does not know "localhost." here; the test's lookup answers for it.
  quillora::testing::gated_resolver resolver;
  resolver.answer_at_once(relay.port());

  http_request request;
  request.url = boost::urls::url("https://localhost.:" + std::to_string(relay.port()) + "/key");
  http_client_options options;
  options.tls = trusting_test_authority();
  options.resolve = resolver.step();
  auto response = run(http_fetch(executor(), std::move(request), std::move(options), 65536));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->body, "dot");
  EXPECT_EQ(resolver.host(0), "localhost.");
  ASSERT_EQ(relay.request_count(), 1u);
  EXPECT_EQ(relay.request(0).server_name, "localhost");
  EXPECT_EQ(relay.request(0).header("Host"), "localhost.:" + std::to_string(relay.port()));
}

TEST_F(TlsTest, ABrokenExtraAnchorIsRefused) {
  quillora::testing::fake_relay relay(certificates().localhost);
  auto response = fetch(relay.url("/"), tls_options{"not a certificate"});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, net_error_kind::tls_failed);
}

}  // namespace
}  // namespace quillora::net::testing_support
