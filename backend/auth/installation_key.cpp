/*
 * Loads or creates the installation's Ed25519 key and signs requests with it. The key starts as a
 * 32-byte seed, read from the secret store or drawn at random and saved there, and from_seed turns
 * it into a shared, constant key object. To sign, a request's parts are checked, joined with a
 * timestamp, a nonce and the body's hash into one text, and that text is signed. Refused input and
 * store failures come back as InstallationKeyError, while failing hash, key and signature calls
 * throw.
 */
#include "backend/auth/installation_key.hpp"

#include <cstdio>
#include <stdexcept>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "backend/text/base64.hpp"

namespace quillora::auth {

// Owns the OpenSSL key and is held through unique_ptr, because a copied struct would free the same
// key twice. EVP_PKEY_free ignores null, so an instance whose key was never set can be destroyed
// too.
struct InstallationKey::material {
  EVP_PKEY* key = nullptr;
  ~material() { EVP_PKEY_free(key); }
};

namespace {

using kind = InstallationKeyError::kind;

constexpr std::size_t k_seed_bytes = 32;
constexpr std::size_t k_max_nonce_bytes = 255;
constexpr std::size_t k_max_installation_bytes = 128;

// The four stored forms, in the order they are tried.
constexpr std::array<text::base64_form, 4> k_stored_forms{
    text::base64_form{text::base64_alphabet::url_safe, text::base64_padding::refused},
    text::base64_form{text::base64_alphabet::url_safe, text::base64_padding::required},
    text::base64_form{text::base64_alphabet::standard, text::base64_padding::refused},
    text::base64_form{text::base64_alphabet::standard, text::base64_padding::required},
};

// Overwrites the bytes of a text this code owns (a local secret_string or string) before it is
// released.
void wipe(std::string_view owned) noexcept {
  // A plain memset on memory about to be released may be optimised away; OPENSSL_cleanse is not.
  if (!owned.empty())
    OPENSSL_cleanse(const_cast<char*>(owned.data()), owned.size());
}

// A byte buffer that wipes itself; reserved up front, so no copy of its bytes is left behind by
// a reallocation.
struct wiped_bytes {
  explicit wiped_bytes(std::size_t capacity) { bytes.reserve(capacity); }
  // A copy would put the seed in a second buffer. Declaring these also suppresses the implicit
  // moves.
  wiped_bytes(const wiped_bytes&) = delete;
  wiped_bytes& operator=(const wiped_bytes&) = delete;
  ~wiped_bytes() {
    // Covers the capacity and not just the size, since clear() and failed decoding attempts can
    // leave bytes beyond the current end.
    if (bytes.capacity() != 0)
      OPENSSL_cleanse(bytes.data(), bytes.capacity());
  }
  std::vector<std::uint8_t> bytes;
};

bool fill_random(std::span<std::uint8_t> out, const random_source& random) {
  // A supplied source is used alone: when it reports failure, there is no fallback to RAND_bytes.
  if (random)
    return random(out);
  // RAND_bytes can return -1 as well as 0 on failure, so the result has to be compared with 1 and
  // not used as a truth value.
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

// No byte below 0x20 and no 0x7F, and a length within [1, limit].
bool is_plain_header_text(std::string_view value, std::size_t limit) noexcept {
  if (value.empty() || value.size() > limit)
    return false;
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F)
      return false;
  }
  return true;
}

bool is_method_text(std::string_view method) noexcept {
  if (method.empty())
    return false;
  for (const char c : method) {
    if (!((c >= 'A' && c <= 'Z') || c == '-'))
      return false;
  }
  return true;
}

bool is_hex_digit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_path_text(std::string_view path) noexcept {
  // "?" and "#" are not in this set, so a path that carries a query or a fragment is refused.
  constexpr std::string_view k_marks = "!$&'()*+,-.:;=@_~/";
  if (path.empty() || path.front() != '/')
    return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        k_marks.find(c) != std::string_view::npos) {
      continue;
    }
    // The bound ensures that both digits exist: "/a%2F" passes, while in "/a%2" the index 2 + 2
    // reaches the size 4 and the path is refused. Escapes are only checked, and stay in the signed
    // text as given.
    if (c == '%' && i + 2 < path.size() && is_hex_digit(path[i + 1]) && is_hex_digit(path[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

std::string lower_hex(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view k_digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    // The high half comes first, so 0xA7 becomes "a7".
    out.push_back(k_digits[b >> 4]);
    out.push_back(k_digits[b & 0x0F]);
  }
  return out;
}

std::string sha256_hex(std::string_view body) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  // An empty body is hashed like any other, so the signed text always ends in 64 hexadecimal
  // digits.
  if (EVP_Digest(body.data(), body.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    throw std::runtime_error("SHA-256 failed");
  }
  return lower_hex(digest);
}

std::span<const std::uint8_t> bytes_of(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Decodes a stored seed in the first of the four forms that reads the whole text.
bool decode_stored_seed(std::string_view stored, wiped_bytes& out) {
  for (const auto form : k_stored_forms) {
    text::base64_error error;
    out.bytes.clear();
    // Success means only that the text is base64 in this form. The search stops there even if the
    // length is wrong, and the caller tests for 32 bytes.
    if (text::decode_base64_into(stored, form, out.bytes, error))
      return true;
  }
  out.bytes.clear();
  return false;
}

}  // namespace

InstallationKey::InstallationKey(std::unique_ptr<material> key, std::string public_key_text)
    : m_key(std::move(key)), m_public_key_text(std::move(public_key_text)) {}

// Defaulted here, where material is complete, because unique_ptr cannot delete an incomplete type.
InstallationKey::~InstallationKey() = default;

std::shared_ptr<const InstallationKey> InstallationKey::from_seed(
    std::span<const std::uint8_t, 32> seed) {
  // The owner exists before the OpenSSL key does, so a throw further down still frees it.
  auto key = std::make_unique<material>();
  key->key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (key->key == nullptr)
    throw std::runtime_error("the Ed25519 key could not be derived");
  std::array<std::uint8_t, 32> public_key{};
  // Goes in as the buffer's size and comes back as the number of bytes written, as the length in
  // sign does.
  std::size_t length = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key->key, public_key.data(), &length) != 1 ||
      length != public_key.size()) {
    throw std::runtime_error("the Ed25519 public key could not be read");
  }
  return std::make_shared<const InstallationKey>(std::move(key),
                                                 text::encode_base64url(public_key));
}

std::array<std::uint8_t, 64> InstallationKey::sign(std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, 64> signature{};
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t length = signature.size();
  // Ed25519 does its own hashing, so no digest is named and the whole message goes through a
  // single EVP_DigestSign call. Each call has its own context.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, m_key->key) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) !=
          1 ||
      length != signature.size()) {
    throw std::runtime_error("Ed25519 signing failed");
  }
  return signature;
}

boost::system::result<std::shared_ptr<const InstallationKey>, InstallationKeyError>
load_or_create_installation_key(const SecretStore& store, const random_source& random) {
  auto stored = store.get(k_installation_key_account);
  // A failed read must end here and not count as "nothing stored", or a new key would replace one
  // that may still exist.
  if (!stored)
    return InstallationKeyError{kind::store, stored.error()};

  // Large enough for both paths, the decoded text or a fresh 32-byte seed, so the buffer never has
  // to grow and leave a copy behind.
  wiped_bytes seed(text::base64_decoded_size_bound(stored->has_value() ? (*stored)->size() : 0) +
                   k_seed_bytes);
  if (stored->has_value()) {
    const credentials::secret_string& stored_text = **stored;
    const bool decoded = decode_stored_seed(stored_text.expose(), seed);
    // Wiped before the result is examined, so the refusal path is covered too; stored_text must
    // not be read after this.
    wipe(stored_text.expose());
    // An unusable entry is reported and left in the store. Creating a new key instead would change
    // the installation's public key and fingerprint.
    if (!decoded || seed.bytes.size() != k_seed_bytes)
      return InstallationKeyError{kind::invalid_stored_key, std::nullopt};
    return InstallationKey::from_seed(std::span<const std::uint8_t, 32>(seed.bytes.data(), 32));
  }

  seed.bytes.resize(k_seed_bytes);
  if (!fill_random(seed.bytes, random))
    return InstallationKeyError{kind::random_unavailable, std::nullopt};
  // Derived before anything is saved, so a throw here leaves the store untouched.
  auto key = InstallationKey::from_seed(std::span<const std::uint8_t, 32>(seed.bytes.data(), 32));
  const credentials::secret_string encoded(text::encode_base64url(seed.bytes));
  auto written = store.set(k_installation_key_account, encoded);
  wipe(encoded.expose());
  // The new key is dropped when it could not be saved, since the next load would not find it.
  if (!written)
    return InstallationKeyError{kind::store, written.error()};
  return key;
}

std::string utc_seconds_text(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // floor rounds down even before 1970, which keeps the time of day from going negative;
  // 23:59:59.9 is written as 23:59:59.
  const auto seconds_now = floor<seconds>(now);
  const auto day = floor<days>(seconds_now);
  const year_month_day date(day);
  const hh_mm_ss<seconds> time(seconds_now - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

std::string random_uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  // Empty text signals failure. sign_request passes it on as the nonce, where the length check
  // turns it into invalid_nonce.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    return {};
  // Sets the version digit to 4 and keeps the low half: 0xA7 becomes 0x47. The next line forces
  // the top two bits to 10, so 0xFF becomes 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  const std::string hex = lower_hex(bytes);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20);
}

std::string canonical_request_text(std::string_view method, std::string_view path,
                                   std::string_view timestamp, std::string_view nonce,
                                   std::string_view body) {
  std::string out;
  // The 64 is the hash in hexadecimal and the 4 the newlines; the last line has none.
  out.reserve(method.size() + path.size() + timestamp.size() + nonce.size() + 64 + 4);
  out.append(method).append("\n");
  out.append(path).append("\n");
  out.append(timestamp).append("\n");
  out.append(nonce).append("\n");
  out.append(sha256_hex(body));
  return out;
}

boost::system::result<SignedRequestHeaders, InstallationKeyError> sign_request_with_nonce(
    const InstallationKey& key, std::string_view method, std::string_view path,
    std::string_view body, std::optional<std::string_view> installation,
    std::chrono::system_clock::time_point now, std::string nonce) {
  // None of these checks lets a newline through, so in the signed text no value can spill into the
  // next line.
  if (!is_method_text(method))
    return InstallationKeyError{kind::invalid_method, std::nullopt};
  if (!is_path_text(path))
    return InstallationKeyError{kind::invalid_path, std::nullopt};
  if (!is_plain_header_text(nonce, k_max_nonce_bytes))
    return InstallationKeyError{kind::invalid_nonce, std::nullopt};
  if (installation && !is_plain_header_text(*installation, k_max_installation_bytes))
    return InstallationKeyError{kind::invalid_installation, std::nullopt};

  SignedRequestHeaders out;
  out.timestamp = utc_seconds_text(now);
  // Signs the very timestamp text that is returned, so the two cannot differ. The nonce is moved
  // out only after it has been used here.
  const std::string canonical = canonical_request_text(method, path, out.timestamp, nonce, body);
  out.signature = text::encode_base64url(key.sign(bytes_of(canonical)));
  out.nonce = std::move(nonce);
  if (installation)
    out.installation.emplace(*installation);
  return out;
}

// Draws a fresh nonce on each call, so repeating a request within one second still changes the
// signed text.
boost::system::result<SignedRequestHeaders, InstallationKeyError> sign_request(
    const InstallationKey& key, std::string_view method, std::string_view path,
    std::string_view body, std::optional<std::string_view> installation,
    std::chrono::system_clock::time_point now) {
  // Both drawn before any check, as every request's are.
  std::string nonce = random_uuid_v4();
  return sign_request_with_nonce(key, method, path, body, installation, now, std::move(nonce));
}

}  // namespace quillora::auth
