/*
 * Keeps entries, injected failures and call counts in three maps behind one mutex. Each store
 * operation takes the lock and asks `take_failure` before anything else, so a call is counted, and
 * may end there, before an entry is looked at. The set-up and inspection methods take the same
 * lock but neither count as calls nor meet injected failures.
 */
#include "backend/credentials/memory_store.hpp"
#include "backend/text/unicode.hpp"

namespace quillora::credentials {

namespace {

std::pair<std::string, std::string> key_of(std::string_view service, std::string_view account) {
  return {std::string(service), std::string(account)};
}

}  // namespace

void memory_store::fail(operation op, credential_error error, std::optional<std::size_t> times) {
  std::lock_guard lock(m_mutex);
  m_failures.insert_or_assign(op, injected{std::move(error), times});
}

void memory_store::clear_failures() {
  std::lock_guard lock(m_mutex);
  m_failures.clear();
}

void memory_store::put_raw(std::string_view service, std::string_view account, std::string bytes) {
  std::lock_guard lock(m_mutex);
  m_entries.insert_or_assign(key_of(service, account), std::move(bytes));
}

void memory_store::set_read_hook(read_hook hook) {
  std::lock_guard lock(m_mutex);
  m_read_hook = std::move(hook);
}

bool memory_store::contains(std::string_view service, std::string_view account) const {
  std::lock_guard lock(m_mutex);
  return m_entries.find(key_of(service, account)) != m_entries.end();
}

std::size_t memory_store::size() const {
  std::lock_guard lock(m_mutex);
  return m_entries.size();
}

std::size_t memory_store::calls(operation op) const {
  std::lock_guard lock(m_mutex);
  auto it = m_calls.find(op);
  return it == m_calls.end() ? 0 : it->second;
}

// The mutex is not recursive, so this relies on the caller's lock and takes none. Counting comes
// before the lookup, which is why failed calls are included. With `times` 2, the first call lowers
// `remaining` to 1, the second lowers it to 0 and erases the injection, and the third goes
// through; an absent `remaining` never runs out.
std::optional<credential_error> memory_store::take_failure(operation op) {
  ++m_calls[op];
  auto it = m_failures.find(op);
  if (it == m_failures.end()) {
    return std::nullopt;
  }
  // Copied out first, because the erase below destroys the map node that holds it.
  auto error = it->second.error;
  if (it->second.remaining && --*it->second.remaining == 0) {
    m_failures.erase(it);
  }
  return error;
}

credential_result<void> memory_store::check_address(std::string_view, std::string_view) {
  std::lock_guard lock(m_mutex);
  if (auto failure = take_failure(operation::open)) {
    return *failure;
  }
  return {};
}

credential_result<secret_string> memory_store::read(std::string_view service,
                                                    std::string_view account) {
  std::lock_guard lock(m_mutex);
  if (auto failure = take_failure(operation::read)) {
    return *failure;
  }
  auto key = key_of(service, account);
  auto it = m_entries.find(key);
  std::optional<std::string> found;
  if (it != m_entries.end()) {
    // A copy, so nothing the hook does can alter this read's answer.
    found = it->second;
  }
  if (m_read_hook) {
    std::optional<std::string> stored = found;
    m_read_hook(service, account, stored);
    if (stored) {
      m_entries.insert_or_assign(std::move(key), std::move(*stored));
    } else if (it != m_entries.end()) {
      // The iterator from before the hook still holds: the hook must not call the store, and this
      // branch inserted nothing.
      m_entries.erase(it);
    }
  }
  if (!found) {
    return credential_error::no_entry();
  }
  if (!text::is_valid_utf8(*found)) {
    return credential_error::bad_encoding();
  }
  return secret_string(std::move(*found));
}

credential_result<void> memory_store::write(std::string_view service, std::string_view account,
                                            const secret_string& secret) {
  std::lock_guard lock(m_mutex);
  if (auto failure = take_failure(operation::write)) {
    return *failure;
  }
  // Checked after `take_failure`, so an injected failure wins over a bad text.
  if (!text::is_valid_utf8(secret.expose())) {
    return credential_error::invalid("password", "is not valid UTF-8");
  }
  m_entries.insert_or_assign(key_of(service, account), std::string(secret.expose()));
  return {};
}

credential_result<void> memory_store::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(m_mutex);
  if (auto failure = take_failure(operation::remove)) {
    return *failure;
  }
  if (m_entries.erase(key_of(service, account)) == 0) {
    return credential_error::no_entry();
  }
  return {};
}

}  // namespace quillora::credentials
