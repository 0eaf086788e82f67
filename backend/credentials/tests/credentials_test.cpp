/*
 * Tests the credential layer without an operating system service, using the in-memory store. The
 * shared contract suite runs first, followed by the exact error texts and the guards that keep a
 * secret from being printed. The set-up tests then count factory calls, in sequence and from
 * racing threads, to show that a default store is made at most once whatever the outcome. The last
 * group checks the memory store's own failure injection and read hook, which other tests can only
 * lean on if they behave exactly as described.
 */
#include <atomic>
#include <barrier>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "backend/credentials/credential_access.hpp"
#include "backend/credentials/memory_store.hpp"
#include "backend/credentials/tests/store_contract.hpp"

namespace quillora::credentials {
namespace {

using testing_support::store_under_test;
using testing_support::StoreContract;

// The factory builds a new store at each call, so entries, counts and injected failures don't
// carry over from one store to the next.
INSTANTIATE_TEST_SUITE_P(Memory, StoreContract,
                         ::testing::Values(store_under_test{
                             "memory",
                             [] {
                               return std::make_shared<memory_store>();
                             }}),
                         [](const auto& info) { return info.param.name; });

// ---- error texts -------------------------------------------------------------------------------

struct error_text_case {
  credential_error error;
  credential_error_kind kind;
  std::string text;
};

// Each row pairs an error from a factory function with its kind and full message. The texts are
// compared whole, so changing any wording or punctuation in a message means changing its row too.
TEST(CredentialError, EveryKindHasItsExactText) {
  const error_text_case cases[] = {
      {credential_error::no_entry(), credential_error_kind::no_entry,
       "No matching credential found"},
      {credential_error::bad_encoding(), credential_error_kind::bad_encoding,
       "Password data is not valid UTF-8"},
      {credential_error::platform_failure("bus gone"), credential_error_kind::platform_failure,
       "Platform failure: bus gone"},
      {credential_error::no_storage_access("locked"), credential_error_kind::no_storage_access,
       "Couldn't access platform storage: locked"},
      {credential_error::malformed_secret_data("bad blob"),
       credential_error_kind::malformed_secret_data, "Secret data is malformed: bad blob"},
      {credential_error::malformed_store_data("bad item"),
       credential_error_kind::malformed_store_data, "Store data is malformed: bad item"},
      {credential_error::too_long("target", 32767), credential_error_kind::too_long,
       "Value of 'target' is longer than the platform limit of 32767 chars"},
      {credential_error::invalid("service", "is empty"), credential_error_kind::invalid,
       "Value of 'service' is invalid: is empty"},
      {credential_error::ambiguous(2, "a, b"), credential_error_kind::ambiguous,
       "Entry is matched by 2 credentials: a, b"},
      {credential_error::no_default_store(), credential_error_kind::no_default_store,
       "No default store has been set, so cannot search or create entries"},
      {credential_error::unsupported("search"), credential_error_kind::unsupported,
       "Unsupported: search"},
  };
  for (const auto& c : cases) {
    // The expected text is streamed as well, to show which row of the table failed.
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(c.error.message(), c.text);
  }
}

// ---- secret_string -----------------------------------------------------------------------------

template <class T>
concept streamable = requires(std::ostream& os, const T& t) {
  // The deleted `operator<<` makes this expression ill-formed, which turns the concept false
  // instead of stopping the build.
  os << t;
};

// The static assertions hold at compile time, so making the class streamable or implicitly
// convertible to a string breaks the build rather than a test run.
TEST(SecretString, CannotBeStreamedAndPrintsRedactedInTests) {
  static_assert(!streamable<secret_string>);
  static_assert(!std::is_convertible_v<secret_string, std::string>);
  static_assert(!std::is_convertible_v<secret_string, std::string_view>);

  const secret_string secret("hunter2-refresh-token");
  EXPECT_EQ(::testing::PrintToString(secret), "[REDACTED]");
  EXPECT_EQ(secret_string::redacted(), "[REDACTED]");
  // The text has 7 + 1 + 7 + 1 + 5 = 21 characters, so `expose()` returns it whole while the
  // printed form stays redacted.
  EXPECT_EQ(secret.expose().size(), 21u);
  EXPECT_TRUE(secret == secret_string(std::string("hunter2-refresh-token")));
  EXPECT_FALSE(secret == secret_string("other"));
}

// ---- once-per-process set-up -------------------------------------------------------------------

TEST(DefaultStoreSetup, AWorkingSetUpRunsOnceAndServesEveryEntry) {
  auto store = std::make_shared<memory_store>();
  int made = 0;
  // The factory hands out a store that the test also holds, so the test can look directly at what
  // was written through the entries.
  default_store_setup setup([&]() -> credential_result<std::shared_ptr<credential_store>> {
    ++made;
    return std::shared_ptr<credential_store>(store);
  });

  auto a = setup.credential_entry("svc", "one");
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(write_secret(*a, secret_string("1")).has_value());
  auto b = setup.credential_entry("svc", "one");
  ASSERT_TRUE(b.has_value());
  // The second entry was opened separately, so seeing "1" here shows that both share one store.
  EXPECT_TRUE(read_secret(*b).value() == secret_string("1"));
  EXPECT_EQ(made, 1);
  EXPECT_TRUE(store->contains("svc", "one"));
}

// Only the call that runs the set-up gets the factory's own error. Later calls get
// `no_default_store`, and the count stays at 1 because the failure is remembered.
TEST(DefaultStoreSetup, AFailedSetUpIsNeverRetried) {
  int made = 0;
  default_store_setup setup([&]() -> credential_result<std::shared_ptr<credential_store>> {
    ++made;
    return credential_error::platform_failure("no credential manager");
  });

  auto first = setup.credential_entry("svc", "acct");
  ASSERT_TRUE(first.has_error());
  EXPECT_EQ(first.error().message(), "Platform failure: no credential manager");

  for (int i = 0; i < 3; ++i) {
    auto later = setup.credential_entry("svc", "acct");
    ASSERT_TRUE(later.has_error());
    EXPECT_EQ(later.error().kind(), credential_error_kind::no_default_store);
    EXPECT_EQ(later.error().message(),
              "No default store has been set, so cannot search or create entries");
  }
  EXPECT_EQ(made, 1);
}

// A factory that returns a null pointer without an error counts as failed too. There is no error
// of its own to pass on, so even the first call reports `no_default_store`, unlike a factory that
// returns an error.
TEST(DefaultStoreSetup, AnEmptyFactoryOrANullStoreIsAFailedSetUp) {
  int made = 0;
  default_store_setup null_store([&]() -> credential_result<std::shared_ptr<credential_store>> {
    ++made;
    return std::shared_ptr<credential_store>();
  });
  default_store_setup no_factory{default_store_setup::factory()};

  for (default_store_setup* setup : {&null_store, &no_factory}) {
    for (int i = 0; i < 2; ++i) {
      auto result = setup->credential_entry("svc", "acct");
      ASSERT_TRUE(result.has_error());
      EXPECT_EQ(result.error().kind(), credential_error_kind::no_default_store);
    }
  }
  // Only the null-store factory counts, and its two calls ran it once.
  EXPECT_EQ(made, 1);
}

TEST(DefaultStoreSetup, RacingFirstCallersRunTheSetUpOnceAndAllGetTheStore) {
  constexpr int k_threads = 8;
  // Atomic because a set-up that wrongly ran on several threads at once would otherwise be a data
  // race instead of a clean count above 1.
  std::atomic<int> made{0};
  auto store = std::make_shared<memory_store>();
  default_store_setup setup([&]() -> credential_result<std::shared_ptr<credential_store>> {
    ++made;
    // Keep the set-up open long enough that the other callers arrive while it runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::shared_ptr<credential_store>(store);
  });

  // Holds each thread until all 8 have arrived, so that the first calls start as close together as
  // possible.
  std::barrier start(k_threads);
  std::atomic<int> opened{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < k_threads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      if (setup.credential_entry("svc", "acct").has_value()) {
        ++opened;
      }
    });
  }
  // Destroying a jthread joins it, so the counters are final before they are read below.
  threads.clear();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(opened.load(), k_threads);
}

// The racing form of the failed set-up: whichever caller runs the factory gets its error, and the
// callers that waited get `no_default_store`.
TEST(DefaultStoreSetup, RacingCallersAfterAFailedSetUpAllFail) {
  constexpr int k_threads = 8;
  std::atomic<int> made{0};
  default_store_setup setup([&]() -> credential_result<std::shared_ptr<credential_store>> {
    ++made;
    // The delay gives the other callers time to arrive during the set-up rather than after its
    // failure is recorded.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return credential_error::platform_failure("boom");
  });

  std::barrier start(k_threads);
  std::atomic<int> first_error{0};
  std::atomic<int> no_default{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < k_threads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      auto r = setup.credential_entry("svc", "acct");
      // The two kinds are counted apart, so a success or any other error leaves the totals short
      // of 8.
      if (r.has_error() && r.error().kind() == credential_error_kind::platform_failure) {
        ++first_error;
      } else if (r.has_error() && r.error().kind() == credential_error_kind::no_default_store) {
        ++no_default;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(first_error.load(), 1);
  // With 8 threads and one that received the factory's error, 7 remain.
  EXPECT_EQ(no_default.load(), k_threads - 1);
}

// ---- memory store failure injection
// --------------------------------------------------------------

TEST(MemoryStore, InjectedFailuresComeBackUnchangedAndTouchNothing) {
  auto store = std::make_shared<memory_store>();
  auto e = open_entry(store, "svc", "acct").value();
  ASSERT_TRUE(write_secret(e, secret_string("stored")).has_value());

  // Limited to one call, so it is used up by the next write.
  store->fail(memory_store::operation::write, credential_error::no_storage_access("locked"), 1);
  auto written = write_secret(e, secret_string("new"));
  ASSERT_TRUE(written.has_error());
  EXPECT_EQ(written.error().message(), "Couldn't access platform storage: locked");
  // The refused write must leave the earlier text in place.
  EXPECT_TRUE(read_secret(e).value() == secret_string("stored"));
  // One-shot: the next write goes through.
  ASSERT_TRUE(write_secret(e, secret_string("new")).has_value());

  // Without a count the failure stays, which is why both reads below fail alike.
  store->fail(memory_store::operation::read, credential_error::platform_failure("dbus"));
  EXPECT_EQ(read_secret(e).error().message(), "Platform failure: dbus");
  EXPECT_EQ(read_secret(e).error().message(), "Platform failure: dbus");
  store->fail(memory_store::operation::remove, credential_error::unsupported("delete"), 1);
  EXPECT_EQ(delete_secret(e).error().message(), "Unsupported: delete");
  // The failed removal must not have erased the entry. `contains` looks at the map directly, so
  // the read failure still in force doesn't get in the way.
  EXPECT_TRUE(store->contains("svc", "acct"));
  store->clear_failures();
  EXPECT_TRUE(read_secret(e).value() == secret_string("new"));

  store->fail(memory_store::operation::open, credential_error::invalid("service", "too odd"), 1);
  auto opened = open_entry(store, "svc", "acct");
  ASSERT_TRUE(opened.has_error());
  EXPECT_EQ(opened.error().message(), "Value of 'service' is invalid: too odd");

  // The counts include failures: two opens, the first good and the second refused, and three
  // writes, of which the middle one was refused.
  EXPECT_EQ(store->calls(memory_store::operation::open), 2u);
  EXPECT_EQ(store->calls(memory_store::operation::write), 3u);
}

TEST(MemoryStore, ForeignBytesThatAreNotUtf8ReadAsBadEncoding) {
  auto store = std::make_shared<memory_store>();
  // 0xC3 starts a two-byte sequence and needs a byte from 0x80 to 0xBF next; 0x28 is outside that
  // range. `put_raw` is needed because `write` would refuse these bytes.
  store->put_raw("svc", "acct", std::string("\xc3\x28", 2));
  auto e = open_entry(store, "svc", "acct").value();
  auto read = read_secret(e);
  ASSERT_TRUE(read.has_error());
  EXPECT_EQ(read.error().kind(), credential_error_kind::bad_encoding);
  EXPECT_EQ(read.error().message(), "Password data is not valid UTF-8");
}

// Each read answers with the value from before its hook ran. The first gives "v0" and leaves "v1",
// the second gives "v1" and leaves "v2", and the third gives "v2" while its hook removes the
// entry.
TEST(MemoryStore, AReadHookChangesTheEntryAfterTheReadHasTakenItsValue) {
  auto store = std::make_shared<memory_store>();
  auto e = open_entry(store, "svc", "acct").value();
  ASSERT_TRUE(write_secret(e, secret_string("v0")).has_value());

  // Every read leaves a newer text behind, as a second writer racing each read would.
  int reads = 0;
  store->set_read_hook(
      [&](std::string_view service, std::string_view account, std::optional<std::string>& stored) {
        EXPECT_EQ(service, "svc");
        EXPECT_EQ(account, "acct");
        stored = "v" + std::to_string(++reads);
      });
  EXPECT_TRUE(read_secret(e).value() == secret_string("v0"));
  EXPECT_TRUE(read_secret(e).value() == secret_string("v1"));

  // A hook that removes the entry, and one that creates a missing entry.
  store->set_read_hook([](std::string_view, std::string_view, std::optional<std::string>& stored) {
    stored.reset();
  });
  EXPECT_TRUE(read_secret(e).value() == secret_string("v2"));
  EXPECT_FALSE(store->contains("svc", "acct"));
  store->set_read_hook([](std::string_view, std::string_view, std::optional<std::string>& stored) {
    // The entry is gone by now, so the hook must be given no value; assigning one creates the
    // entry.
    EXPECT_FALSE(stored.has_value());
    stored = "created";
  });
  // The read had already found nothing, so it answers `no_entry` although the entry exists by the
  // time it returns.
  EXPECT_EQ(read_secret(e).error().kind(), credential_error_kind::no_entry);
  EXPECT_TRUE(store->contains("svc", "acct"));

  // A read that an injected failure ends does not reach the hook; an empty hook is none.
  store->fail(memory_store::operation::read, credential_error::platform_failure("dbus"), 1);
  // The hook set above expects a missing entry, but "created" is now stored, so running it here
  // would fail the test.
  EXPECT_TRUE(read_secret(e).has_error());
  store->set_read_hook({});
  EXPECT_TRUE(read_secret(e).value() == secret_string("created"));
  // A second read with the same answer shows that the first one left the entry alone.
  EXPECT_TRUE(read_secret(e).value() == secret_string("created"));
}

}  // namespace
}  // namespace quillora::credentials
