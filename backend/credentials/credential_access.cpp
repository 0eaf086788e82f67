/*
 * Opens credential entries in a default store that is created on first use, and forwards secret
 * operations to the store an entry holds. The atomic state guards the shared store pointer: one
 * caller fills it and publishes the outcome, the others wait, and then all successful paths go
 * through open_entry.
 */
#include "backend/credentials/credential_access.hpp"

namespace quillora::credentials {

// The store must not be null, as it is used at once. The address is checked before an entry
// exists, and both names are copied, so the caller's views need not outlive the call.
credential_result<entry> open_entry(std::shared_ptr<credential_store> store,
                                    std::string_view service, std::string_view account) {
  if (auto checked = store->check_address(service, account); !checked) {
    return checked.error();
  }
  return entry(std::move(store), std::string(service), std::string(account));
}

credential_result<entry> default_store_setup::credential_entry(std::string_view service,
                                                               std::string_view account) {
  int seen = k_unset;
  if (m_state.compare_exchange_strong(seen, k_pending, std::memory_order_acq_rel)) {
    // Publishes the outcome and releases the callers waiting for it.
    const auto finish = [this](state outcome) {
      // This release store pairs with the acquire load below: a thread that sees k_ready also sees
      // m_store, which is why the pointer is assigned first.
      m_state.store(outcome, std::memory_order_release);
      m_state.notify_all();
    };
    // This starting value is the result when the factory is empty.
    credential_result<std::shared_ptr<credential_store>> made =
        credential_error::no_default_store();
    try {
      if (m_make_store) {
        made = m_make_store();
      }
    } catch (...) {
      // A throwing factory is a broken invariant; still release the waiting callers.
      finish(k_failed);
      throw;
    }
    // Turning a null store into an error here keeps the rule that k_ready implies a usable
    // pointer.
    if (made && !*made) {
      made = credential_error::no_default_store();
    }
    if (!made) {
      finish(k_failed);
      return made.error();
    }
    m_store = std::move(*made);
    finish(k_ready);
  } else {
    // Returns at once if the outcome is already settled.
    m_state.wait(k_pending, std::memory_order_acquire);
  }
  if (m_state.load(std::memory_order_acquire) != k_ready) {
    return credential_error::no_default_store();
  }
  return open_entry(m_store, service, account);
}

credential_result<entry> credential_entry(std::string_view service, std::string_view account) {
  // Constructed on first use, never destroyed: entries may be used from threads that outlive
  // static destruction order.
  static auto* setup = new default_store_setup(&make_platform_store);
  return setup->credential_entry(service, account);
}

credential_result<secret_string> read_secret(const entry& e) {
  return e.store().read(e.service(), e.account());
}

credential_result<void> write_secret(const entry& e, const secret_string& secret) {
  return e.store().write(e.service(), e.account(), secret);
}

credential_result<void> delete_secret(const entry& e) {
  return e.store().remove(e.service(), e.account());
}

}  // namespace quillora::credentials
