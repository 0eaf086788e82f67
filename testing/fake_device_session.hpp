#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "backend/device_auth/device_session.hpp"

namespace quillora::testing {

// A device sign-in whose answers the test sets: the access token (signed in with a token by
// default, signed out, or failing with an EdgeError), the outcome of a refresh, and the sign-in
// state that `snapshot` shows (signed out at first; set apart from the token so that a test can
// show the pages any state). Thread-safe.
class fake_device_session final : public device_auth::device_session {
 public:
  void sign_in(std::string token);
  void sign_out();
  void fail_with(device_auth::EdgeError error);
  void set_state(device_auth::DeviceAuthState state);
  // Makes every later refresh fail with `error`; none refreshes successfully.
  void fail_refresh_with(std::optional<device_auth::EdgeError> error);

  boost::asio::awaitable<
      boost::system::result<std::optional<credentials::secret_string>, device_auth::EdgeError>>
  access_token() override;
  boost::asio::awaitable<boost::system::result<void, device_auth::EdgeError>> refresh() override;
  [[nodiscard]] device_auth::DeviceAuthState snapshot() const override;

  // Calls of access_token and of refresh so far.
  [[nodiscard]] std::size_t token_requests() const;
  [[nodiscard]] std::size_t refreshes() const;

 private:
  mutable std::mutex m_mutex;
  std::optional<std::string> m_token = std::string("fake-access-token");  // guarded by m_mutex
  std::optional<device_auth::EdgeError> m_failure;                        // guarded by m_mutex
  std::size_t m_requests = 0;                                             // guarded by m_mutex
  std::optional<device_auth::EdgeError> m_refresh_failure;                // guarded by m_mutex
  std::size_t m_refreshes = 0;                                            // guarded by m_mutex
  device_auth::DeviceAuthState m_state;                                   // guarded by m_mutex
};

}  // namespace quillora::testing
