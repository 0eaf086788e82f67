/*
 * These tests pin how the relay and functions URLs are taken from the environment, trimmed and
 * checked. Each one hands from_env a fake environment, or calls the normaliser directly, and
 * compares the resulting config. An unset or non-UTF-8 variable gives the built-in URL, while one
 * that is blank or only slashes gives no URL at all. A relay URL that breaks the rules is kept as
 * text with its valid flag false, so callers have to look at both members.
 */
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "backend/app_shell/endpoint_config.hpp"
#include "backend/app_shell/tests/fake_environment.hpp"
#include "backend/auth/desktop_api_url.hpp"

namespace quillora::app_shell {
namespace {

using testing_support::fake_environment;

// The byte 0xff never occurs in UTF-8, so this value cannot be read as text although its start
// looks like a good URL.
const std::string k_not_utf8 = "https://relay.example.com/\xff";

struct relay_case {
  std::string name;
  std::optional<std::string> variable;  // absent: RTT_SERVER_URL not set
  // Empty only when trimming leaves nothing. A rejected URL such as "relay" is still expected
  // here, with valid false.
  std::optional<std::string> relay_url;
  bool valid;

  // googletest finds this through argument-dependent lookup and prints the case name in place of
  // the struct's raw bytes.
  friend void PrintTo(const relay_case& c, std::ostream* os) { *os << c.name; }
};

class RelayUrlFromEnv : public testing::TestWithParam<relay_case> {};

TEST_P(RelayUrlFromEnv, IsNormalisedAndChecked) {
  const auto& c = GetParam();
  fake_environment env;
  if (c.variable) {
    env = fake_environment{{"RTT_SERVER_URL", *c.variable}};
  }
  const auto config = EndpointConfig::from_env(env.getter());
  EXPECT_EQ(config.relay_url, c.relay_url);
  EXPECT_EQ(config.relay_url_valid, c.valid);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayUrlFromEnv,
    testing::Values(
        relay_case{"white_space_only", "  ", std::nullopt, false},
        relay_case{"empty", "", std::nullopt, false},
        relay_case{"slashes_only", "///", std::nullopt, false},
        relay_case{"https_origin_with_three_slashes", "https://relay.example.com///",
                   "https://relay.example.com", true},
        relay_case{"https_origin_with_port", "https://relay.example.com:8443/",
                   "https://relay.example.com:8443", true},
        relay_case{"surrounding_white_space", "\t https://relay.example.com/ \n",
                   "https://relay.example.com", true},
        relay_case{"unicode_white_space", "\xE3\x80\x80https://relay.example.com\xC2\xA0",
                   "https://relay.example.com", true},
        relay_case{"http_remote_host", "http://relay.example.com", "http://relay.example.com",
                   false},
        relay_case{"http_private_address", "http://192.168.1.5:8080/", "http://192.168.1.5:8080",
                   false},
        relay_case{"http_localhost", "http://localhost:8787/", "http://localhost:8787", true},
        relay_case{"http_loopback", "http://127.0.0.5:8787", "http://127.0.0.5:8787", true},
        relay_case{"http_loopback_root_dot", "http://127.0.0.1./", "http://127.0.0.1.", true},
        relay_case{"path_is_not_an_origin", "https://relay.example.com/api/",
                   "https://relay.example.com/api", false},
        relay_case{"query", "https://relay.example.com/?a=b", "https://relay.example.com/?a=b",
                   false},
        relay_case{"not_a_url", "relay", "relay", false}));

TEST(EndpointConfig, UnsetOrNonUtf8VariablesUseTheBuiltInUrls) {
  // The expected values come from the normaliser itself, so the test holds for whichever relay URL
  // is built in.
  const auto expected = normalize_rtt_server_url(default_relay_url());
  for (const auto& env :
       {fake_environment{},
        fake_environment{{"RTT_SERVER_URL", k_not_utf8}, {"SUPABASE_FUNCTIONS_URL", k_not_utf8}}}) {
    const auto config = EndpointConfig::from_env(env.getter());
    EXPECT_EQ(config.relay_url, expected.relay_url);
    EXPECT_EQ(config.relay_url_valid, expected.relay_url_valid);
    ASSERT_TRUE(config.functions_url.has_value());
    EXPECT_EQ(*config.functions_url, default_functions_url());
  }
}

TEST(EndpointConfig, TheBuiltInUrlsMeetTheirOwnRules) {
  // A deployment's settings must keep this shape: an https functions URL ending in the
  // device-auth path, and a relay URL that is a bare https origin.
  const std::string functions(default_functions_url());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(functions.rfind("https://", 0), 0u) << functions;
  const std::string suffix = "/functions/v1/device-auth";
  // The check is fatal because the subtraction below is unsigned: with a shorter URL it would wrap
  // round and substr would throw.
  ASSERT_GE(functions.size(), suffix.size());
  EXPECT_EQ(functions.substr(functions.size() - suffix.size()), suffix);

  const std::string relay(default_relay_url());
  EXPECT_EQ(relay.rfind("https://", 0), 0u) << relay;
  EXPECT_TRUE(normalize_rtt_server_url(relay).relay_url_valid) << relay;
}

struct functions_case {
  std::string variable;
  std::optional<std::string> functions_url;
};

TEST(EndpointConfig, TheFunctionsUrlIsTrimmedOfWhiteSpaceAndFinalSlashes) {
  // Traced through, " / / " first becomes "/ /" and then "/ ". Trimming is not repeated after the
  // slashes go.
  const functions_case cases[] = {
      {"https://proj.example.co/functions/v1/device-auth/",
       "https://proj.example.co/functions/v1/device-auth"},
      {"  https://proj.example.co/functions/v1/device-auth//  ",
       "https://proj.example.co/functions/v1/device-auth"},
      {"http://127.0.0.1:54321/functions/v1/device-auth",
       "http://127.0.0.1:54321/functions/v1/device-auth"},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"//", std::nullopt},
      // White space goes first, then the slashes: the space left inside stays.
      {" / / ", "/ "},
  };
  for (const auto& c : cases) {
    const auto config =
        EndpointConfig::from_env(fake_environment{{"SUPABASE_FUNCTIONS_URL", c.variable}}.getter());
    // The quotes keep blank and empty values visible in a failure message.
    EXPECT_EQ(config.functions_url, c.functions_url) << '"' << c.variable << '"';
  }
}

TEST(EndpointConfig, NormalizeRttServerUrlFillsOnlyTheRelayMembers) {
  const auto config = normalize_rtt_server_url("https://relay.example.com/");
  EXPECT_EQ(config.relay_url, "https://relay.example.com");
  EXPECT_TRUE(config.relay_url_valid);
  // The normaliser does not fill in the built-in functions URL; from_env does that when the
  // variable is unset.
  EXPECT_FALSE(config.functions_url.has_value());
}

// A functions variable that is set but empty removes that URL, while the unset relay variable
// still falls back to the built-in one.
TEST(EndpointConfig, TheTwoVariablesAreReadIndependently) {
  const auto config =
      EndpointConfig::from_env(fake_environment{{"SUPABASE_FUNCTIONS_URL", ""}}.getter());
  EXPECT_FALSE(config.functions_url.has_value());
  EXPECT_EQ(config.relay_url, normalize_rtt_server_url(default_relay_url()).relay_url);
}

}  // namespace
}  // namespace quillora::app_shell
