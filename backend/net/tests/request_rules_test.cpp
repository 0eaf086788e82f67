// The checks made before anything is sent: header bytes, the client's own headers, the scheme
// rule and the parts of a URL that reach the wire.

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/url/url.hpp>

#include "backend/net/endpoint.hpp"
#include "backend/net/http_header.hpp"

namespace quillora::net {
namespace {

TEST(HeaderRules, RefusesBytesThatCouldSplitOrForgeAHeaderLine) {
  struct value_case {
    std::string value;
    bool valid;
  };
  const std::vector<value_case> values = {
      {"Bearer temp:abc", true},
      {"", true},
      {"a\tb", true},         // tab is part of field content
      {"caf\xc3\xa9", true},  // bytes 0x80..0xFF (obs-text)
      {"a\r\nX-Evil: 1", false},
      {"a\rb", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"a\x01", false},
      {"a\x1f", false},
      {"a\x7f", false},
  };
  for (const auto& c : values) {
    EXPECT_EQ(is_valid_header_value(c.value), c.valid) << ::testing::PrintToString(c.value);
  }

  struct name_case {
    std::string name;
    bool valid;
  };
  const std::vector<name_case> names = {
      {"Authorization", true}, {"X-Request_ID.1~", true}, {"", false},          {"Bad Name", false},
      {"Bad:Name", false},     {"Bad\r\nName", false},    {"N\xc3\xa9", false}, {"(x)", false},
  };
  for (const auto& c : names) {
    EXPECT_EQ(is_valid_header_name(c.name), c.valid) << ::testing::PrintToString(c.name);
  }
}

TEST(HeaderRules, ErrorNamesTheHeaderButNeverItsValue) {
  const std::vector<http_header> headers = {
      make_header("Accept", "application/json"),
      make_sensitive_header("Authorization", "Bearer temp:SECRET\r\nX-Evil: 1"),
  };
  auto checked = check_headers(headers, {});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind, net_error_kind::invalid_header);
  EXPECT_NE(checked.error().message.find("Authorization"), std::string::npos);
  EXPECT_EQ(checked.error().message.find("SECRET"), std::string::npos);

  // A broken name is not echoed either: it may itself carry the injected text.
  const std::vector<http_header> bad_name = {make_header("X\r\nSECRET", "v")};
  auto name_checked = check_headers(bad_name, {});
  ASSERT_FALSE(name_checked);
  EXPECT_EQ(name_checked.error().message.find("SECRET"), std::string::npos);
}

TEST(HeaderRules, RefusesTheClientsOwnHeadersInAnyCase) {
  for (const char* name : {"Host", "host", "CONTENT-LENGTH", "Transfer-Encoding"}) {
    const std::vector<http_header> headers = {make_header(name, "x")};
    auto checked = check_headers(headers, {"Host", "Content-Length", "Transfer-Encoding"});
    ASSERT_FALSE(checked) << name;
    EXPECT_EQ(checked.error().kind, net_error_kind::invalid_header);
  }
  const std::vector<http_header> fine = {make_header("X-Host", "x")};
  EXPECT_TRUE(check_headers(fine, {"Host"}));
}

TEST(HeaderRules, PrintingASensitiveHeaderHidesItsValue) {
  std::ostringstream out;
  out << make_sensitive_header("Authorization", "Bearer temp:SECRET") << "|"
      << make_header("Accept", "text/plain");
  EXPECT_EQ(out.str(), "Authorization: [sensitive]|Accept: text/plain");
}

struct endpoint_case {
  const char* url;
  url_family family;
  bool tls;
  const char* host;
  const char* port;
  const char* host_header;
  const char* target;
};

TEST(EndpointRule, AcceptedUrlsGiveTheHostPortAndTargetSent) {
  const std::vector<endpoint_case> cases = {
      {"https://example.com", url_family::http, true, "example.com", "443", "example.com", "/"},
      {"https://example.com:8443/api/v1/x?y=1#frag", url_family::http, true, "example.com", "8443",
       "example.com:8443", "/api/v1/x?y=1"},
      {"http://localhost:8080/rtt", url_family::http, false, "localhost", "8080", "localhost:8080",
       "/rtt"},
      {"http://LocalHost/", url_family::http, false, "LocalHost", "80", "LocalHost", "/"},
      {"http://127.0.0.5:9/", url_family::http, false, "127.0.0.5", "9", "127.0.0.5:9", "/"},
      {"http://[::1]:9/a", url_family::http, false, "::1", "9", "[::1]:9", "/a"},
      {"wss://stt.example.com/transcribe-websocket", url_family::websocket, true, "stt.example.com",
       "443", "stt.example.com", "/transcribe-websocket"},
      {"ws://127.0.0.1:4000/ws/tts", url_family::websocket, false, "127.0.0.1", "4000",
       "127.0.0.1:4000", "/ws/tts"},
      {"https://user:pass@example.com/", url_family::http, true, "example.com", "443",
       "example.com", "/"},
  };
  for (const auto& c : cases) {
    auto result = make_endpoint(boost::urls::url(c.url), c.family);
    ASSERT_TRUE(result) << c.url << ": " << result.error();
    EXPECT_EQ(result->tls, c.tls) << c.url;
    EXPECT_EQ(result->host, c.host) << c.url;
    EXPECT_EQ(result->port, c.port) << c.url;
    EXPECT_EQ(result->host_header, c.host_header) << c.url;
    EXPECT_EQ(result->target, c.target) << c.url;
  }
}

TEST(EndpointRule, RefusesPlainSchemesForRemoteHostsAndMalformedUrls) {
  struct refused_case {
    const char* url;
    url_family family;
    net_error_kind kind;
  };
  const std::vector<refused_case> cases = {
      {"http://example.invalid/", url_family::http, net_error_kind::insecure_scheme},
      {"http://10.0.0.1/", url_family::http, net_error_kind::insecure_scheme},
      {"http://192.168.1.5:8080/", url_family::http, net_error_kind::insecure_scheme},
      {"http://127.1/", url_family::http, net_error_kind::insecure_scheme},
      {"ws://example.invalid/", url_family::websocket, net_error_kind::insecure_scheme},
      {"ws://10.0.0.1/", url_family::websocket, net_error_kind::insecure_scheme},
      {"wss://example.com/", url_family::http, net_error_kind::invalid_url},
      {"https://example.com/", url_family::websocket, net_error_kind::invalid_url},
      {"ftp://example.com/", url_family::http, net_error_kind::invalid_url},
      {"https:///path", url_family::http, net_error_kind::invalid_url},
      {"https://example.com:0/", url_family::http, net_error_kind::invalid_url},
      {"https://example.com:70000/", url_family::http, net_error_kind::invalid_url},
      {"https://exa%0d%0aX-Evil%3a1/", url_family::http, net_error_kind::invalid_url},
  };
  for (const auto& c : cases) {
    auto result = make_endpoint(boost::urls::url(c.url), c.family);
    ASSERT_FALSE(result) << c.url;
    EXPECT_EQ(result.error().kind, c.kind) << c.url << ": " << result.error();
  }
}

}  // namespace
}  // namespace quillora::net
