#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "backend/device_auth/device_auth_state.hpp"
#include "backend/device_auth/device_session.hpp"
#include "backend/device_auth/edge_error.hpp"

// What the sign-in commands ask of device sign-in beyond the session's view of it: starting a
// device authorization, abandoning it, and signing the desktop out. The device sign-in manager
// implements it; the application state and the command bodies hold it, while usage metering and
// the session runtime keep seeing only `device_session`.
namespace quillora::device_auth {

class device_sign_in : public device_session {
 public:
  // Starts a device authorization for this installation and answers the state right after (the
  // "pending" state with the challenge to show, or the state a concurrent reset left). A stored
  // active credential that still refreshes is refused with "already_signed_in". The answer's
  // texts are shown to the user and never logged.
  virtual boost::asio::awaitable<boost::system::result<DeviceAuthState, EdgeError>> begin_login(
      std::string installation_id, std::string device_name, std::string platform,
      std::string app_version) = 0;

  // Abandons the pending authorization (if any) and cancels its challenge at the service. Answers
  // the state afterwards, or the cancel request's EdgeError (the local abandon stays).
  virtual boost::asio::awaitable<boost::system::result<DeviceAuthState, EdgeError>>
  cancel_login() = 0;

  // Signs the desktop out: forgets the token and any pending authorization, turns the stored
  // credential into a tombstone and asks the service to end the device session. Answers the
  // state afterwards, or the store's EdgeError (nothing was sent to the service then).
  virtual boost::asio::awaitable<boost::system::result<DeviceAuthState, EdgeError>> logout() = 0;
};

}  // namespace quillora::device_auth
