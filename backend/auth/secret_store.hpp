#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <boost/system/result.hpp>

#include "backend/credentials/credential_access.hpp"
#include "backend/credentials/secret_string.hpp"

// How desktop pairing reaches its credential-store entries: the installation signing key and the
// desktop refresh token, each an account of one service.
//
// Threads: every call blocks until the store answers (a D-Bus round trip for the Secret Service);
// the installation key's calls run on the main thread at start-up, the refresh token's on the
// blocking pool. An implementation keeps no state of its own, so calls may run on any threads at
// once.
namespace quillora::auth {

// The service every entry of desktop pairing lives under.
inline constexpr std::string_view k_secret_service = "app.quillora.business";
inline constexpr std::string_view k_installation_key_account = "installation-signing-key";
inline constexpr std::string_view k_refresh_token_account = "desktop-refresh-token";

// Which operation of the store failed; the store's own error is dropped (it may name the entry,
// never its secret, but nothing here needs it).
enum class SecretStoreError { read, write, remove };

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The entry's text; absent when the store has no such entry; `read` when it cannot be
  // addressed or read.
  [[nodiscard]] virtual boost::system::result<std::optional<credentials::secret_string>,
                                              SecretStoreError>
  get(std::string_view account) const = 0;
  // Creates or replaces the entry; `write` when it cannot be addressed or written.
  [[nodiscard]] virtual boost::system::result<void, SecretStoreError> set(
      std::string_view account, const credentials::secret_string& text) const = 0;
  // Removes the entry, and succeeds when there was none; `remove` when it cannot be addressed
  // or removed.
  [[nodiscard]] virtual boost::system::result<void, SecretStoreError> remove(
      std::string_view account) const = 0;
};

// The store of the program: entries of `k_secret_service` opened through `open` for each call
// (`credentials::credential_entry`, the platform's store, in the program).
[[nodiscard]] std::shared_ptr<const SecretStore> make_secret_store(
    credentials::entry_opener open = credentials::entry_opener(credentials::credential_entry));

}  // namespace quillora::auth
