#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include "backend/credentials/credential_store.hpp"

namespace quillora::credentials {

// The once-per-process set-up of a default store, as an object so that tests can run it with a
// factory of their own. The process-wide instance behind `credential_entry` uses the platform's
// store (`make_platform_store`).
//
// The first `credential_entry` call wins one compare-and-swap of the state (unset to pending) and
// runs the factory. If the factory fails, that call returns its error, the state stays failed and
// the set-up is never tried again: every later call fails with `no_default_store`. Callers that
// lose the race wait until the winner has finished (the factories do no I/O, so this is short)
// instead of failing with `no_default_store` while a set-up that may still succeed is under way.
// An empty factory, or one that returns a null store, counts as a failed set-up with
// `no_default_store`.
class default_store_setup {
 public:
  using factory = std::function<credential_result<std::shared_ptr<credential_store>>()>;

  explicit default_store_setup(factory make_store) : m_make_store(std::move(make_store)) {}
  default_store_setup(const default_store_setup&) = delete;
  default_store_setup& operator=(const default_store_setup&) = delete;

  [[nodiscard]] credential_result<entry> credential_entry(std::string_view service,
                                                          std::string_view account);

 private:
  enum state : int { k_unset, k_pending, k_ready, k_failed };

  factory m_make_store;
  std::atomic<int> m_state{k_unset};
  std::shared_ptr<credential_store> m_store;  // written once, before m_state becomes k_ready
};

// The platform's credential store (chosen by the build: Secret Service on Linux).
[[nodiscard]] credential_result<std::shared_ptr<credential_store>> make_platform_store();

// Opens the entry (service, account) in the process's default store, setting that store up on
// the first call. Blocking rules: see `credential_store`.
[[nodiscard]] credential_result<entry> credential_entry(std::string_view service,
                                                        std::string_view account);

// Read, write and delete forward to the entry's store and return its result unchanged. A missing
// credential is `no_entry` for read and delete; whether that counts as success is the caller's
// call.
[[nodiscard]] credential_result<secret_string> read_secret(const entry& e);
[[nodiscard]] credential_result<void> write_secret(const entry& e, const secret_string& secret);
[[nodiscard]] credential_result<void> delete_secret(const entry& e);

// How an operation that needs a credential-store entry obtains one; `credential_entry` in
// production, a test store in tests.
using entry_opener =
    std::function<credential_result<entry>(std::string_view service, std::string_view account)>;

}  // namespace quillora::credentials
