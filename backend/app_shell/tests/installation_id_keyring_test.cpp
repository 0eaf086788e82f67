// The installation identifier across processes, against a real Secret Service (run under
// testing/scripts/with-keyring.sh). Each run of the probe is one program start.
#include <array>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "backend/app_shell/device_identity.hpp"
#include "testing/beside_this_program.hpp"

namespace quillora::app_shell {
namespace {

// Runs the probe to its end and returns what it printed, without the final newline, so that a
// plain 36-character identifier compares by size and text. A failed start or a non-zero exit marks
// the test as failed but still returns, so the caller goes on with whatever text there is.
std::string run_probe() {
  std::FILE* pipe =
      ::popen(quillora::testing::beside_this_program(QUILLORA_INSTALLATION_ID_PROBE).c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot start the probe";
    return {};
  }
  std::string out;
  std::array<char, 128> buffer{};
  while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe) != nullptr) {
    out += buffer.data();
  }
  EXPECT_EQ(::pclose(pipe), 0);
  if (!out.empty() && out.back() == '\n') {
    out.pop_back();
  }
  return out;
}

credentials::entry installation_entry() {
  return credentials::credential_entry(k_installation_id_service, k_installation_id_account)
      .value();
}

TEST(InstallationIdAcrossRuns, TheIdentifierWrittenByOneRunIsReadByTheNext) {
  const auto first = run_probe();
  ASSERT_EQ(first.size(), 36u) << first;
  EXPECT_TRUE(is_uuid_text(first));
  EXPECT_EQ(run_probe(), first);

  auto stored = credentials::read_secret(installation_entry());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->expose(), first);
}

TEST(InstallationIdAcrossRuns, ALostEntryGivesANewIdentifierThatThenStays) {
  (void)run_probe();
  // The run above makes sure that an entry exists, so the delete has something to remove.
  ASSERT_TRUE(credentials::delete_secret(installation_entry()).has_value());
  // The first identifier after the loss: the next run must repeat it, which shows that it was
  // stored and not just made up for one start.
  const auto before = run_probe();
  EXPECT_TRUE(is_uuid_text(before));
  EXPECT_EQ(run_probe(), before);
}

TEST(InstallationIdAcrossRuns, AStoredIdentifierInAnotherFormIsKeptAsWritten) {
  // Upper case and in braces, 38 characters rather than 36, so any rewriting on load would show in
  // the probe's output or in the stored entry.
  const std::string braced = "{0F8FAD5B-D9CB-469F-A165-70867728950E}";
  ASSERT_TRUE(credentials::write_secret(installation_entry(), credentials::secret_string(braced))
                  .has_value());
  EXPECT_EQ(run_probe(), braced);
  EXPECT_EQ(credentials::read_secret(installation_entry())->expose(), braced);
}

TEST(InstallationIdAcrossRuns, GarbageInTheKeyringIsReplacedAndTheReplacementKept) {
  // Unlike the braced form, this text does not parse as an identifier, so it must not survive.
  ASSERT_TRUE(credentials::write_secret(installation_entry(), credentials::secret_string("garbage"))
                  .has_value());
  const auto replaced = run_probe();
  EXPECT_TRUE(is_uuid_text(replaced));
  EXPECT_EQ(run_probe(), replaced);
}

}  // namespace
}  // namespace quillora::app_shell
