/*
 * Runs one set of checks on the device credential store's load and compare_and_swap over whichever
 * back end the test parameter builds. The tests reach one entry by two routes: through store(),
 * which works in records, and through stored_text() and put_text(), which read and write the raw
 * text, so the exact stored form can be checked or broken. Both routes share m_backend and the
 * same service and account. SetUp and TearDown delete that entry, because the tests count on
 * starting from absence.
 */
#include "backend/device_auth/tests/credential_store_table.hpp"

#include <barrier>
#include <thread>
#include <utility>
#include <vector>

#include "backend/credentials/credential_access.hpp"
#include "testing/secret_list.hpp"

namespace quillora::device_auth::testing_support {

using credentials::secret_string;

void DeviceCredentialStoreTable::SetUp() {
  remove_entry();
}

void DeviceCredentialStoreTable::TearDown() {
  remove_entry();
}

// The lambda holds its own copy of the shared pointer, so the returned store does not depend on
// the fixture's member and works on the same back end as stored_text() and put_text().
DeviceCredentialStore DeviceCredentialStoreTable::store() const {
  return DeviceCredentialStore(
      [backend = m_backend](std::string_view service, std::string_view account) {
        return credentials::open_entry(backend, service, account);
      });
}

std::optional<std::string> DeviceCredentialStoreTable::stored_text() const {
  auto e =
      credentials::open_entry(m_backend, k_device_credential_service, k_device_credential_account)
          .value();
  auto read = credentials::read_secret(e);
  if (!read) {
    // Only a missing entry may read as none; another kind of error fails the test here, even
    // though none is still returned.
    EXPECT_EQ(read.error().kind(), credentials::credential_error_kind::no_entry)
        << read.error().message();
    return std::nullopt;
  }
  return std::string(read->expose());
}

void DeviceCredentialStoreTable::put_text(std::string_view text) const {
  auto e =
      credentials::open_entry(m_backend, k_device_credential_service, k_device_credential_account)
          .value();
  // ASSERT_TRUE returns from this helper only: after a failed write the calling test is marked
  // failed but runs on.
  ASSERT_TRUE(credentials::write_secret(e, secret_string(text)).has_value());
}

void DeviceCredentialStoreTable::remove_entry() const {
  auto e =
      credentials::open_entry(m_backend, k_device_credential_service, k_device_credential_account)
          .value();
  (void)credentials::delete_secret(e);
}

CredentialRecord active_record(std::string device_id, std::string credential) {
  // Has to come before the return statement, which moves the credential away.
  quillora::testing::note_secret(credential);
  return CredentialRecord{1, std::move(device_id), secret_string(std::move(credential)),
                          CredentialState::active};
}

// Keeps the device_id and empties the credential. The version is set to 1, not copied, so the
// tombstone of a version 2 record would differ from it in version too.
CredentialRecord tombstone_of(const CredentialRecord& record) {
  return CredentialRecord{1, record.device_id, secret_string(""), CredentialState::tombstone};
}

::testing::AssertionResult same_error(const EdgeError& actual, const EdgeError& expected) {
  auto text = [](const EdgeError& e) {
    return e.code + " / " + e.message + " / " + (e.status ? std::to_string(*e.status) : "-");
  };
  if (actual == expected) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "got " << text(actual) << ", expected " << text(expected);
}

namespace {

using none = std::optional<CredentialRecord>;

TEST_P(DeviceCredentialStoreTable, AnAbsentEntryIsCreatedOnlyWhenNoneIsExpected) {
  auto s = store();
  const auto record = active_record("dev-1", "rc-absent-4Tg8Jp");
  EXPECT_EQ(s.load().value(), none());

  // A mismatch is a successful result holding false, not an error, which is why value() is read
  // here.
  EXPECT_FALSE(s.compare_and_swap(record, tombstone_of(record)).value());
  EXPECT_EQ(stored_text(), std::nullopt);

  // Nothing expected, nothing to write: a success that writes nothing.
  EXPECT_TRUE(s.compare_and_swap(none(), none()).value());
  EXPECT_EQ(stored_text(), std::nullopt);

  EXPECT_TRUE(s.compare_and_swap(none(), record).value());
  EXPECT_EQ(s.load().value(), record);
  EXPECT_EQ(stored_text(),
            R"({"version":1,"device_id":"dev-1","refresh_credential":"rc-absent-4Tg8Jp",)"
            R"("state":"active"})");
  // An entry that exists no longer matches none.
  EXPECT_FALSE(s.compare_and_swap(none(), tombstone_of(record)).value());
  EXPECT_EQ(s.load().value(), record);
}

TEST_P(DeviceCredentialStoreTable, ARecordThatDiffersInAnyFieldDoesNotMatch) {
  auto s = store();
  const auto stored = active_record("dev-1", "rc-stored-Wd3kQ0");
  ASSERT_TRUE(s.compare_and_swap(none(), stored).value());
  const auto text = stored_text();

  // Each expectation differs from the stored record in one field. The credentials end in Q0 and
  // Q1, so a comparison by length or by prefix would wrongly match.
  auto other_state = stored;
  other_state.state = CredentialState::tombstone;
  auto other_byte = active_record("dev-1", "rc-stored-Wd3kQ1");
  auto other_device = active_record("dev-2", "rc-stored-Wd3kQ0");
  auto other_version = stored;
  other_version.version = 2;
  const CredentialRecord expectations[] = {other_state, other_byte, other_device, other_version};
  for (const auto& expected : expectations) {
    EXPECT_FALSE(s.compare_and_swap(expected, active_record("dev-3", "rc-never-Hh2")).value());
    EXPECT_FALSE(s.compare_and_swap(expected, none()).value());
    EXPECT_EQ(stored_text(), text);
  }

  // The stored record itself matches: rotation, then removal.
  const auto rotated = active_record("dev-1", "rc-rotated-Pz61Uc");
  EXPECT_TRUE(s.compare_and_swap(stored, rotated).value());
  EXPECT_EQ(s.load().value(), rotated);
  EXPECT_TRUE(s.compare_and_swap(rotated, none()).value());
  EXPECT_EQ(s.load().value(), none());
  EXPECT_EQ(stored_text(), std::nullopt);
}

// A tombstone is a record, not absence: load() returns it, and the next swap has to name it as its
// expectation.
TEST_P(DeviceCredentialStoreTable, ATombstoneIsStoredAndLoadedAsItIs) {
  auto s = store();
  const auto record = active_record("dev-7", "rc-to-bury-Ms05Ye");
  ASSERT_TRUE(s.compare_and_swap(none(), record).value());
  ASSERT_TRUE(s.compare_and_swap(record, tombstone_of(record)).value());
  EXPECT_EQ(stored_text(),
            R"({"version":1,"device_id":"dev-7","refresh_credential":"","state":"tombstone"})");
  const auto loaded = s.load().value();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->state, CredentialState::tombstone);
  EXPECT_EQ(loaded->device_id, "dev-7");
  EXPECT_TRUE(loaded->refresh_credential == secret_string(""));
  // A new sign-in replaces the tombstone it expects.
  const auto next = active_record("dev-8", "rc-next-Qa9");
  EXPECT_TRUE(s.compare_and_swap(*loaded, next).value());
  EXPECT_EQ(s.load().value(), next);
}

// Quotes and backslashes gain an escape in the stored JSON, while the UTF-8 bytes of the two,
// three and four byte characters go in as they are. In the literals, a letter v or a hyphen ends
// each run of hex escapes, since neither is a hex digit.
TEST_P(DeviceCredentialStoreTable, ACredentialWithQuotesBackslashesAndNonAsciiRoundTrips) {
  auto s = store();
  const auto record =
      active_record("d\xc3\xa9v", "rc-\"odd\\one\"-\xe2\x82\xac-\xf0\x9f\x94\x91-Kf2");
  ASSERT_TRUE(s.compare_and_swap(none(), record).value());
  EXPECT_EQ(stored_text(),
            "{\"version\":1,\"device_id\":\"d\xc3\xa9v\",\"refresh_credential\":"
            "\"rc-\\\"odd\\\\one\\\"-\xe2\x82\xac-\xf0\x9f\x94\x91-Kf2\","
            "\"state\":\"active\"}");
  EXPECT_EQ(s.load().value(), record);
}

TEST_P(DeviceCredentialStoreTable, StoredTextsWithinTheRulesAreRead) {
  auto s = store();
  // put_text skips the writer, so the text can differ from the program's own form: members in
  // another order, an unknown member x, a trailing line feed and no state, which is read as
  // active.
  put_text(
      "{\"device_id\":\"d\",\"x\":[{\"y\":1}],\"refresh_credential\":\"rc-lf-Bn4\","
      "\"version\":1}\n");
  quillora::testing::note_secret("rc-lf-Bn4");
  const auto loaded = s.load().value();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->state, CredentialState::active);
  EXPECT_TRUE(loaded->refresh_credential == secret_string("rc-lf-Bn4"));
  // A text written by hand is matched by its record, not by its bytes, and replaced by the
  // program's own form.
  EXPECT_TRUE(s.compare_and_swap(*loaded, tombstone_of(*loaded)).value());
  EXPECT_EQ(stored_text(),
            R"({"version":1,"device_id":"d","refresh_credential":"","state":"tombstone"})");
}

struct broken_text_case {
  std::string label;
  std::string text;
  std::string code;
  std::string message;
};

TEST_P(DeviceCredentialStoreTable, AStoredTextThatBreaksARuleIsAnErrorAndIsNeverOverwritten) {
  constexpr std::string_view secret = "rc-broken-Vy7Re2";
  quillora::testing::note_secret(secret);
  const std::string secret_text = std::string(secret);
  // Every row but the empty text holds the credential, so a message that quoted its input would be
  // caught by the search at the end of the loop. Versions 0 and 2 get the separate code
  // credential_version, while the string "1" is a plain format error.
  const broken_text_case cases[] = {
      {"array", "[1,\"d\",\"" + secret_text + "\",\"active\"]", "credential_store_error",
       "invalid stored credential, expected a JSON object"},
      {"bare string", "\"" + secret_text + "\"", "credential_store_error",
       "invalid stored credential, expected a JSON object"},
      {"empty text", "", "credential_store_error", "incomplete JSON"},
      {"device_id twice",
       R"({"version":1,"device_id":"d","device_id":"e","refresh_credential":")" + secret_text +
           "\"}",
       "credential_store_error", "duplicate field `device_id`"},
      {"state Active",
       R"({"version":1,"device_id":"d","refresh_credential":")" + secret_text +
           R"(","state":"Active"})",
       "credential_store_error", "invalid value for `state`, expected \"active\" or \"tombstone\""},
      {"version as a string",
       R"({"version":"1","device_id":"d","refresh_credential":")" + secret_text + "\"}",
       "credential_store_error", "invalid value for `version`, expected an integer from 0 to 255"},
      {"version 2", R"({"version":2,"device_id":"d","refresh_credential":")" + secret_text + "\"}",
       "credential_version", "Stored credential version is unsupported"},
      {"version 0", R"({"version":0,"device_id":"d","refresh_credential":")" + secret_text + "\"}",
       "credential_version", "Stored credential version is unsupported"},
  };
  auto s = store();
  const auto replacement = active_record("dev-9", "rc-replacement-Jc0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    put_text(c.text);
    const EdgeError expected{c.code, c.message, std::nullopt};
    auto loaded = s.load();
    ASSERT_TRUE(loaded.has_error());
    EXPECT_TRUE(same_error(loaded.error(), expected));

    // Every swap fails the same way, whatever it expects, and leaves the text as it was.
    const std::optional<CredentialRecord> expectations[] = {none(), replacement};
    // Neither expectation can be judged against unreadable text, so the answer is an error rather
    // than false. With none expected, the error also shows that broken text does not pass for an
    // absent entry.
    for (const auto& e : expectations) {
      auto swapped = s.compare_and_swap(e, replacement);
      ASSERT_TRUE(swapped.has_error());
      EXPECT_TRUE(same_error(swapped.error(), expected));
      auto removed = s.compare_and_swap(e, none());
      ASSERT_TRUE(removed.has_error());
      EXPECT_TRUE(same_error(removed.error(), expected));
    }
    EXPECT_EQ(stored_text(), c.text);
    EXPECT_EQ(loaded.error().message.find(secret), std::string::npos);
  }
}

TEST_P(DeviceCredentialStoreTable, OfTwoSwapsWithOneExpectationExactlyOneWins) {
  auto s = store();
  const auto start = active_record("dev-1", "rc-start-Lo3");
  const auto mine = active_record("dev-1", "rc-first-thread-Ux1");
  const auto theirs = active_record("dev-1", "rc-second-thread-Ux2");
  const int rounds = GetParam().name == "memory" ? 200 : 10;
  for (int round = 0; round < rounds; ++round) {
    // Puts the entry back to start from whatever it holds: nothing in round 0, the last winner's
    // record after that.
    ASSERT_TRUE(s.compare_and_swap(s.load().value(), start).value());
    // Releases both threads together, so that their swaps can overlap; if reading and writing were
    // not one exclusive step, both could then succeed.
    std::barrier both(2);
    bool first_won = false;
    bool second_won = false;
    std::thread first([&] {
      both.arrive_and_wait();
      first_won = s.compare_and_swap(start, mine).value();
    });
    std::thread second([&] {
      both.arrive_and_wait();
      second_won = s.compare_and_swap(start, theirs).value();
    });
    // The joins order the threads' writes to the two flags before the reads below; without them
    // that would be a data race.
    first.join();
    second.join();
    // Unequal flags mean one true and one false, so two wins and two refusals both fail. The load
    // then shows that the reported winner's record is the one stored.
    ASSERT_NE(first_won, second_won) << "round " << round;
    EXPECT_EQ(s.load().value(), first_won ? mine : theirs);
  }
}

}  // namespace
}  // namespace quillora::device_auth::testing_support
