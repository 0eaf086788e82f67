// The behaviour every credential-store back end must share. Instantiated once per back end:
// the in-memory store (credentials_test) and the real Secret Service (credentials_keyring_test).
#include <string>

#include "backend/credentials/credential_access.hpp"
#include "backend/credentials/tests/store_contract.hpp"

namespace quillora::credentials::testing_support {

namespace {

// A service name of its own per test, so that runs against a persistent keyring never meet.
std::string service_for_this_test() {
  // GoogleTest returns null here when no test is running, so this may be called only from within a
  // test.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name =
      std::string("com.quillora.test.") + info->test_suite_name() + "." + info->name();
  // Suite and test names of parameterized tests carry slashes. With an instantiation called X,
  // "X/StoreContract.DeleteRemovesTheCredential/0" becomes
  // "X.StoreContract.DeleteRemovesTheCredential.0", which leaves the dot as the separator
  // throughout.
  for (char& c : name) {
    if (c == '/') {
      c = '.';
    }
  }
  return name;
}

}  // namespace

entry StoreContract::open(const std::string& service, const std::string& account) {
  auto opened = open_entry(m_store, service, account);
  // An ASSERT expands to a bare return, which does not compile in a function that returns a value,
  // so the refusal is recorded with an EXPECT.
  EXPECT_TRUE(opened.has_value());
  return opened.value();
}

TEST_P(StoreContract, ReadingAnEntryNeverWrittenIsNoEntryNotEmptyText) {
  // No test writes this account under this service name, so the entry is absent even in a keyring
  // that outlives the run.
  auto e = open(service_for_this_test(), "never-written");
  auto read = read_secret(e);
  ASSERT_TRUE(read.has_error());
  EXPECT_EQ(read.error().kind(), credential_error_kind::no_entry);
  EXPECT_EQ(read.error().message(), "No matching credential found");
}

TEST_P(StoreContract, WritingTwiceKeepsOnlyTheSecondText) {
  auto e = open(service_for_this_test(), "account");
  ASSERT_TRUE(write_secret(e, secret_string("first value")).has_value());
  // The second text is shorter on purpose of the check: a back end that overwrote in place without
  // cutting the rest would read back "secondvalue".
  ASSERT_TRUE(write_secret(e, secret_string("second")).has_value());

  // A fresh entry object sees the same credential: nothing is cached in the entry.
  auto again = open(service_for_this_test(), "account");
  auto read = read_secret(again);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(*read == secret_string("second"));
}

TEST_P(StoreContract, DeletingAMissingEntryIsNoEntry) {
  auto e = open(service_for_this_test(), "missing");
  auto removed = delete_secret(e);
  ASSERT_TRUE(removed.has_error());
  EXPECT_EQ(removed.error().kind(), credential_error_kind::no_entry);
  EXPECT_EQ(removed.error().message(), "No matching credential found");
}

TEST_P(StoreContract, DeleteRemovesTheCredential) {
  auto e = open(service_for_this_test(), "account");
  ASSERT_TRUE(write_secret(e, secret_string("value")).has_value());
  ASSERT_TRUE(delete_secret(e).has_value());
  auto read = read_secret(e);
  ASSERT_TRUE(read.has_error());
  EXPECT_EQ(read.error().kind(), credential_error_kind::no_entry);
  // Deletion is not idempotent in this contract: the second delete has to report that nothing was
  // there, not succeed quietly.
  EXPECT_EQ(delete_secret(e).error().kind(), credential_error_kind::no_entry);
}

TEST_P(StoreContract, EntriesAreAddressedByServiceAndAccountTogether) {
  const auto service = service_for_this_test();
  // `a` and `b` differ only in the account, `a` and `c` only in the service. Keyed by service
  // alone, writing `b` would overwrite `a`; keyed by account alone, reading `c` would return "a".
  auto a = open(service, "installation-id-v1");
  auto b = open(service, "device-credential-v1");
  auto c = open(service + ".other", "installation-id-v1");
  ASSERT_TRUE(write_secret(a, secret_string("a")).has_value());
  ASSERT_TRUE(write_secret(b, secret_string("b")).has_value());

  EXPECT_TRUE(read_secret(a).value() == secret_string("a"));
  EXPECT_TRUE(read_secret(b).value() == secret_string("b"));
  EXPECT_EQ(read_secret(c).error().kind(), credential_error_kind::no_entry);

  ASSERT_TRUE(delete_secret(a).has_value());
  EXPECT_TRUE(read_secret(b).value() == secret_string("b"));
}

TEST_P(StoreContract, TextsRoundTripExactly) {
  // The last text sets a floor for capacity: a back end that applied the 1280-unit limit of the
  // Windows rules would refuse its 4000 characters and fail here.
  const std::string texts[] = {
      "",  // empty is a value, not a missing entry
      "  spaces kept  \n",
      "{\"refreshToken\":\"abc\",\"deviceId\":\"d\"}",
      "Grüße, 東京, emoji \xF0\x9F\x8E\x99",
      std::string(4000, 'x'),
  };
  auto e = open(service_for_this_test(), "account");
  for (const auto& text : texts) {
    ASSERT_TRUE(write_secret(e, secret_string(text)).has_value());
    auto read = read_secret(e);
    ASSERT_TRUE(read.has_value());
    // Comparing inside EXPECT_TRUE keeps the texts out of the failure output; the byte count is
    // enough to tell which case failed.
    EXPECT_TRUE(*read == secret_string(text)) << "text of " << text.size() << " bytes changed";
  }
}

TEST_P(StoreContract, ATextThatIsNotUtf8IsRefusedAndTheOldValueKept) {
  auto e = open(service_for_this_test(), "account");
  ASSERT_TRUE(write_secret(e, secret_string("kept")).has_value());
  // The byte 0xff occurs nowhere in UTF-8. The check has to run before the store is touched, or
  // the refused write would already have cost the old value.
  auto written = write_secret(e, secret_string(std::string("\xff\xfe", 2)));
  ASSERT_TRUE(written.has_error());
  EXPECT_EQ(written.error().kind(), credential_error_kind::invalid);
  EXPECT_EQ(written.error().message(), "Value of 'password' is invalid: is not valid UTF-8");
  EXPECT_TRUE(read_secret(e).value() == secret_string("kept"));
}

TEST_P(StoreContract, NonAsciiServiceAndAccountNamesWork) {
  auto e = open(service_for_this_test() + ".ünïcode", "kónto");
  ASSERT_TRUE(write_secret(e, secret_string("v")).has_value());
  EXPECT_TRUE(read_secret(e).value() == secret_string("v"));
  // Deleting has to find the entry under the same non-ASCII address that writing used.
  ASSERT_TRUE(delete_secret(e).has_value());
}

}  // namespace quillora::credentials::testing_support
