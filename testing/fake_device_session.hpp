#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/device_auth/device_sign_in.hpp"

namespace quillora::testing {

// A device sign-in whose answers the test sets: the access token (signed in with a token by
// default, signed out, or failing with an EdgeError), the outcome of a refresh, and the sign-in
// state that `snapshot` shows (signed out at first; set apart from the token so that a test can
// show the pages any state), the device id, and the outcomes of the three sign-in operations.
// Thread-safe.
class fake_device_session final : public device_auth::device_sign_in {
 public:
  using state_result = boost::system::result<device_auth::DeviceAuthState, device_auth::EdgeError>;

  // What one `begin_login` was given.
  struct login_call {
    std::string installation_id;
    std::string device_name;
    std::string platform;
    std::string app_version;

    friend bool operator==(const login_call&, const login_call&) = default;
  };

  void sign_in(std::string token);
  void sign_out();
  void fail_with(device_auth::EdgeError error);
  void set_state(device_auth::DeviceAuthState state);
  // Makes every later refresh fail with `error`; none refreshes successfully.
  void fail_refresh_with(std::optional<device_auth::EdgeError> error);
  // What `device_id` answers (nothing at first).
  void set_device_id(std::optional<std::string> device_id);
  // What every later `begin_login`, `cancel_login` or `logout` answers. Unset (the default), each
  // answers the state `snapshot` shows; a state it answers also becomes that state, as the
  // manager's own answer is its state afterwards.
  void set_login_outcome(std::optional<state_result> outcome);
  void set_cancel_outcome(std::optional<state_result> outcome);
  void set_logout_outcome(std::optional<state_result> outcome);

  boost::asio::awaitable<
      boost::system::result<std::optional<credentials::secret_string>, device_auth::EdgeError>>
  access_token() override;
  boost::asio::awaitable<boost::system::result<std::optional<std::string>, device_auth::EdgeError>>
  device_id() override;
  // Signs out (token absent) when the token held is `token`, as the manager forgets it.
  void invalidate_access_token(const credentials::secret_string& token) override;
  boost::asio::awaitable<boost::system::result<void, device_auth::EdgeError>> refresh() override;
  [[nodiscard]] device_auth::DeviceAuthState snapshot() const override;
  boost::asio::awaitable<state_result> begin_login(std::string installation_id,
                                                   std::string device_name, std::string platform,
                                                   std::string app_version) override;
  boost::asio::awaitable<state_result> cancel_login() override;
  boost::asio::awaitable<state_result> logout() override;

  // Calls of access_token and of refresh so far.
  [[nodiscard]] std::size_t token_requests() const;
  [[nodiscard]] std::size_t refreshes() const;
  // The `begin_login` calls so far, in order, and the calls of the other two.
  [[nodiscard]] std::vector<login_call> logins() const;
  [[nodiscard]] std::size_t cancels() const;
  [[nodiscard]] std::size_t logouts() const;

 private:
  mutable std::mutex m_mutex;
  std::optional<std::string> m_token = std::string("fake-access-token");  // guarded by m_mutex
  std::optional<device_auth::EdgeError> m_failure;                        // guarded by m_mutex
  std::optional<std::string> m_device_id;                                 // guarded by m_mutex
  std::size_t m_requests = 0;                                             // guarded by m_mutex
  std::optional<device_auth::EdgeError> m_refresh_failure;                // guarded by m_mutex
  std::size_t m_refreshes = 0;                                            // guarded by m_mutex
  device_auth::DeviceAuthState m_state;                                   // guarded by m_mutex
  std::optional<state_result> m_login_outcome;                            // guarded by m_mutex
  std::optional<state_result> m_cancel_outcome;                           // guarded by m_mutex
  std::optional<state_result> m_logout_outcome;                           // guarded by m_mutex
  std::vector<login_call> m_logins;                                       // guarded by m_mutex
  std::size_t m_cancels = 0;                                              // guarded by m_mutex
  std::size_t m_logouts = 0;                                              // guarded by m_mutex

  // The scripted answer of one sign-in operation (see set_login_outcome), under m_mutex.
  state_result answer_locked(const std::optional<state_result>& outcome);
};

}  // namespace quillora::testing
