// The one URL parse: where an authority ends, and what a connection takes from it. Boost.URL
// 1.81 reads "https://10.0.0.1.nip.io/x" as the address 10.0.0.1 with the path ".nip.io/x", and
// "wss://host:443x/p" as port 443 with the path "x/p"; these tables hold both and what lies
// around them.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "backend/net/endpoint.hpp"
#include "backend/net/url_parse.hpp"

namespace quillora::net {
namespace {

namespace urls = boost::urls;

struct accepted_url {
  const char* text;
  urls::host_type type;
  const char* host;                 // as written (encoded), brackets kept
  std::optional<const char*> port;  // absent: no ":" at all
  const char* path;
  std::optional<const char*> query;  // absent: no "?"
  std::optional<const char*> userinfo;
};

const std::vector<accepted_url> k_accepted = {
    // A reg-name that begins with a dotted quad, with each thing that may follow an authority.
    {"https://10.0.0.1.nip.io/x", urls::host_type::name, "10.0.0.1.nip.io", {}, "/x", {}, {}},
    {"https://10.0.0.1.nip.io", urls::host_type::name, "10.0.0.1.nip.io", {}, "", {}, {}},
    {"https://10.0.0.1.nip.io?a=1", urls::host_type::name, "10.0.0.1.nip.io", {}, "", "a=1", {}},
    {"https://10.0.0.1.nip.io#top", urls::host_type::name, "10.0.0.1.nip.io", {}, "", {}, {}},
    {"https://10.0.0.1.nip.io:8443/x?a#f",
     urls::host_type::name,
     "10.0.0.1.nip.io",
     "8443",
     "/x",
     "a",
     {}},
    {"https://10.0.0.1.nip.io:/x", urls::host_type::name, "10.0.0.1.nip.io", "", "/x", {}, {}},
    {"https://u:p@10.0.0.1.nip.io/x",
     urls::host_type::name,
     "10.0.0.1.nip.io",
     {},
     "/x",
     {},
     "u:p"},
    {"https://1.2.3.4.5/", urls::host_type::name, "1.2.3.4.5", {}, "/", {}, {}},
    {"https://10.0.0.1x/y", urls::host_type::name, "10.0.0.1x", {}, "/y", {}, {}},
    {"https://10.0.0.1-a.example/", urls::host_type::name, "10.0.0.1-a.example", {}, "/", {}, {}},
    {"https://10.0.0.1%2Ex/", urls::host_type::name, "10.0.0.1%2Ex", {}, "/", {}, {}},
    // A dotted quad alone stays an address.
    {"https://10.0.0.1/x", urls::host_type::ipv4, "10.0.0.1", {}, "/x", {}, {}},
    {"https://10.0.0.1:8443", urls::host_type::ipv4, "10.0.0.1", "8443", "", {}, {}},
    {"https://u@10.0.0.1?q", urls::host_type::ipv4, "10.0.0.1", {}, "", "q", "u"},
    // Ports: digits, empty, and whatever follows them when it may.
    {"wss://stt.example.com:443/p", urls::host_type::name, "stt.example.com", "443", "/p", {}, {}},
    {"wss://stt.example.com:443?p", urls::host_type::name, "stt.example.com", "443", "", "p", {}},
    {"wss://stt.example.com:443#p", urls::host_type::name, "stt.example.com", "443", "", {}, {}},
    {"wss://stt.example.com:/p", urls::host_type::name, "stt.example.com", "", "/p", {}, {}},
    // IPv6 literals.
    {"https://[::1]:8080/a", urls::host_type::ipv6, "[::1]", "8080", "/a", {}, {}},
    {"https://[2001:db8::1]", urls::host_type::ipv6, "[2001:db8::1]", {}, "", {}, {}},
    {"https://u@[::1]/", urls::host_type::ipv6, "[::1]", {}, "/", {}, "u"},
    // An empty authority is a URL; make_endpoint refuses it for want of a host.
    {"https:///path", urls::host_type::name, "", {}, "/path", {}, {}},
    {"https://@/", urls::host_type::name, "", {}, "/", {}, ""},
};

void expect_parts(const urls::url_view& url, const accepted_url& c) {
  EXPECT_EQ(url.buffer(), c.text);
  EXPECT_EQ(url.host_type(), c.type);
  EXPECT_EQ(url.encoded_host(), c.host);
  EXPECT_EQ(url.has_port(), c.port.has_value());
  if (c.port) {
    EXPECT_EQ(url.port(), *c.port);
  }
  EXPECT_EQ(url.encoded_path(), c.path);
  EXPECT_EQ(url.has_query(), c.query.has_value());
  if (c.query) {
    EXPECT_EQ(url.encoded_query(), *c.query);
  }
  EXPECT_EQ(url.has_userinfo(), c.userinfo.has_value());
  if (c.userinfo) {
    EXPECT_EQ(url.encoded_userinfo(), *c.userinfo);
  }
}

TEST(UrlParseRule, AnAuthorityIsEverythingUpToTheFirstSlashQuestionMarkOrHash) {
  for (const accepted_url& c : k_accepted) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_absolute_url(c.text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    expect_parts(*parsed, c);
    // Read again from its own text, and after a copy: the same parts.
    auto again = parse_absolute_url(parsed->buffer());
    ASSERT_TRUE(again);
    expect_parts(*again, c);
    const urls::url copy = *parsed;
    expect_parts(copy, c);
  }
}

TEST(UrlParseRule, RefusesWhatBoostWouldSplitIntoAuthorityAndPath) {
  const char* const refused[] = {
      // A port followed by other characters.
      "wss://stt.example.com:443x/p",
      "wss://stt.example.com:443x",
      "https://stt.example.com:x/",
      "https://stt.example.com:443:1/",
      "https://10.0.0.1:80x/",
      "https://10.0.0.1.nip.io:443x/",
      "https://[::1]:80x/",
      // Something after an IPv6 literal that is not a port.
      "https://[::1]x/",
      "https://[::1].nip.io/",
      // Not absolute URLs at all.
      "",
      "/relative/path",
      "relay.example.com",
      "https://relay example.com/",
      "https://10.0.0.1.nip io/",
  };
  for (const char* text : refused) {
    EXPECT_FALSE(parse_absolute_url(text)) << text;
  }
}

// make_endpoint reads the URL's text again, so a URL that Boost.URL parsed on its own (here the
// url constructor, which misreads both) still connects where its text says, or nowhere.
TEST(UrlParseRule, ConnectionsFollowTheCheckedParse) {
  struct endpoint_case {
    const char* text{};
    url_family family{};
    const char* host{};  // nullptr: refused with invalid_url
    bool host_is_ip = false;
    const char* port = "";
    const char* host_header = "";
    const char* target = "";
  };
  const endpoint_case cases[] = {
      {"https://10.0.0.1.nip.io/x", url_family::http, "10.0.0.1.nip.io", false, "443",
       "10.0.0.1.nip.io", "/x"},
      {"https://10.0.0.1.nip.io:8443/x?y=1#f", url_family::http, "10.0.0.1.nip.io", false, "8443",
       "10.0.0.1.nip.io:8443", "/x?y=1"},
      {"wss://10.0.0.1.nip.io", url_family::websocket, "10.0.0.1.nip.io", false, "443",
       "10.0.0.1.nip.io", "/"},
      {"https://10.0.0.1/x", url_family::http, "10.0.0.1", true, "443", "10.0.0.1", "/x"},
      // Percent-encoding does not hide an address.
      {"https://%31.0.0.1/x", url_family::http, "1.0.0.1", true, "443", "1.0.0.1", "/x"},
      {"https://0.0.0.1%32/x", url_family::http, "0.0.0.12", true, "443", "0.0.0.12", "/x"},
      {"https://relay.example.com./x", url_family::http, "relay.example.com.", false, "443",
       "relay.example.com.", "/x"},
      // A dotted quad with one trailing dot is the address, for the plain-http rule too.
      {"http://127.0.0.1./x", url_family::http, "127.0.0.1", true, "80", "127.0.0.1", "/x"},
      {"ws://127.0.0.1.:9000", url_family::websocket, "127.0.0.1", true, "9000", "127.0.0.1:9000",
       "/"},
      {"https://10.0.0.1./x?q", url_family::http, "10.0.0.1", true, "443", "10.0.0.1", "/x?q"},
      {"https://%31.0.0.1./x", url_family::http, "1.0.0.1", true, "443", "1.0.0.1", "/x"},
      // Two trailing dots leave an empty label.
      {"https://relay.example.com../x", url_family::http, nullptr},
      {"https://10.0.0.1../x", url_family::http, nullptr},
      {"wss://stt.example.com:443x/p", url_family::websocket, nullptr},
      {"https://10.0.0.1:443x/", url_family::http, nullptr},
      {"https://10.0.0.1.nip.io:443x/", url_family::http, nullptr},
      {"https://[::1]x/", url_family::http, nullptr},
      {"https:///x", url_family::http, nullptr},
      {"https://./x", url_family::http, nullptr},
      {"https://a..b/x", url_family::http, nullptr},
      {"https://.a/x", url_family::http, nullptr},
  };
  for (const endpoint_case& c : cases) {
    SCOPED_TRACE(c.text);
    auto given = urls::parse_uri_reference(c.text);
    ASSERT_TRUE(given);
    auto result = make_endpoint(*given, c.family);
    if (c.host == nullptr) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, net_error_kind::invalid_url) << result.error();
      continue;
    }
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->host, c.host);
    EXPECT_EQ(result->host_is_ip, c.host_is_ip);
    EXPECT_EQ(result->port, c.port);
    EXPECT_EQ(result->host_header, c.host_header);
    EXPECT_EQ(result->target, c.target);
  }
}

}  // namespace
}  // namespace quillora::net
