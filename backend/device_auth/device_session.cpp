/*
 * Default answers for a session without a device id or cached token: an empty optional and a
 * no-op.
 */
#include "backend/device_auth/device_session.hpp"

namespace quillora::device_auth {

boost::asio::awaitable<boost::system::result<std::optional<std::string>, EdgeError>>
device_session::device_id() {
  co_return std::optional<std::string>();
}

void device_session::invalidate_access_token(const credentials::secret_string& /*token*/) {}

}  // namespace quillora::device_auth
