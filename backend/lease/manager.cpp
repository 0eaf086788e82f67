/*
 * Makes a shared lease manager that holds the given back end, which may be null.
 */
#include "backend/lease/manager.hpp"

#include <utility>

namespace quillora::lease {

std::shared_ptr<LeaseManager> LeaseManager::create(std::shared_ptr<LeaseBackend> backend) {
  return std::make_shared<LeaseManager>(std::move(backend));
}

}  // namespace quillora::lease
