// The installation key: RFC 8032's vector, a signature that the openssl tool accepts over the
// canonical text, the canonical text itself, the signing rules, and loading or creating the key
// over the memory store (the keyring suite repeats the stored forms on a real Secret Service).

#include "backend/auth/installation_key.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/auth/tests/key_fixture.hpp"
#include "backend/credentials/memory_store.hpp"
#include "backend/text/base64.hpp"
#include "testing/secret_list.hpp"

namespace quillora::auth {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using credentials::memory_store;
using credentials::secret_string;
using kind = InstallationKeyError::kind;

// Pins the installation key down from a bare signature to its stored entry. Cases that need known
// output take the fixed key built here, while cases about storage build a store_fixture and go
// through load_or_create_installation_key. The fixture keeps hold of the memory store behind the
// SecretStore, so a test can plant an entry or a failure beneath the code it exercises and then
// read back what was left. No entry passes between fixtures, because each one makes its own memory
// store.
std::shared_ptr<const InstallationKey> vector_key() {
  // The hex has 64 digits, so the vector holds exactly the 32 bytes that the fixed-extent span
  // requires. The span points into this local, which is gone once the function returns.
  const auto seed = from_hex(k_vector_seed_hex);
  return InstallationKey::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
}

// sys_days gives midnight UTC of the date and the rest is plain addition, so the machine's time
// zone never enters the result.
std::chrono::system_clock::time_point at_utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s);
}

struct store_fixture {
  // Must stay declared before store: members are initialised in declaration order, and store's
  // initialiser copies this pointer.
  std::shared_ptr<memory_store> backend = std::make_shared<memory_store>();
  // The lambda holds its own copy of the shared pointer rather than the fixture's address, so the
  // memory store lives as long as the opener does.
  std::shared_ptr<const SecretStore> store =
      make_secret_store([b = backend](std::string_view service, std::string_view account) {
        return credentials::open_entry(b, service, account);
      });

  // Gives nullopt both when the read fails and when there is no entry; an entry with empty text
  // comes back as an empty string.
  [[nodiscard]] std::optional<std::string> stored() const {
    auto text = store->get(k_installation_key_account);
    if (!text || !*text)
      return std::nullopt;
    return std::string((*text)->expose());
  }
  // ASSERT_TRUE leaves only this function when the write fails, so the calling test still goes on
  // to its next line.
  void put(std::string_view text) const {
    ASSERT_TRUE(store->set(k_installation_key_account, secret_string(text)));
  }
};

TEST(InstallationKeyTest, Rfc8032TestVectorOne) {
  const auto key = vector_key();
  EXPECT_EQ(key->public_key_text(), k_vector_public_text);
  // Ed25519 draws no randomness when it signs, which is why the signature can be compared with
  // fixed text.
  const auto signature = key->sign({});
  EXPECT_EQ(to_hex(signature.data(), signature.size()), k_vector_signature_hex);
}

TEST(InstallationKeyTest, CanonicalTextEndsInTheBodyDigestWithoutALineFeed) {
  const std::string nonce = "5b0c1a3e-9f2d-4c7b-8e61-0a2b3c4d5e6f";
  // An empty body still gets a digest line, the SHA-256 of zero bytes, so the text has five parts
  // joined by four line feeds whether or not there is a body.
  EXPECT_EQ(canonical_request_text("GET", "/api/v1/desktop/entitlements", "2026-01-31T09:05:07Z",
                                   nonce, ""),
            "GET\n/api/v1/desktop/entitlements\n2026-01-31T09:05:07Z\n" + nonce +
                "\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The digest is that of the body's bytes exactly.
  EXPECT_TRUE(canonical_request_text("POST", "/a", "t", "n", "{}")
                  .ends_with("\n44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"));
}

// Runs the openssl tool over the canonical text with the public key decoded from the key's text,
// as any verifier of the desktop API would.
TEST(InstallationKeyTest, TheOpensslToolVerifiesASignatureOverTheCanonicalText) {
  store_fixture f;
  auto key = load_or_create_installation_key(*f.store);
  ASSERT_TRUE(key);
  quillora::testing::note_secret(f.stored().value_or(""));
  const auto signed_headers = sign_request(**key, "POST", "/api/v1/desktop/pairings", "{}",
                                           std::string_view("3f0c1a3e-9f2d-4c7b-8e61-0a2b3c4d5e6f"),
                                           at_utc(2026, 1, 31, 9, 5, 7));
  ASSERT_TRUE(signed_headers);

  std::vector<std::uint8_t> public_key;
  text::base64_error error;
  ASSERT_TRUE(text::decode_base64_into((*key)->public_key_text(), text::k_base64url_unpadded,
                                       public_key, error));
  // The length fields in the DER prefix below are fixed, so a key of another size would make a
  // malformed structure.
  ASSERT_EQ(public_key.size(), 32u);
  std::vector<std::uint8_t> signature;
  ASSERT_TRUE(text::decode_base64_into(signed_headers->signature, text::k_base64url_unpadded,
                                       signature, error));
  // SubjectPublicKeyInfo of an Ed25519 key: the fixed DER prefix, then the 32 bytes.
  std::vector<std::uint8_t> der = from_hex("302a300506032b6570032100");
  der.insert(der.end(), public_key.begin(), public_key.end());

  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char folder[] = "/tmp/quillora-pkeyutl.XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string dir = folder;
  {
    // The enclosing block closes all three streams, which flushes the files before openssl opens
    // them.
    std::ofstream pem(dir + "/key.pem");
    // The 12 prefix bytes and 32 key bytes make 44, which is 60 base64 characters, so the body
    // fits on one PEM line of at most 64.
    pem << "-----BEGIN PUBLIC KEY-----\n"
        << text::encode_base64(der, text::k_base64_standard) << "\n-----END PUBLIC KEY-----\n";
    std::ofstream message(dir + "/message", std::ios::binary);
    // The text is rebuilt from the timestamp and nonce that came back with the signature, since
    // sign_request picks the nonce itself. The installation is not part of the text.
    message << canonical_request_text("POST", "/api/v1/desktop/pairings", signed_headers->timestamp,
                                      signed_headers->nonce, "{}");
    std::ofstream sig(dir + "/signature", std::ios::binary);
    sig.write(reinterpret_cast<const char*>(signature.data()),
              static_cast<std::streamsize>(signature.size()));
  }
  // With -rawin openssl takes the message itself and not a digest of it, as Ed25519 needs.
  const std::string verify = "openssl pkeyutl -verify -pubin -inkey " + dir +
                             "/key.pem -rawin -in " + dir + "/message -sigfile " + dir +
                             "/signature > " + dir + "/out 2>&1";
  // Zero means the shell ran openssl and it accepted the signature. A missing tool gives a
  // non-zero status too, so the refusal further down counts only once this has passed.
  EXPECT_EQ(std::system(verify.c_str()), 0);
  // A changed text is refused, so the check above is not vacuous.
  {
    // Opening for output truncates the file, so the new text replaces the old. The added space in
    // the body changes the digest line alone; key and signature stay as they were.
    std::ofstream message(dir + "/message", std::ios::binary);
    message << canonical_request_text("POST", "/api/v1/desktop/pairings", signed_headers->timestamp,
                                      signed_headers->nonce, "{ }");
  }
  EXPECT_NE(std::system(verify.c_str()), 0);
  // Nothing after the folder is made uses a fatal assertion, so this line is reached even when a
  // check fails.
  std::system(("rm -rf " + dir).c_str());
}

TEST(InstallationKeyTest, SigningRefusesMethodsPathsNoncesAndInstallations) {
  const auto key = vector_key();
  const auto now = at_utc(2026, 1, 31, 9, 5, 7);
  const std::string nonce = "5b0c1a3e-9f2d-4c7b-8e61-0a2b3c4d5e6f";
  struct signing_case {
    std::string method;
    std::string path;
    // nullopt sends no installation, while an empty string is an installation that must be
    // refused.
    std::optional<std::string> installation;
    std::string nonce;
    // nullopt means the case must be signed.
    std::optional<kind> refused;
  };
  const std::string id128(128, 'i');
  // Limits are tested on both sides: 128 characters of installation pass and 129 do not, 255 of
  // nonce pass and 256 do not. The last three rows repair one fault at a time, so each shows which
  // check comes next.
  const std::vector<signing_case> cases{
      {"GET", "/api/v1/desktop/entitlements", std::nullopt, nonce, std::nullopt},
      {"M-SEARCH", "/", std::nullopt, nonce, std::nullopt},
      {"get", "/", std::nullopt, nonce, kind::invalid_method},
      {"", "/", std::nullopt, nonce, kind::invalid_method},
      {"G T", "/", std::nullopt, nonce, kind::invalid_method},
      {"GET", "api/x", std::nullopt, nonce, kind::invalid_path},
      {"GET", "", std::nullopt, nonce, kind::invalid_path},
      {"GET", "/a?b=1", std::nullopt, nonce, kind::invalid_path},
      {"GET", "/a#b", std::nullopt, nonce, kind::invalid_path},
      {"GET", "/a b", std::nullopt, nonce, kind::invalid_path},
      {"GET", "/a%2", std::nullopt, nonce, kind::invalid_path},
      {"GET", "/a%zz", std::nullopt, nonce, kind::invalid_path},
      {"GET", "/a%", std::nullopt, nonce, kind::invalid_path},
      {"GET", "/\xC3\xA9", std::nullopt, nonce, kind::invalid_path},
      {"GET", "/a%2F", std::nullopt, nonce, std::nullopt},
      {"GET", "/a%2f", std::nullopt, nonce, std::nullopt},
      {"GET", "/!$&'()*+,-.:;=@_~/x", std::nullopt, nonce, std::nullopt},
      {"GET", "/", id128, nonce, std::nullopt},
      {"GET", "/", id128 + "i", nonce, kind::invalid_installation},
      {"GET", "/", "", nonce, kind::invalid_installation},
      {"GET", "/", "a\tb", nonce, kind::invalid_installation},
      {"GET", "/", "a\x7f", nonce, kind::invalid_installation},
      {"GET", "/", std::nullopt, "", kind::invalid_nonce},
      {"GET", "/", std::nullopt, std::string(255, 'n'), std::nullopt},
      {"GET", "/", std::nullopt, std::string(256, 'n'), kind::invalid_nonce},
      {"GET", "/", std::nullopt, "n\x1f", kind::invalid_nonce},
      // The first refusal in the order method, path, nonce, installation.
      {"get", "x", "", "", kind::invalid_method},
      {"GET", "x", "", "", kind::invalid_path},
      {"GET", "/", "", "", kind::invalid_nonce},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const auto out = sign_request_with_nonce(
        *key, c.method, c.path, "",
        c.installation ? std::optional<std::string_view>(*c.installation) : std::nullopt, now,
        c.nonce);
    if (c.refused) {
      // Has to be fatal, because error() may be read only when there is no value.
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().what, *c.refused);
    } else {
      ASSERT_TRUE(out);
      EXPECT_EQ(out->installation, c.installation);
      EXPECT_EQ(out->nonce, c.nonce);
    }
  }
}

TEST(InstallationKeyTest, EachSignatureHasANonceOfItsOwnAndAWholeSecondTimestamp) {
  const auto key = vector_key();
  // The fraction lies close to the next second: rounding would give 09:05:08, so the expected
  // 09:05:07 proves that it is cut off.
  const auto now = at_utc(2026, 1, 31, 9, 5, 7) + 987654us;
  const auto first =
      sign_request(*key, "GET", "/api/v1/desktop/entitlements", "", std::nullopt, now);
  const auto second =
      sign_request(*key, "GET", "/api/v1/desktop/entitlements", "", std::nullopt, now);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->timestamp, "2026-01-31T09:05:07Z");
  EXPECT_EQ(first->timestamp, second->timestamp);
  EXPECT_NE(first->nonce, second->nonce);
  // Key, request and time are the same in both calls, so the nonce alone makes the signatures
  // differ.
  EXPECT_NE(first->signature, second->signature);
  for (const auto& s : {*first, *second}) {
    EXPECT_EQ(s.nonce.size(), 36u);
    // The groups of a UUID have 8, 4, 4, 4 and 12 digits, so index 14 opens the third group, after
    // 8 + 1 + 4 + 1 characters, and index 19 opens the fourth, where the variant allows only 8, 9,
    // a or b.
    EXPECT_EQ(s.nonce[14], '4');  // version 4
    EXPECT_NE(std::string_view("89ab").find(s.nonce[19]), std::string_view::npos);
    // 64 bytes are 512 bits, which take 86 base64 characters of six bits without padding.
    EXPECT_EQ(s.signature.size(), 86u);
    EXPECT_FALSE(s.installation.has_value());
  }
  // Signing is deterministic: the same text with the same nonce gives the same signature.
  const auto again = sign_request_with_nonce(*key, "GET", "/api/v1/desktop/entitlements", "",
                                             std::nullopt, now, first->nonce);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->signature, first->signature);
}

TEST(InstallationKeyTest, AFirstStartStoresANewSeedThatTheNextStartReadsBack) {
  store_fixture f;
  auto first = load_or_create_installation_key(*f.store);
  ASSERT_TRUE(first);
  const auto stored = f.stored();
  ASSERT_TRUE(stored.has_value());
  quillora::testing::note_secret(*stored);
  // 32 bytes are 256 bits: 42 characters carry 252 of them and a 43rd the last four.
  EXPECT_EQ(stored->size(), 43u);
  EXPECT_EQ(
      stored->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_EQ((*first)->public_key_text().size(), 43u);
  auto second = load_or_create_installation_key(*f.store);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->public_key_text(), (*first)->public_key_text());
  // Together with the equal public keys this shows that the second start used the entry and did
  // not replace it.
  EXPECT_EQ(f.stored(), stored);
  // Another installation's key differs.
  store_fixture other;
  auto third = load_or_create_installation_key(*other.store);
  ASSERT_TRUE(third);
  quillora::testing::note_secret(other.stored().value_or(""));
  EXPECT_NE((*third)->public_key_text(), (*first)->public_key_text());
}

TEST(InstallationKeyTest, TheFourStoredFormsAreReadAndOthersRefusedWithTheEntryLeftAsItWas) {
  for (const auto form :
       {k_seed_url_unpadded, k_seed_url_padded, k_seed_std_unpadded, k_seed_std_padded}) {
    SCOPED_TRACE(form);
    store_fixture f;
    f.put(form);
    auto key = load_or_create_installation_key(*f.store);
    ASSERT_TRUE(key);
    // The four texts encode the same 32 bytes, so they must all lead to the one public key.
    EXPECT_EQ((*key)->public_key_text(), k_vector_public_text);
    EXPECT_EQ(f.stored(), std::string(form));  // read as it is, never rewritten
  }
  for (const auto& refused : refused_seeds()) {
    SCOPED_TRACE(refused.why);
    store_fixture f;
    f.put(refused.text);
    auto key = load_or_create_installation_key(*f.store);
    // An unreadable entry is an error and not a missing key, even when its text is empty. For the
    // unused bits, the final A is 000000 and B is 000001: only the first four bits belong to the
    // seed, so B sets a bit that must be zero.
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), (InstallationKeyError{kind::invalid_stored_key, std::nullopt}));
    // Writing a fresh seed over the entry would give the installation another public key.
    EXPECT_EQ(f.stored(), refused.text);
  }
}

TEST(InstallationKeyTest, StoreAndRandomFailuresLeaveNoKeyAndStoreNothing) {
  {
    store_fixture f;
    f.backend->fail(memory_store::operation::read,
                    credentials::credential_error::platform_failure("locked"), 1);
    auto key = load_or_create_installation_key(*f.store);
    ASSERT_FALSE(key);
    // A failed read must not pass for an empty store, or a new seed could replace one that is
    // merely out of reach for now.
    EXPECT_EQ(key.error(), (InstallationKeyError{kind::store, SecretStoreError::read}));
    EXPECT_FALSE(f.stored());
  }
  {
    store_fixture f;
    f.backend->fail(memory_store::operation::write,
                    credentials::credential_error::platform_failure("locked"), 1);
    auto key = load_or_create_installation_key(*f.store);
    ASSERT_FALSE(key);
    // Here the read succeeds and finds nothing, and the new seed cannot be saved. The key is
    // withheld, since the next start could not load it again.
    EXPECT_EQ(key.error(), (InstallationKeyError{kind::store, SecretStoreError::write}));
    EXPECT_FALSE(f.stored());
  }
  {
    store_fixture f;
    // The second argument stands in for the random source; returning false says that it filled no
    // bytes.
    auto key =
        load_or_create_installation_key(*f.store, [](std::span<std::uint8_t>) { return false; });
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), (InstallationKeyError{kind::random_unavailable, std::nullopt}));
    EXPECT_FALSE(f.stored());
    // An absent entry could also follow from a write that failed, so the call count shows that
    // none was attempted.
    EXPECT_EQ(f.backend->calls(memory_store::operation::write), 0u);
  }
}

}  // namespace
}  // namespace quillora::auth
