/*
 * Checks the reader and writer of the time source against each other and pins the exact wording of
 * refusals. Accepted forms are compared as whole values; refused ones run through a table of input
 * and message, so a changed text or a changed order of judgement shows up as a failure.
 */
#include "backend/entitlement/entitlement_source.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillora::entitlement {
namespace {

TEST(EntitlementSourceTest, RoundTrips) {
  // Covers both variants, and an identifier outside ASCII that has to come back byte for byte.
  for (const auto& source :
       {EntitlementSource{EntitlementSourceType::account, "authenticated-account"},
        EntitlementSource{EntitlementSourceType::wallet, "지갑"}}) {
    std::string json;
    append_entitlement_source(json, source);
    const auto read = read_entitlement_source(json);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, source);
  }
  // Here "id" arrives before the tag, and the unknown "extra" is ignored.
  const auto reordered = read_entitlement_source(R"({"id":"x","extra":1,"type":"wallet"})");
  ASSERT_TRUE(reordered.has_value());
  EXPECT_EQ(*reordered, (EntitlementSource{EntitlementSourceType::wallet, "x"}));
  // The positional form: tag first, identifier second. The writer does not produce it, so the
  // round trip above cannot cover it.
  const auto positional = read_entitlement_source(R"(["wallet","w1"])");
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(*positional, (EntitlementSource{EntitlementSourceType::wallet, "w1"}));
}

struct source_refusal {
  const char* json;
  const char* message;
};

// Inputs with several faults fix which one is named: a lone "id" reports the missing tag.
TEST(EntitlementSourceTest, Refusals) {
  const std::vector<source_refusal> cases{
      {R"(null)", "invalid type: null, expected internally tagged enum EntitlementSource"},
      {R"("account")",
       "invalid type: string \"account\", expected internally tagged enum EntitlementSource"},
      {R"([])", "missing field `type`"},
      {R"(["wallet"])",
       "invalid length 0, expected struct variant EntitlementSource::Wallet with 1 element"},
      {R"(["account","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"({"id":"x"})", "missing field `type`"},
      {R"({"type":"account"})", "missing field `id`"},
      {R"({"type":"Account","id":"x"})",
       "unknown variant `Account`, expected `account` or `wallet`"},
      {R"({"type":1,"id":"x"})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"type":"account","type":"wallet","id":"x"})", "duplicate field `type`"},
      {R"({"type":"account","id":"x","id":"y"})", "duplicate field `id`"},
      {R"({"type":"wallet","id":5})", "invalid type: integer `5`, expected a string"},
      // The tag is judged first, wherever it stands.
      {R"({"id":5,"type":"bank"})", "unknown variant `bank`, expected `account` or `wallet`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto read = read_entitlement_source(c.json);
    // Stops here if the text was accepted, as there would be no error to read below.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, c.message);
  }
}

}  // namespace
}  // namespace quillora::entitlement
