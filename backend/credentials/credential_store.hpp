#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "backend/credentials/credential_error.hpp"
#include "backend/credentials/secret_string.hpp"

namespace quillora::credentials {

// One credential-store back end: entries addressed by service and account, each holding one
// secret text. Implementations: platform/linux (Secret Service through libsecret) and
// `memory_store` for tests.
//
// Contract for every implementation:
// - `read` of an entry that was never written (or was deleted) is `no_entry`, never an empty text;
//   an entry written with the empty text reads back as the empty text.
// - `write` creates or replaces; only the last text written is kept. A text that is not valid
//   UTF-8 is refused with `invalid("password", ...)`; a stored value that is not valid UTF-8
//   (written by another program) reads as `bad_encoding`.
// - `remove` of a missing entry is `no_entry`.
// - Every call may block until the operating system answers (a D-Bus round trip for the Secret
//   Service). Call them from start-up code on the main thread, under a caller's own lock, or on the
//   blocking pool (`run_blocking`), never directly on an async worker's hot path.
// - Implementations are safe to call from several threads at once.
class credential_store {
 public:
  virtual ~credential_store() = default;

  // Checks that this store can address the entry at all (lengths, characters). Touches nothing.
  [[nodiscard]] virtual credential_result<void> check_address(std::string_view service,
                                                              std::string_view account) = 0;
  [[nodiscard]] virtual credential_result<secret_string> read(std::string_view service,
                                                              std::string_view account) = 0;
  [[nodiscard]] virtual credential_result<void> write(std::string_view service,
                                                      std::string_view account,
                                                      const secret_string& secret) = 0;
  [[nodiscard]] virtual credential_result<void> remove(std::string_view service,
                                                       std::string_view account) = 0;
};

// An open entry: a store and an address. Cheap to copy; opened for each use and dropped after,
// nothing is cached.
class entry {
 public:
  entry(std::shared_ptr<credential_store> store, std::string service, std::string account)
      : m_store(std::move(store)), m_service(std::move(service)), m_account(std::move(account)) {}

  [[nodiscard]] const std::string& service() const noexcept { return m_service; }
  [[nodiscard]] const std::string& account() const noexcept { return m_account; }
  [[nodiscard]] credential_store& store() const noexcept { return *m_store; }

 private:
  std::shared_ptr<credential_store> m_store;
  std::string m_service;
  std::string m_account;
};

// Opens an entry in a given store (checks its address). `credential_entry` does the same in the
// process's default store.
[[nodiscard]] credential_result<entry> open_entry(std::shared_ptr<credential_store> store,
                                                  std::string_view service,
                                                  std::string_view account);

}  // namespace quillora::credentials
