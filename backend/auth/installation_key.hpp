#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "backend/auth/secret_store.hpp"

// The installation's Ed25519 key and the signing of desktop API requests.
//
// The 32-byte seed lives in the credential store entry "installation-signing-key" (base64url
// without padding) and nowhere else: it is never logged, shown or sent, and every buffer that held
// it, or its text, is wiped before it is released. The key is made once at start-up, on the main
// thread, and then only read: `InstallationKey` is immutable and shared, and signing may run on
// any thread at once.
namespace quillora::auth {

struct InstallationKeyError {
  enum class kind {
    store,               // the SecretStore failed (`store_error` says how)
    invalid_stored_key,  // the stored text is no base64 of exactly 32 bytes
    random_unavailable,  // the random source did not deliver a seed
    invalid_method,
    invalid_path,
    invalid_nonce,
    invalid_installation,
  };
  kind what = kind::store;
  std::optional<SecretStoreError> store_error;

  friend bool operator==(const InstallationKeyError&, const InstallationKeyError&) = default;
};

// Fills the span with random bytes; false when the source cannot.
using random_source = std::function<bool(std::span<std::uint8_t>)>;

class InstallationKey {
 public:
  // Derives the key pair from `seed` (RFC 8032, pure Ed25519). Nothing is kept of the seed but
  // the derived key. Throws std::runtime_error when the library refuses, which a 32-byte seed
  // never makes it do.
  [[nodiscard]] static std::shared_ptr<const InstallationKey> from_seed(
      std::span<const std::uint8_t, 32> seed);

  ~InstallationKey();
  InstallationKey(const InstallationKey&) = delete;
  InstallationKey& operator=(const InstallationKey&) = delete;

  // The 32 public-key bytes in base64url without padding (43 characters).
  [[nodiscard]] const std::string& public_key_text() const noexcept { return m_public_key_text; }
  // The deterministic Ed25519 signature of `message`. Throws std::runtime_error if the library
  // fails, which it does only on a broken invariant.
  [[nodiscard]] std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;

  struct material;
  explicit InstallationKey(std::unique_ptr<material> key, std::string public_key_text);

 private:
  std::unique_ptr<material> m_key;
  std::string m_public_key_text;
};

// Reads the stored seed, or makes one and stores it. A stored text is taken in any of four base64
// forms, tried in this order: URL-safe without padding, URL-safe with padding, standard without,
// standard with (each strict: alphabet, padding and unused bits exactly as the form asks); it must
// decode to exactly 32 bytes. A stored text that is refused is left as it is (desktop sign-in then
// stays unavailable until someone removes it). Without an entry, 32 bytes are drawn from `random`
// (OpenSSL's RAND_bytes when empty) and stored before the key is used; a seed that cannot be
// stored is dropped. Blocking (the store); the main thread at start-up.
[[nodiscard]] boost::system::result<std::shared_ptr<const InstallationKey>, InstallationKeyError>
load_or_create_installation_key(const SecretStore& store, const random_source& random = {});

// The headers that carry a request's signature.
struct SignedRequestHeaders {
  std::string timestamp;  // "X-Quillora-Timestamp": RFC 3339 UTC, whole seconds, "Z"
  std::string nonce;      // "X-Quillora-Nonce": a new random UUID version 4
  // "X-Quillora-Signature": the 64-byte signature of the canonical text, base64url unpadded.
  std::string signature;
  std::optional<std::string> installation;  // "X-Quillora-Installation", when given
};

// Signs one request at `now` with a new random nonce. The canonical text is method, path,
// timestamp, nonce and the lower-case hex SHA-256 of the body, joined by "\n" with none at the
// end. Refusals, in this order: a method that is empty or holds anything but "A" to "Z" and "-";
// a path that is empty, does not start with "/", or holds anything but "/", letters, digits,
// "!$&'()*+,-.:;=@_~" and "%" with two hex digits (so no query and no fragment); a nonce of 0 or
// more than 255 bytes or with a byte below 0x20 or 0x7F (only a failed random source makes one);
// an installation of 0 or more than 128 bytes or with such a byte. Any thread.
[[nodiscard]] boost::system::result<SignedRequestHeaders, InstallationKeyError> sign_request(
    const InstallationKey& key, std::string_view method, std::string_view path,
    std::string_view body, std::optional<std::string_view> installation,
    std::chrono::system_clock::time_point now);

// `sign_request` with the nonce given, for tests of the rules and the text.
[[nodiscard]] boost::system::result<SignedRequestHeaders, InstallationKeyError>
sign_request_with_nonce(const InstallationKey& key, std::string_view method, std::string_view path,
                        std::string_view body, std::optional<std::string_view> installation,
                        std::chrono::system_clock::time_point now, std::string nonce);

// The text that is signed.
[[nodiscard]] std::string canonical_request_text(std::string_view method, std::string_view path,
                                                 std::string_view timestamp, std::string_view nonce,
                                                 std::string_view body);

// "2026-01-31T09:05:07Z": `now` in UTC with any fraction dropped.
[[nodiscard]] std::string utc_seconds_text(std::chrono::system_clock::time_point now);

// A version 4 UUID from the random source in lower-case hyphenated form; empty when the source
// fails.
[[nodiscard]] std::string random_uuid_v4();

}  // namespace quillora::auth
