// The desktop API's value rules, its answer records with their checks, the error envelope and
// the error of an answer, and the request bodies.

#include "backend/auth/desktop_records.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/auth/desktop_values.hpp"
#include "backend/auth/tests/key_fixture.hpp"

namespace quillora::auth {
namespace {

using namespace std::chrono_literals;
using testing_support::k_vector_public_text;

// The fingerprint of the RFC 8032 vector's public key, computed apart from the code under test.
constexpr std::string_view k_vector_fingerprint = "If4x36FUomFia_hUBG_SJxt77UtqvkWqWId-9H-XIbk";
// A well-formed fingerprint of another key.
constexpr std::string_view k_other_fingerprint = "2SmKENGwc1g33EvYXaxkGw887yekfl1TpU8vP1svz_o";
constexpr std::string_view k_id = "6f1c2e3d-4b5a-4c6d-8e7f-0a1b2c3d4e5f";

const std::chrono::system_clock::time_point k_now =
    std::chrono::sys_days(std::chrono::year(2026) / 1 / 5) + 10h;

struct rule_case {
  std::string text;
  bool accepted;
};

void expect_rule(const std::vector<rule_case>& cases, bool (*rule)(std::string_view)) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rule(c.text), c.accepted);
  }
}

TEST(DesktopValueRulesTest, CanonicalUuids) {
  expect_rule(
      {
          {std::string(k_id), true},
          {"00000000-0000-1000-8000-000000000001", true},  // any version and variant
          {"ffffffff-ffff-ffff-ffff-ffffffffffff", true},
          {"00000000-0000-0000-0000-000000000000", false},  // nil
          {"6F1C2E3D-4B5A-4C6D-8E7F-0A1B2C3D4E5F", false},
          {"6f1c2e3d-4b5a-4c6d-8e7f-0a1b2c3d4e5F", false},
          {"{6f1c2e3d-4b5a-4c6d-8e7f-0a1b2c3d4e5f}", false},
          {"urn:uuid:6f1c2e3d-4b5a-4c6d-8e7f-0a1b2c3d4e5f", false},
          {"6f1c2e3d4b5a4c6d8e7f0a1b2c3d4e5f", false},
          {"6f1c2e3d-4b5a-4c6d-8e7f-0a1b2c3d4e5", false},
          {"6f1c2e3d-4b5a-4c6d-8e7f0-a1b2c3d4e5f", false},
          {"6f1c2e3g-4b5a-4c6d-8e7f-0a1b2c3d4e5f", false},
          {"", false},
      },
      is_canonical_uuid);
}

TEST(DesktopValueRulesTest, DisplayTextCountsUtf8BytesAndRefusesControlsAndOuterWhiteSpace) {
  const auto within = [](std::string_view t) {
    return is_display_text(t, k_display_name_limit);
  };
  std::string two_byte_120;
  for (int i = 0; i < 60; ++i)
    two_byte_120 += "\xC3\xA9";
  for (const auto& c : std::vector<rule_case>{
           {"Ada's Desk", true},
           {std::string(120, 'a'), true},
           {std::string(121, 'a'), false},
           {two_byte_120, true},
           {two_byte_120 + "a", false},
           {"a b", true},
           {"a\xC2\xA0"
            "b",
            true},  // no-break space inside
           {"", false},
           {"   ", false},
           {" a", false},
           {"a ", false},
           {"a\xE3\x80\x80", false},  // ideographic space at the end
           {"a\tb", false},
           {"a\xC2\x85"
            "b",
            false},  // U+0085
           {"a\x7f", false},
           {"a\xC2\x9F", false},
           {"\xFF", false},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(within(c.text), c.accepted);
  }
  EXPECT_TRUE(is_display_text(std::string(4096, 'q'), k_qr_payload_limit));
  EXPECT_FALSE(is_display_text(std::string(4097, 'q'), k_qr_payload_limit));
}

TEST(DesktopValueRulesTest, Tokens) {
  expect_rule(
      {
          {std::string(4096, 't'), true},
          {std::string(4097, 't'), false},
          {"t\xC3\xA9t", true},
          {"t\tt", false},
          {"t\x7ft", false},
          {"", false},
          {" t", false},
          {"t\xE2\x80\x83", false},  // em space at the end
          {"a b", true},
      },
      is_token_text);
}

TEST(DesktopValueRulesTest, Timestamps) {
  const auto reads = [](std::string_view t) {
    return read_desktop_timestamp(t).has_value();
  };
  expect_rule(
      {
          {"2026-01-05T10:20:30Z", true},
          {"2026-01-05t10:20:30z", true},
          {"2026-01-05 10:20:30Z", true},
          {"2026-01-05T10:20:30.123456789+09:00", true},
          {"2016-12-31T23:59:60Z", true},
          {"2026-01-05T10:20:30", false},
          {" 2026-01-05T10:20:30Z", false},
          {"2026-01-05T10:20:30Z ", false},
          {"2026-01-05T10:20:30." + std::string(43, '0') + "Z", true},  // 64 bytes
          {"2026-01-05T10:20:30." + std::string(44, '0') + "Z", false},
          {"", false},
      },
      +reads);
  EXPECT_EQ(read_desktop_timestamp("2026-01-05 19:00:00+09:00"),
            text::utc_time(std::chrono::sys_days(std::chrono::year(2026) / 1 / 5) + 10h));
}

TEST(DesktopValueRulesTest, PairingStatusesAndFingerprints) {
  expect_rule({{"pending", true},
               {"resolved", true},
               {"approved", true},
               {"expired", true},
               {"cancelled", true},
               {"exchanged", true},
               {"Pending", false},
               {"pending ", false},
               {"canceled", false}},
              is_pairing_status);
  expect_rule(
      {
          {std::string(k_vector_fingerprint), true},
          {std::string(k_vector_fingerprint) + "=", false},
          {std::string(k_vector_fingerprint) + "A", false},
          {"If4x36FUomFia/hUBG/SJxt77UtqvkWqWId+9H+XIbk", false},  // standard alphabet
          {std::string(k_vector_fingerprint.substr(0, 42)), false},
          {"If4x36FUomFia_hUBG_SJxt77UtqvkWqWId-9H-XIbl", false},  // unused bits set
      },
      is_fingerprint_text);
  EXPECT_EQ(installation_fingerprint(k_vector_public_text).value(), k_vector_fingerprint);
  EXPECT_FALSE(installation_fingerprint("short"));
}

struct record_case {
  std::string why;
  std::string body;
  bool accepted;
};

template <class Decode>
void expect_records(const std::vector<record_case>& cases, Decode decode) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why + ": " + c.body);
    const auto got = decode(c.body);
    EXPECT_EQ(got.has_value(), c.accepted);
    if (!got.has_value()) {
      EXPECT_EQ(got.error(), DesktopAuthError::invalid_response());
    }
  }
}

std::string registration(std::string_view id, std::string_view fingerprint, std::string_view name,
                         std::string_view extra = {}) {
  return R"({"id":")" + std::string(id) + R"(","fingerprint":")" + std::string(fingerprint) +
         R"(","displayName":")" + std::string(name) + "\"" + std::string(extra) + "}";
}

TEST(DesktopRecordsTest, RegistrationAnswers) {
  const std::string name = "Ada's Desk";
  expect_records(
      {
          {"well formed", registration(k_id, k_vector_fingerprint, name), true},
          {"members in another order",
           R"({"displayName":"D","id":")" + std::string(k_id) + R"(","fingerprint":")" +
               std::string(k_vector_fingerprint) + "\"}",
           true},
          {"white space around", " \n" + registration(k_id, k_vector_fingerprint, name) + "\t ",
           true},
          {"name of 120 bytes", registration(k_id, k_vector_fingerprint, std::string(120, 'n')),
           true},
          {"name of 121 bytes", registration(k_id, k_vector_fingerprint, std::string(121, 'n')),
           false},
          {"name with a leading space", registration(k_id, k_vector_fingerprint, " D"), false},
          {"name with a tab", registration(k_id, k_vector_fingerprint, "D\\tE"), false},
          {"name with U+0085", registration(k_id, k_vector_fingerprint, "D\\u0085E"), false},
          {"fingerprint with padding",
           registration(k_id, std::string(k_vector_fingerprint) + "=", name), false},
          {"fingerprint of 44 characters",
           registration(k_id, std::string(k_vector_fingerprint) + "A", name), false},
          {"another key's fingerprint", registration(k_id, k_other_fingerprint, name), false},
          {"upper-case id",
           registration("6F1C2E3D-4B5A-4C6D-8E7F-0A1B2C3D4E5F", k_vector_fingerprint, name), false},
          {"id without hyphens",
           registration("6f1c2e3d4b5a4c6d8e7f0a1b2c3d4e5f", k_vector_fingerprint, name), false},
          {"nil id",
           registration("00000000-0000-0000-0000-000000000000", k_vector_fingerprint, name), false},
          {"a fourth member", registration(k_id, k_vector_fingerprint, name, R"(,"x":1)"), false},
          {"a member twice",
           registration(k_id, k_vector_fingerprint, name, R"(,"id":")" + std::string(k_id) + "\""),
           false},
          {"a member missing", R"({"id":")" + std::string(k_id) + R"(","displayName":"D"})", false},
          {"array form",
           R"([")" + std::string(k_id) + R"(",")" + std::string(k_vector_fingerprint) + R"(","D"])",
           false},
          {"a number for a text",
           R"({"id":5,"fingerprint":")" + std::string(k_vector_fingerprint) +
               R"(","displayName":"D"})",
           false},
          {"trailing data", registration(k_id, k_vector_fingerprint, name) + "{}", false},
          {"not JSON", "<html>", false},
          {"empty", "", false},
      },
      [](std::string_view body) { return decode_register_response(body, k_vector_public_text); });
}

std::string created(std::string_view status, std::string_view code, std::string_view expires,
                    std::string_view extra = {}) {
  return R"({"id":")" + std::string(k_id) +
         R"(","qrPayload":"quillora://pair?c=1","manualCode":")" + std::string(code) +
         R"(","expiresAt":")" + std::string(expires) + R"(","status":")" + std::string(status) +
         "\"" + std::string(extra) + "}";
}

TEST(DesktopRecordsTest, PairingCreationAnswers) {
  expect_records(
      {
          {"nine minutes ahead", created("pending", "01234567", "2026-01-05T10:09:00Z"), true},
          {"ten minutes ahead exactly", created("pending", "01234567", "2026-01-05T10:10:00Z"),
           true},
          {"one second ahead", created("pending", "01234567", "2026-01-05T10:00:01Z"), true},
          {"an offset", created("pending", "01234567", "2026-01-05T19:05:00+09:00"), true},
          {"eleven minutes ahead", created("pending", "01234567", "2026-01-05T10:11:00Z"), false},
          {"ten minutes and a fraction ahead",
           created("pending", "01234567", "2026-01-05T10:10:00.000001Z"), false},
          {"now", created("pending", "01234567", "2026-01-05T10:00:00Z"), false},
          // Past the clock's nanoseconds (year 2262): compared in microseconds, not wrapped.
          {"in year 2271", created("pending", "01234567", "2271-01-05T10:05:00Z"), false},
          {"in the past", created("pending", "01234567", "2026-01-05T09:59:00Z"), false},
          {"no offset", created("pending", "01234567", "2026-01-05T10:05:00"), false},
          {"approved", created("approved", "01234567", "2026-01-05T10:05:00Z"), false},
          {"an unknown status", created("waiting", "01234567", "2026-01-05T10:05:00Z"), false},
          {"seven digits", created("pending", "0123456", "2026-01-05T10:05:00Z"), false},
          {"eight digits and a space", created("pending", "01234567 ", "2026-01-05T10:05:00Z"),
           false},
          {"a letter", created("pending", "0123456a", "2026-01-05T10:05:00Z"), false},
          {"full-width digits", created("pending", "０1234567", "2026-01-05T10:05:00Z"), false},
          {"a sixth member", created("pending", "01234567", "2026-01-05T10:05:00Z", R"(,"n":null)"),
           false},
      },
      [](std::string_view body) { return decode_pairing_created(body, k_now); });
  const auto read =
      decode_pairing_created(created("pending", "01234567", "2026-01-05T19:05:00+09:00"), k_now);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->wire.manual_code, "01234567");
  EXPECT_EQ(read->expires_at,
            std::chrono::time_point_cast<std::chrono::microseconds>(k_now + 5min));
}

std::string poll(std::string_view id, std::string_view status, std::string_view expires) {
  return R"({"id":")" + std::string(id) + R"(","expiresAt":")" + std::string(expires) +
         R"(","status":")" + std::string(status) + "\"}";
}

TEST(DesktopRecordsTest, PollAnswers) {
  std::vector<record_case> cases;
  for (const char* status :
       {"pending", "resolved", "approved", "expired", "cancelled", "exchanged"}) {
    cases.push_back({status, poll(k_id, status, "2026-01-05T10:05:00Z"), true});
  }
  cases.push_back({"already past", poll(k_id, "pending", "2020-01-01T00:00:00Z"), true});
  cases.push_back({"another id",
                   poll("6f1c2e3d-4b5a-4c6d-8e7f-0a1b2c3d4e50", "pending", "2026-01-05T10:05:00Z"),
                   false});
  cases.push_back({"the id in upper case",
                   poll("6F1C2E3D-4B5A-4C6D-8E7F-0A1B2C3D4E5F", "pending", "2026-01-05T10:05:00Z"),
                   false});
  cases.push_back({"an unknown status", poll(k_id, "Pending", "2026-01-05T10:05:00Z"), false});
  cases.push_back({"a bad time", poll(k_id, "pending", "soon"), false});
  expect_records(cases, [](std::string_view body) { return decode_pairing_poll(body, k_id); });
}

std::string tokens(std::string_view access, std::string_view refresh, std::string_view expires,
                   std::string_view device = k_id, std::string_view extra = {}) {
  return R"({"accessToken":")" + std::string(access) + R"(","refreshToken":")" +
         std::string(refresh) + R"(","expiresAt":")" + std::string(expires) + R"(","deviceId":")" +
         std::string(device) + "\"" + std::string(extra) + "}";
}

TEST(DesktopRecordsTest, TokenAnswers) {
  const std::string later = "2026-01-05T10:15:00Z";
  expect_records(
      {
          {"well formed", tokens("at-sEcReT", "rt-sEcReT", later), true},
          {"a token of 4096 bytes", tokens(std::string(4096, 'a'), "rt-sEcReT", later), true},
          {"a token of 4097 bytes", tokens(std::string(4097, 'a'), "rt-sEcReT", later), false},
          {"a token with a tab", tokens("at\\tsEcReT", "rt-sEcReT", later), false},
          {"a token with é", tokens("at-\xC3\xA9-sEcReT", "rt-sEcReT", later), true},
          {"an empty token", tokens("at-sEcReT", "", later), false},
          {"expired", tokens("at-sEcReT", "rt-sEcReT", "2026-01-05T10:00:00Z"), false},
          {"ending in year 9999", tokens("at-sEcReT", "rt-sEcReT", "9999-12-31T23:59:59Z"), true},
          {"ended in year 1", tokens("at-sEcReT", "rt-sEcReT", "0001-01-01T00:00:00Z"), false},
          {"a device id in upper case",
           tokens("at-sEcReT", "rt-sEcReT", later, "6F1C2E3D-4B5A-4C6D-8E7F-0A1B2C3D4E5F"), false},
          {"a fifth member", tokens("at-sEcReT", "rt-sEcReT", later, k_id, R"(,"scope":"x")"),
           false},
          {"a fifth member with any name",
           tokens("at-sEcReT", "rt-sEcReT", later, k_id, R"(,"accesstoken":"x")"), false},
      },
      [](std::string_view body) { return decode_desktop_tokens(body, k_now); });
  const auto read = decode_desktop_tokens(tokens("at-sEcReT", "rt-sEcReT", later), k_now).value();
  EXPECT_EQ(read.access_token.expose(), "at-sEcReT");
  EXPECT_EQ(read.refresh_token.expose(), "rt-sEcReT");
  EXPECT_EQ(read.device_id, k_id);
  EXPECT_EQ(read.expires_at,
            std::chrono::time_point_cast<std::chrono::microseconds>(k_now + 15min));
}

std::string entitlements(std::string_view type, std::string_view seconds,
                         std::string_view period = {}, std::string_view name = "Ada") {
  return R"({"account":{"source":{"type":")" + std::string(type) + R"(","id":")" +
         std::string(k_id) + R"("},"displayName":")" + std::string(name) +
         R"(","remainingSeconds":)" + std::string(seconds) + std::string(period) + "}}";
}

TEST(DesktopRecordsTest, EntitlementAnswers) {
  expect_records(
      {
          {"zero seconds", entitlements("account", "0"), true},
          {"the largest integer", entitlements("account", "9223372036854775807"), true},
          {"a period end", entitlements("account", "60", R"(,"periodEnd":"2026-02-01T00:00:00Z")"),
           true},
          {"a null period end", entitlements("account", "60", R"(,"periodEnd":null)"), true},
          {"an empty period end", entitlements("account", "60", R"(,"periodEnd":"")"), false},
          {"a period end without offset",
           entitlements("account", "60", R"(,"periodEnd":"2026-02-01T00:00:00")"), false},
          {"wallet", entitlements("wallet", "60"), false},
          {"Account", entitlements("Account", "60"), false},
          {"-1", entitlements("account", "-1"), false},
          {"1.0", entitlements("account", "1.0"), false},
          {"1e3", entitlements("account", "1e3"), false},
          {"above the range", entitlements("account", "9223372036854775808"), false},
          {"a string", entitlements("account", "\"5\""), false},
          {"a name of 121 bytes", entitlements("account", "5", "", std::string(121, 'n')), false},
          {"a member beside the account",
           R"({"account":{"source":{"type":"account","id":")" + std::string(k_id) +
               R"("},"displayName":"A","remainingSeconds":1},"other":1})",
           false},
          {"a member in the source",
           R"({"account":{"source":{"type":"account","id":")" + std::string(k_id) +
               R"(","x":1},"displayName":"A","remainingSeconds":1}})",
           false},
          {"the account as an array", R"({"account":[{"type":"account"},"A",1]})", false},
      },
      decode_entitlements);
  const auto with_end =
      decode_entitlements(
          entitlements("account", "60", R"(,"periodEnd":"2026-02-01 09:00:00+09:00")"))
          .value();
  const auto account = to_account_entitlement(with_end);
  EXPECT_EQ(account.source, (entitlement::EntitlementSource{
                                entitlement::EntitlementSourceType::account, std::string(k_id)}));
  EXPECT_EQ(account.period_end, "2026-02-01 09:00:00+09:00");  // as received
  EXPECT_EQ(
      to_account_entitlement(decode_entitlements(entitlements("account", "0")).value()).period_end,
      std::nullopt);
}

TEST(DesktopRecordsTest, TheErrorOfAnAnswerTakesItsStatusAndAKnownServerCode) {
  struct answer_case {
    std::uint16_t status;
    std::string body;
    std::string_view code;
    std::string_view message;
  };
  const std::vector<answer_case> cases{
      {401, "", "invalid_credentials", "Desktop sign-in has expired."},
      {404, "", "not_found", "The requested item was not found."},
      {409, "", "conflict", "The request conflicts with current state."},
      {429, "", "rate_limited", "Too many requests. Try again later."},
      {500, "", "backend_unavailable", "The server is temporarily unavailable."},
      {503, "", "backend_unavailable", "The server is temporarily unavailable."},
      {599, "", "backend_unavailable", "The server is temporarily unavailable."},
      {302, "", "request_failed", "The request could not be completed."},
      {400, "", "request_failed", "The request could not be completed."},
      {600, "", "request_failed", "The request could not be completed."},
      {409, R"({"error":{"code":"entitlement_in_use"}})", "entitlement_in_use",
       "The request conflicts with current state."},
      {409, R"({"error":{"code":"entitlement_in_use","message":"x"},"requestId":"r"})",
       "entitlement_in_use", "The request conflicts with current state."},
      {429, R"({"error":{"code":"pairing_rate_limited"}})", "pairing_rate_limited",
       "Too many requests. Try again later."},
      {409, R"({"error":{"code":"ENTITLEMENT_IN_USE"}})", "conflict",
       "The request conflicts with current state."},
      {409, R"({"error":{"code":"unheard_of"}})", "conflict",
       "The request conflicts with current state."},
      {409, R"({"error":{"code":5}})", "conflict", "The request conflicts with current state."},
      {409, R"({"error":"entitlement_in_use"})", "conflict",
       "The request conflicts with current state."},
      {409, R"([{"code":"entitlement_in_use"}])", "conflict",
       "The request conflicts with current state."},
      {500, "<html>", "backend_unavailable", "The server is temporarily unavailable."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    const auto error = desktop_error_from_answer(c.status, c.body);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.status, c.status);
    EXPECT_TRUE(error.recoverable());
  }
  const std::string code96(96, 'a');
  EXPECT_EQ(read_server_code(R"({"error":{"code":")" + code96 + "\"}}"), code96);
  EXPECT_EQ(read_server_code(R"({"error":{"code":")" + code96 + "a\"}}"), std::nullopt);
  EXPECT_EQ(read_server_code(R"({"error":{"code":""}})"), std::nullopt);
  EXPECT_EQ(read_server_code(R"({"error":{"code":"a-b"}})"), std::nullopt);
  EXPECT_EQ(read_server_code(R"({"error":{"code":"lease_2"}})"), "lease_2");
}

TEST(DesktopRecordsTest, RequestBodiesAreCompactAndInOrder) {
  EXPECT_EQ(write_registration_body(k_vector_public_text, "Ada \"Desk\"").value(),
            R"({"publicKey":")" + std::string(k_vector_public_text) +
                R"(","displayName":"Ada \"Desk\""})");
  EXPECT_EQ(write_refresh_body(credentials::secret_string("rt-sEcReT")).value().expose(),
            R"({"refreshToken":"rt-sEcReT"})");
  // Bytes that are no UTF-8 cannot be sent as they are.
  EXPECT_EQ(write_refresh_body(credentials::secret_string("rt-\xFF")).error(),
            DesktopAuthError::invalid_request());
  EXPECT_EQ(write_registration_body(k_vector_public_text, "\xFF").error(),
            DesktopAuthError::invalid_request());
}

}  // namespace
}  // namespace quillora::auth
