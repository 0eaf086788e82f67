#include "testing/fake_device_session.hpp"

#include <utility>

namespace quillora::testing {

void fake_device_session::sign_in(std::string token) {
  std::lock_guard lock(m_mutex);
  m_token = std::move(token);
  m_failure.reset();
}

void fake_device_session::sign_out() {
  std::lock_guard lock(m_mutex);
  m_token.reset();
  m_failure.reset();
}

void fake_device_session::fail_with(device_auth::EdgeError error) {
  std::lock_guard lock(m_mutex);
  m_failure = std::move(error);
}

boost::asio::awaitable<
    boost::system::result<std::optional<credentials::secret_string>, device_auth::EdgeError>>
fake_device_session::access_token() {
  std::unique_lock lock(m_mutex);
  ++m_requests;
  if (m_failure)
    co_return *m_failure;
  if (!m_token)
    co_return std::optional<credentials::secret_string>();
  auto token = credentials::secret_string(*m_token);
  lock.unlock();
  co_return std::optional<credentials::secret_string>(std::move(token));
}

void fake_device_session::set_state(device_auth::DeviceAuthState state) {
  std::lock_guard lock(m_mutex);
  m_state = std::move(state);
}

void fake_device_session::fail_refresh_with(std::optional<device_auth::EdgeError> error) {
  std::lock_guard lock(m_mutex);
  m_refresh_failure = std::move(error);
}

boost::asio::awaitable<boost::system::result<void, device_auth::EdgeError>>
fake_device_session::refresh() {
  std::unique_lock lock(m_mutex);
  ++m_refreshes;
  if (m_refresh_failure)
    co_return *m_refresh_failure;
  co_return boost::system::result<void, device_auth::EdgeError>{};
}

device_auth::DeviceAuthState fake_device_session::snapshot() const {
  std::lock_guard lock(m_mutex);
  return m_state;
}

std::size_t fake_device_session::refreshes() const {
  std::lock_guard lock(m_mutex);
  return m_refreshes;
}

std::size_t fake_device_session::token_requests() const {
  std::lock_guard lock(m_mutex);
  return m_requests;
}

}  // namespace quillora::testing
