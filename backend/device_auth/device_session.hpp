#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "backend/credentials/secret_string.hpp"
#include "backend/device_auth/device_auth_state.hpp"
#include "backend/device_auth/edge_error.hpp"

// What the rest of the program asks of the device sign-in: an access token for the signed-in
// desktop, the stored device id, a refresh of the stored credential and the sign-in state the
// pages see. The device sign-in manager implements `device_session`; tests put a fake behind it.
namespace quillora::device_auth {

class device_session {
 public:
  virtual ~device_session() = default;

  // The access token of the signed-in desktop: the cached one, else one got by refreshing the
  // stored credential; nothing when no desktop is signed in; an EdgeError when the store or the
  // refresh fails. Credential operations are serialised inside the manager. The token is a
  // bearer credential: it never prints.
  virtual boost::asio::awaitable<
      boost::system::result<std::optional<credentials::secret_string>, EdgeError>>
  access_token() = 0;

  // The device id of the stored active credential; nothing when none is stored (no entry, or a
  // tombstone); the store's EdgeError when it cannot be read. Takes no lock of the sign-in and
  // sends nothing. The default answers nothing, for doubles that know no device.
  virtual boost::asio::awaitable<boost::system::result<std::optional<std::string>, EdgeError>>
  device_id();

  // Forgets the cached access token, but only while the cache still holds exactly `token`: a
  // caller whose request was refused with this token makes the next `access_token` refresh,
  // without discarding a newer token that another caller got meanwhile. Touches nothing else
  // (state, stored credential). Synchronous and short; thread-safe. The default does nothing.
  virtual void invalidate_access_token(const credentials::secret_string& token);

  // Refreshes the stored device credential when no access token is cached, and stores the
  // rotated one; the state becomes signed_in, or signed_out when the server revoked the
  // credential. Serialised with the other credential operations.
  virtual boost::asio::awaitable<boost::system::result<void, EdgeError>> refresh() = 0;

  // A copy of the current sign-in state. Synchronous and short (a blocking lock at most), so the
  // auth bridge may poll it; thread-safe.
  [[nodiscard]] virtual DeviceAuthState snapshot() const = 0;
};

}  // namespace quillora::device_auth
