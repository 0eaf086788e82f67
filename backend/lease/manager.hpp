#pragma once

#include <memory>

// The lease state holder the application state keeps beside the usage manager. The usage
// manager alone runs the lease life cycle; this object is built at start-up without a back end
// and nothing reads or changes it afterwards, so it holds no more than its back end.
namespace quillora::lease {

// Where a lease manager would take its leases; the application builds none.
class LeaseBackend {
 public:
  virtual ~LeaseBackend() = default;
};

class LeaseManager {
 public:
  // Never fails.
  [[nodiscard]] static std::shared_ptr<LeaseManager> create(
      std::shared_ptr<LeaseBackend> backend = nullptr);

  explicit LeaseManager(std::shared_ptr<LeaseBackend> backend) : m_backend(std::move(backend)) {}

  [[nodiscard]] bool has_backend() const noexcept { return m_backend != nullptr; }

 private:
  std::shared_ptr<LeaseBackend> m_backend;
};

}  // namespace quillora::lease
