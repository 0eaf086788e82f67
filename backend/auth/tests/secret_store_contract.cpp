/*
 * Checks that a SecretStore keeps, replaces and removes its entries, and that the installation key
 * built on it survives a restart and never overwrites a stored text. The fixture opens entries
 * through the back end supplied by the test parameter, so the same tests run over any credential
 * store. Each test works through m_store, while some look at the same entries by a second route,
 * to prove that the data is in the back end and not just in the object.
 */
#include "backend/auth/tests/secret_store_contract.hpp"

#include <string>

#include "backend/auth/installation_key.hpp"
#include "backend/auth/tests/key_fixture.hpp"
#include "testing/secret_list.hpp"

namespace quillora::auth::testing_support {

using credentials::secret_string;

void SecretStoreContract::SetUp() {
  // The opener holds its own share of the back end, so the store does not depend on the fixture
  // for it.
  m_store =
      make_secret_store([backend = m_backend](std::string_view service, std::string_view account) {
        return credentials::open_entry(backend, service, account);
      });
  // Clears what an interrupted run may have left in a lasting store. Removing an absent entry
  // succeeds, so this also works on an empty one.
  ASSERT_TRUE(m_store->remove(k_installation_key_account));
  ASSERT_TRUE(m_store->remove(k_refresh_token_account));
}

// Non-fatal checks, so the second entry is removed even if the first removal fails.
void SecretStoreContract::TearDown() {
  EXPECT_TRUE(m_store->remove(k_installation_key_account));
  EXPECT_TRUE(m_store->remove(k_refresh_token_account));
}

namespace {

// Separates the two ways of getting no text: a failed read is recorded as a test failure, while an
// absent entry just gives nullopt.
std::optional<std::string> read_text(const SecretStore& store, std::string_view account) {
  auto text = store.get(account);
  EXPECT_TRUE(text);
  if (!text || !*text)
    return std::nullopt;
  return std::string((*text)->expose());
}

TEST_P(SecretStoreContract, GetSetAndRemoveOfTheServiceEntries) {
  // Absent: get answers nothing, remove succeeds all the same.
  EXPECT_EQ(read_text(*m_store, k_refresh_token_account), std::nullopt);
  EXPECT_TRUE(m_store->remove(k_refresh_token_account));

  ASSERT_TRUE(m_store->set(k_refresh_token_account, secret_string("rt-first-sEcReT")));
  EXPECT_EQ(read_text(*m_store, k_refresh_token_account), "rt-first-sEcReT");
  // Replaced, not added; the other account is a different entry.
  ASSERT_TRUE(m_store->set(k_refresh_token_account, secret_string("rt-second-sEcReT")));
  EXPECT_EQ(read_text(*m_store, k_refresh_token_account), "rt-second-sEcReT");
  EXPECT_EQ(read_text(*m_store, k_installation_key_account), std::nullopt);

  // Seen by the credential store under the service's name.
  auto entry = credentials::open_entry(m_backend, k_secret_service, k_refresh_token_account);
  // Opened without the SecretStore, so a store that merely remembered its values would fail here.
  ASSERT_TRUE(entry);
  auto direct = credentials::read_secret(*entry);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->expose(), "rt-second-sEcReT");

  ASSERT_TRUE(m_store->remove(k_refresh_token_account));
  EXPECT_EQ(read_text(*m_store, k_refresh_token_account), std::nullopt);
  EXPECT_TRUE(m_store->remove(k_refresh_token_account));
}

TEST_P(SecretStoreContract, TheInstallationKeyIsKeptAcrossStarts) {
  // The fixture removed the entry, so this call has to create the key and store it.
  auto first = load_or_create_installation_key(*m_store);
  ASSERT_TRUE(first);
  const auto stored = read_text(*m_store, k_installation_key_account);
  ASSERT_TRUE(stored.has_value());
  quillora::testing::note_secret(*stored);
  EXPECT_EQ(stored->size(), 43u);
  // The next start, with a store of its own over the same back end.
  const auto again = make_secret_store(
      [backend = GetParam().make()](std::string_view service, std::string_view account) {
        return credentials::open_entry(backend, service, account);
      });
  auto second = load_or_create_installation_key(*again);
  ASSERT_TRUE(second);
  // Equal public keys and an unchanged entry together show that the second call loaded the key
  // instead of making or rewriting one.
  EXPECT_EQ((*second)->public_key_text(), (*first)->public_key_text());
  EXPECT_EQ(read_text(*m_store, k_installation_key_account), stored);
}

TEST_P(SecretStoreContract, StoredKeyFormsAreReadOrRefusedWithTheEntryUnchanged) {
  // Four spellings of one seed: each must give the same public key.
  for (const auto form :
       {k_seed_url_unpadded, k_seed_url_padded, k_seed_std_unpadded, k_seed_std_padded}) {
    SCOPED_TRACE(form);
    ASSERT_TRUE(m_store->set(k_installation_key_account, secret_string(form)));
    auto key = load_or_create_installation_key(*m_store);
    ASSERT_TRUE(key);
    EXPECT_EQ((*key)->public_key_text(), k_vector_public_text);
    // The text stays as it was found; loading does not rewrite it in another form.
    EXPECT_EQ(read_text(*m_store, k_installation_key_account), std::string(form));
  }
  for (const auto& refused : refused_seeds()) {
    SCOPED_TRACE(refused.why);
    ASSERT_TRUE(m_store->set(k_installation_key_account, secret_string(refused.text)));
    auto key = load_or_create_installation_key(*m_store);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().what, InstallationKeyError::kind::invalid_stored_key);
    // A text that cannot be read is reported and kept. Replacing it with a fresh key would
    // silently change the installation's identity.
    EXPECT_EQ(read_text(*m_store, k_installation_key_account), refused.text);
  }
}

}  // namespace
}  // namespace quillora::auth::testing_support
