#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "backend/device_auth/device_session.hpp"

namespace quillora::testing {

// A device sign-in whose answer the test sets: signed in with a token (the default), signed out,
// or failing with an EdgeError. Thread-safe.
class fake_device_session final : public device_auth::device_session {
 public:
  void sign_in(std::string token);
  void sign_out();
  void fail_with(device_auth::EdgeError error);

  boost::asio::awaitable<
      boost::system::result<std::optional<credentials::secret_string>, device_auth::EdgeError>>
  access_token() override;

  // Calls of access_token so far.
  [[nodiscard]] std::size_t token_requests() const;

 private:
  mutable std::mutex m_mutex;
  std::optional<std::string> m_token = std::string("fake-access-token");  // guarded by m_mutex
  std::optional<device_auth::EdgeError> m_failure;                        // guarded by m_mutex
  std::size_t m_requests = 0;                                             // guarded by m_mutex
};

}  // namespace quillora::testing
