#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "backend/auth/desktop_api_url.hpp"

namespace {

using quillora::auth::DesktopAuthError;
using quillora::auth::validate_desktop_api_url;

struct accepted_case {
  std::string input;
  std::string parsed;  // the URL as returned

  friend void PrintTo(const accepted_case& c, std::ostream* os) { *os << '"' << c.input << '"'; }
};

class DesktopApiUrlAccepts : public testing::TestWithParam<accepted_case> {};

TEST_P(DesktopApiUrlAccepts, BareOrigins) {
  const auto& c = GetParam();
  auto result = validate_desktop_api_url(c.input);
  ASSERT_TRUE(result.has_value()) << c.input;
  EXPECT_EQ(std::string(result->buffer()), c.parsed);
  EXPECT_EQ(result->encoded_path(), "/");
}

INSTANTIATE_TEST_SUITE_P(
    Origins, DesktopApiUrlAccepts,
    testing::Values(accepted_case{"https://relay.example.com", "https://relay.example.com/"},
                    accepted_case{"https://relay.example.com/", "https://relay.example.com/"},
                    accepted_case{"https://relay.example.com:8443",
                                  "https://relay.example.com:8443/"},
                    accepted_case{"HTTPS://Relay.Example.COM", "https://relay.example.com/"},
                    accepted_case{"https://relay.example.com:/", "https://relay.example.com/"},
                    accepted_case{"https://relay.example.com/.", "https://relay.example.com/"},
                    accepted_case{"https://203.0.113.7", "https://203.0.113.7/"},
                    accepted_case{"https://192.168.1.5", "https://192.168.1.5/"},
                    accepted_case{"https://[2001:db8::1]:443", "https://[2001:db8::1]:443/"},
                    // A host name that begins with a dotted quad.
                    accepted_case{"https://10.0.0.1.nip.io", "https://10.0.0.1.nip.io/"},
                    accepted_case{"https://10.0.0.1.NIP.io:8443/", "https://10.0.0.1.nip.io:8443/"},
                    // Plain http only towards this machine.
                    accepted_case{"http://localhost", "http://localhost/"},
                    accepted_case{"http://LOCALHOST:3000", "http://localhost:3000/"},
                    accepted_case{"http://LocalHost:8080/", "http://localhost:8080/"},
                    accepted_case{"http://127.0.0.1:8787", "http://127.0.0.1:8787/"},
                    accepted_case{"http://127.0.0.5", "http://127.0.0.5/"},
                    accepted_case{"http://127.0.0.9:9", "http://127.0.0.9:9/"},
                    accepted_case{"http://[::1]:8080", "http://[::1]:8080/"},
                    accepted_case{"http://[::1]", "http://[::1]/"},
                    // A dotted quad with one trailing dot is that address.
                    accepted_case{"http://127.0.0.1.", "http://127.0.0.1./"},
                    accepted_case{"http://127.0.0.1.:8787/", "http://127.0.0.1.:8787/"}));

class DesktopApiUrlRefuses : public testing::TestWithParam<std::string> {};

TEST_P(DesktopApiUrlRefuses, WithDesktopApiUnavailable) {
  auto result = validate_desktop_api_url(GetParam());
  ASSERT_TRUE(result.has_error()) << GetParam();
  const DesktopAuthError& error = result.error();
  EXPECT_EQ(error.code, "desktop_api_unavailable");
  EXPECT_EQ(error.message, "Desktop sign-in is unavailable.");
  EXPECT_FALSE(error.status.has_value());
  EXPECT_FALSE(error.recoverable());
}

INSTANTIATE_TEST_SUITE_P(
    NotBareOrigins, DesktopApiUrlRefuses,
    testing::Values(
        // Not a URL with a host.
        "", "relay.example.com", "localhost:8080", "https://", "https:///",
        "https:relay.example.com", "not a url", " https://relay.example.com",
        "https://relay example.com",
        // A path.
        "https://relay.example.com/api", "https://relay.example.com/api/",
        "https://relay.example.com//", "https://relay.example.com/%2F",
        // A query or a fragment, even empty ones.
        "https://relay.example.com?x=1", "https://relay.example.com/?x=1",
        "https://relay.example.com/?", "https://relay.example.com#top",
        "https://relay.example.com/#",
        // User information.
        "https://user@relay.example.com", "https://user:secret@relay.example.com",
        "https://:secret@relay.example.com", "https://@relay.example.com", "http://user@localhost",
        // Plain http to a host that is not this machine.
        "http://relay.example.com", "http://192.168.1.5", "http://10.0.0.1:8080",
        "http://127.0.0.1.example.com", "http://localhost.example.com", "http://[::2]",
        "http://[::ffff:127.0.0.1]", "http://127.1", "http://127.0.0.1..", "http://10.0.0.1.",
        "http://localhost.",
        // Other schemes.
        "ws://localhost", "wss://relay.example.com", "ftp://relay.example.com", "file:///",
        // Hosts and ports that cannot be connected to.
        "https://relay.example.com:99999", "https://relay%00.example.com",
        "https://b%C3%BCcher.example", "https://[v1.fe]", "https://relay.example.com:0",
        "https://relay.example.com:000443", "http://localhost:0", "https://relay!.example.com",
        "https://re$lay.example.com", "https://relay*x.example.com",
        // A port followed by letters, or something else after an authority.
        "https://relay.example.com:443x", "https://relay.example.com:443x/",
        "https://10.0.0.1:443x", "https://[::1]x"));

}  // namespace
