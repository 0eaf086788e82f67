/*
 * Reads, writes and deletes text entries of one service in the credential store. Each operation
 * opens its entry afresh and reduces a failure to the one SecretStoreError that belongs to it, so
 * the store's own error goes no further and no open entry outlasts a call.
 */
#include "backend/auth/secret_store.hpp"

#include <utility>

namespace quillora::auth {

namespace {

using credentials::credential_error_kind;

class credential_secret_store final : public SecretStore {
 public:
  explicit credential_secret_store(credentials::entry_opener open) : m_open(std::move(open)) {}

  boost::system::result<std::optional<credentials::secret_string>, SecretStoreError> get(
      std::string_view account) const override {
    auto entry = open(account);
    if (!entry)
      return SecretStoreError::read;
    auto text = credentials::read_secret(*entry);
    if (text)
      return std::optional<credentials::secret_string>(std::move(*text));
    // A missing entry is a success holding an empty optional. The key loader depends on the
    // difference: it makes a new key when there is no entry, but not when reading failed.
    if (text.error().kind() == credential_error_kind::no_entry)
      return std::optional<credentials::secret_string>();
    return SecretStoreError::read;
  }

  boost::system::result<void, SecretStoreError> set(
      std::string_view account, const credentials::secret_string& text) const override {
    auto entry = open(account);
    if (!entry || !credentials::write_secret(*entry, text))
      return SecretStoreError::write;
    return {};
  }

  boost::system::result<void, SecretStoreError> remove(std::string_view account) const override {
    auto entry = open(account);
    if (!entry)
      return SecretStoreError::remove;
    auto removed = credentials::delete_secret(*entry);
    if (!removed && removed.error().kind() != credential_error_kind::no_entry)
      return SecretStoreError::remove;
    return {};
  }

 private:
  credentials::credential_result<credentials::entry> open(std::string_view account) const {
    // An empty opener is never called. It ends as an ordinary store error, so get answers read,
    // set answers write and remove answers remove.
    if (!m_open)
      return credentials::credential_error::no_default_store();
    return m_open(k_secret_service, account);
  }

  credentials::entry_opener m_open;
};

}  // namespace

std::shared_ptr<const SecretStore> make_secret_store(credentials::entry_opener open) {
  return std::make_shared<credential_secret_store>(std::move(open));
}

}  // namespace quillora::auth
