/*
 * Checks the device credential store over an in-memory back end, both with the shared table tests
 * and with faults set on purpose. The fault tests keep a memory_store beside the device store
 * built on it, and use it to make chosen operations fail, count calls and change the entry between
 * reads. An error from the back end has to come out as credential_store_error with its message and
 * no status, and a failed swap has to leave the stored text unchanged.
 */
#include "backend/device_auth/credentials.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "backend/credentials/memory_store.hpp"
#include "backend/device_auth/tests/credential_store_table.hpp"
#include "testing/secret_list.hpp"

namespace quillora::device_auth {
namespace {

using credentials::credential_error;
using credentials::memory_store;
using credentials::secret_string;
using testing_support::active_record;
using testing_support::credential_backend;
using testing_support::DeviceCredentialStoreTable;
using testing_support::same_error;
using testing_support::tombstone_of;
using none = std::optional<CredentialRecord>;

INSTANTIATE_TEST_SUITE_P(Memory, DeviceCredentialStoreTable,
                         ::testing::Values(credential_backend{
                             "memory",
                             [] {
                               // A new store for each test, so nothing carries over between tests.
                               return std::make_shared<memory_store>();
                             }}),
                         [](const auto& info) { return info.param.name; });

// A store over a memory store that the test can break.
class DeviceCredentialStoreFaults : public ::testing::Test {
 protected:
  DeviceCredentialStore store() const {
    return DeviceCredentialStore([backend = m_backend](std::string_view s, std::string_view a) {
      return credentials::open_entry(backend, s, a);
    });
  }
  // Turns every read error into none and opens through the same back end, so a fault still set on
  // either operation would spoil its answer.
  std::optional<std::string> raw() const {
    auto e =
        credentials::open_entry(m_backend, k_device_credential_service, k_device_credential_account)
            .value();
    auto read = credentials::read_secret(e);
    return read ? std::optional<std::string>(std::string(read->expose())) : std::nullopt;
  }

  // Held as memory_store rather than the interface, because the tests call fail, calls and
  // set_read_hook. The opener in store() copies this pointer, so faults set later reach a store
  // built earlier.
  std::shared_ptr<memory_store> m_backend = std::make_shared<memory_store>();
};

EdgeError store_error(std::string message) {
  return EdgeError{"credential_store_error", std::move(message), std::nullopt};
}

TEST_F(DeviceCredentialStoreFaults, StoreFailuresBecomeCredentialStoreErrorsAndChangeNothing) {
  auto s = store();
  const auto stored = active_record("dev-1", "rc-fault-Gq7");
  const auto next = active_record("dev-1", "rc-fault-next-Gq8");
  ASSERT_TRUE(s.compare_and_swap(none(), stored).value());
  const auto text = raw();

  struct fault {
    memory_store::operation op{};
    credential_error error;
  };
  const fault opens_and_reads[] = {
      {memory_store::operation::open, credential_error::invalid("service", "refused")},
      {memory_store::operation::read, credential_error::no_storage_access("locked")},
      {memory_store::operation::read, credential_error::bad_encoding()},
  };
  for (const auto& f : opens_and_reads) {
    SCOPED_TRACE(f.error.message());
    // One fault covers all three calls below. Each call has to open and read the entry first, so a
    // swap meets the fault before it can compare or write.
    m_backend->fail(f.op, f.error);
    EXPECT_TRUE(same_error(s.load().error(), store_error(f.error.message())));
    EXPECT_TRUE(
        same_error(s.compare_and_swap(stored, next).error(), store_error(f.error.message())));
    EXPECT_TRUE(
        same_error(s.compare_and_swap(stored, none()).error(), store_error(f.error.message())));
    m_backend->clear_failures();
    EXPECT_EQ(raw(), text);
  }

  // The swap's read works here and the record matches, so the failure comes from the write itself.
  // A swap to none ends in a remove instead, hence the second fault.
  m_backend->fail(memory_store::operation::write, credential_error::platform_failure("bus gone"));
  EXPECT_TRUE(same_error(s.compare_and_swap(stored, next).error(),
                         store_error("Platform failure: bus gone")));
  m_backend->fail(memory_store::operation::remove, credential_error::unsupported("delete"));
  EXPECT_TRUE(
      same_error(s.compare_and_swap(stored, none()).error(), store_error("Unsupported: delete")));
  m_backend->clear_failures();
  EXPECT_EQ(raw(), text);

  // The open that fails is the one before the write: the swap's own load went through.
  m_backend->fail(memory_store::operation::open, credential_error::platform_failure("late"), 1);
  EXPECT_TRUE(
      same_error(s.compare_and_swap(stored, next).error(), store_error("Platform failure: late")));
  EXPECT_EQ(raw(), text);
}

TEST_F(DeviceCredentialStoreFaults, AnEntryThatVanishesBeforeItsRemovalCountsAsRemoved) {
  auto s = store();
  const auto stored = active_record("dev-1", "rc-vanish-Tt5");
  ASSERT_TRUE(s.compare_and_swap(none(), stored).value());
  m_backend->fail(memory_store::operation::remove, credential_error::no_entry(), 1);
  EXPECT_TRUE(s.compare_and_swap(stored, none()).value());
}

TEST_F(DeviceCredentialStoreFaults, ARecordTheWriterCannotWriteIsRefusedBeforeTheStoreIsTouched) {
  auto s = store();
  const auto stored = active_record("dev-1", "rc-writer-Rr4");
  ASSERT_TRUE(s.compare_and_swap(none(), stored).value());
  // Counted after the setup swap, which writes too, so that an equal count later shows the refused
  // swap wrote nothing.
  const auto writes = m_backend->calls(memory_store::operation::write);
  quillora::testing::note_secret("rc-not-utf8-Rr5");
  // The byte 0xfe cannot occur in UTF-8, so the writer has to refuse this credential. The secret
  // listed above is the part before that byte.
  CredentialRecord bad{1, "dev-1", secret_string(std::string("rc-not-utf8-Rr5\xfe")),
                       CredentialState::active};
  EXPECT_TRUE(same_error(s.compare_and_swap(stored, bad).error(),
                         store_error("`refresh_credential` is not valid UTF-8")));
  EXPECT_EQ(m_backend->calls(memory_store::operation::write), writes);
  EXPECT_EQ(s.load().value(), stored);
}

TEST_F(DeviceCredentialStoreFaults, TheSwapComparesWithWhatIsStoredAtItsOwnRead) {
  auto s = store();
  const auto stored = active_record("dev-1", "rc-hooked-Zx0");
  ASSERT_TRUE(s.compare_and_swap(none(), stored).value());
  // Another writer changes the record after every read: the caller's load is outdated by the time
  // its swap reads, and the swap refuses.
  int generation = 0;
  // Traced: load() returns rc-hooked-Zx0 and the hook then stores rc-other-writer-1; the swap
  // reads that and refuses, and the hook stores rc-other-writer-2. The final 2 thus shows that the
  // swap read the entry once and wrote nothing.
  m_backend->set_read_hook([&](std::string_view, std::string_view, std::optional<std::string>& t) {
    const std::string credential = "rc-other-writer-" + std::to_string(++generation);
    quillora::testing::note_secret(credential);
    t = write_credential_record(
            CredentialRecord{1, "dev-1", secret_string(credential), CredentialState::active})
            .value()
            .expose();
  });
  const auto loaded = s.load().value();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, stored);
  EXPECT_FALSE(s.compare_and_swap(loaded, tombstone_of(*loaded)).value());
  // Without this the load below would itself move the entry on to another generation.
  m_backend->set_read_hook({});
  const auto now = s.load().value();
  ASSERT_TRUE(now.has_value());
  EXPECT_TRUE(now->refresh_credential == secret_string("rc-other-writer-2"));
}

TEST(DeviceCredentialStore, WithoutAWayToOpenTheEntryEveryCallIsAStoreError) {
  // A default-constructed opener has nothing to call. The last check shows that the entry is
  // opened even when none is expected and none is to be written, a swap that succeeds on an absent
  // entry.
  DeviceCredentialStore s{credentials::entry_opener()};
  const EdgeError expected = store_error(credential_error::no_default_store().message());
  EXPECT_TRUE(same_error(s.load().error(), expected));
  EXPECT_TRUE(same_error(s.compare_and_swap(none(), none()).error(), expected));
}

}  // namespace
}  // namespace quillora::device_auth
