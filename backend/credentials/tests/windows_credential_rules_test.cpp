/*
 * Pins, byte for byte, how a service, an account and a secret become a Windows generic credential,
 * without calling the Windows API. The encoding cases run through encoder and decoder, the limits
 * are tried at the last accepted size and one past it, and make_generic_credential is checked for
 * both its fields and its refusals. The tests share no state, so their order does not matter.
 * Error messages are compared literally, so rewording one breaks a test.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/credentials/windows_credential_rules.hpp"

namespace quillora::credentials::windows_rules {
namespace {

// Windows looks a credential up by its target name, so a change in the order or the separator
// would leave credentials stored earlier unreachable.
TEST(WindowsRules, TargetNameIsAccountDotServiceWithoutAnythingAroundIt) {
  EXPECT_EQ(target_name("com.quillora.desktop.device-auth", "installation-id-v1"),
            "installation-id-v1.com.quillora.desktop.device-auth");
  EXPECT_EQ(target_name("app.quillora.business", "desktop-refresh-token"),
            "desktop-refresh-token.app.quillora.business");
  // Empty parts are not refused at this level; the separator is written regardless.
  EXPECT_EQ(target_name("", ""), ".");
  EXPECT_EQ(target_name_utf16("svc", "ü").value(), u"ü.svc");
}

// One pair used in both directions: `blob` is what encoding `text` must give and also the input to
// the decoder.
struct encoding_case {
  std::string text;
  std::vector<std::uint8_t> blob;
};

TEST(WindowsRules, SecretsAreUtf16LittleEndianWithoutATerminatorAndDecodeBack) {
  // The euro sign is U+20AC, so its low byte AC comes before 20. U+1F600 less 0x10000 is 0xF600,
  // which splits into 0xD83D and 0xDE00 and is stored as 3D D8 00 DE.
  const encoding_case cases[] = {
      {"", {}},
      {"A", {0x41, 0x00}},
      {"A\xE2\x82\xAC", {0x41, 0x00, 0xAC, 0x20}},                     // A€
      {"\xF0\x9F\x98\x80", {0x3D, 0xD8, 0x00, 0xDE}},                  // U+1F600, a surrogate pair
      {std::string("a\0b", 3), {0x61, 0x00, 0x00, 0x00, 0x62, 0x00}},  // NUL is data here
  };
  for (const auto& c : cases) {
    auto blob = encode_secret(secret_string(c.text));
    ASSERT_TRUE(blob.has_value());
    EXPECT_EQ(*blob, c.blob);
    // The decoder gets the bytes from the table, not the encoder's output, so matching mistakes in
    // the two cannot cancel out.
    auto text = decode_secret(c.blob);
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(*text == secret_string(c.text));
  }
}

TEST(WindowsRules, BlobsThatAreNotUtf16AreBadEncoding) {
  const std::vector<std::uint8_t> blobs[] = {
      {0x41},                    // odd length
      {0x41, 0x00, 0x42},        // odd length
      {0x3D, 0xD8},              // lone high surrogate
      {0x00, 0xDE, 0x41, 0x00},  // lone low surrogate
      {0x3D, 0xD8, 0x41, 0x00},  // high surrogate followed by a non-surrogate
  };
  for (const auto& blob : blobs) {
    auto text = decode_secret(blob);
    ASSERT_TRUE(text.has_error());
    EXPECT_EQ(text.error().kind(), credential_error_kind::bad_encoding);
    EXPECT_EQ(text.error().message(), "Password data is not valid UTF-8");
  }
}

TEST(WindowsRules, LimitsAreCountedInUtf16Units) {
  // Secret: 1280 units fit (2560 bytes), one more does not; a surrogate pair counts twice.
  EXPECT_TRUE(encode_secret(secret_string(std::string(k_max_secret_chars, 'x'))).has_value());
  auto too_long = encode_secret(secret_string(std::string(k_max_secret_chars + 1, 'x')));
  ASSERT_TRUE(too_long.has_error());
  EXPECT_EQ(too_long.error().message(),
            "Value of 'password' is longer than the platform limit of 1280 chars");
  std::string pairs;
  // This makes 640 pairs: 1280 units, but 2560 UTF-8 bytes and 640 code points. Counting bytes
  // would refuse the first text below, and counting code points would accept the second.
  for (std::size_t i = 0; i < k_max_secret_chars / 2; ++i) {
    pairs += "\xF0\x9F\x98\x80";
  }
  EXPECT_TRUE(encode_secret(secret_string(pairs)).has_value());
  EXPECT_TRUE(encode_secret(secret_string(pairs + "x")).has_error());

  // Target: account "." service.
  const std::string account = "a";
  // One account character, the dot and 32765 service characters make exactly 32767; the next case
  // makes 32768.
  EXPECT_TRUE(
      target_name_utf16(std::string(k_max_target_name_chars - 2, 's'), account).has_value());
  auto long_target = target_name_utf16(std::string(k_max_target_name_chars - 1, 's'), account);
  ASSERT_TRUE(long_target.has_error());
  EXPECT_EQ(long_target.error().message(),
            "Value of 'target' is longer than the platform limit of 32767 chars");
}

TEST(WindowsRules, AGenericCredentialCarriesEveryField) {
  auto c = make_generic_credential("com.quillora.desktop.device-auth", "installation-id-v1",
                                   secret_string("ab"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->target_name, u"installation-id-v1.com.quillora.desktop.device-auth");
  EXPECT_EQ(c->user_name, u"installation-id-v1");
  EXPECT_EQ(c->blob, (std::vector<std::uint8_t>{0x61, 0x00, 0x62, 0x00}));
  // Plain numbers stand here instead of the named constants, so that a changed constant is
  // noticed.
  EXPECT_EQ(c->type, 1u);
  EXPECT_EQ(c->persist, 3u);  // CRED_PERSIST_ENTERPRISE
}

TEST(WindowsRules, UnusableAddressesAndSecretsAreRefusedWithTheirAttribute) {
  struct refusal {
    std::string service, account, secret, text;
  };
  // Each row has one fault. The account with a NUL would fail as user name too, so the reported
  // 'target' also pins the order of the checks. The 514-character account gives a target of only
  // 516 units, which fits, so the user limit is what refuses it.
  const refusal cases[] = {
      {"svc", std::string("a\0b", 3), "s",
       "Value of 'target' is invalid: contains a NUL character"},
      {"sv\xff", "acct", "s", "Value of 'target' is invalid: is not valid UTF-8"},
      {"s", std::string(k_max_user_name_chars + 1, 'u'), "s",
       "Value of 'user' is longer than the platform limit of 513 chars"},
      {"svc", "acct", "\xc3", "Value of 'password' is invalid: is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto made = make_generic_credential(c.service, c.account, secret_string(c.secret));
    ASSERT_TRUE(made.has_error()) << c.text;
    EXPECT_EQ(made.error().message(), c.text);
  }
}

}  // namespace
}  // namespace quillora::credentials::windows_rules
