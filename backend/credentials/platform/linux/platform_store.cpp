/*
 * Selects the libsecret back end as the platform's store, handed over as a successful result.
 */
#include "backend/credentials/credential_access.hpp"
#include "backend/credentials/platform/linux/libsecret_store.hpp"

namespace quillora::credentials {

credential_result<std::shared_ptr<credential_store>> make_platform_store() {
  return platform_linux::make_libsecret_store();
}

}  // namespace quillora::credentials
