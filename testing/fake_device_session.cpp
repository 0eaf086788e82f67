/*
 * Answers sign-in calls from values that a test has stored, without a network or a token service
 * behind it. Setters and coroutines share one mutex; each coroutine reads the stored values and
 * completes without suspending. The token failure, the refresh failure and the three operation
 * outcomes are separate settings, so one path can fail while another succeeds. The login, cancel
 * and logout calls go through `answer_locked`, which can also move the state that `snapshot`
 * returns.
 */
#include "testing/fake_device_session.hpp"

#include <utility>

namespace quillora::testing {

void fake_device_session::sign_in(std::string token) {
  std::lock_guard lock(m_mutex);
  m_token = std::move(token);
  // Without this an earlier `fail_with` would still win, because `access_token` looks at the
  // failure before the token.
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
  // Counted before the outcome is chosen, so failed and signed-out calls count too.
  ++m_requests;
  if (m_failure)
    co_return *m_failure;
  if (!m_token)
    co_return std::optional<credentials::secret_string>();
  // Copied while the lock is held, so a `sign_out` on another thread cannot reset the string
  // during the copy. The stored token stays for the next call.
  auto token = credentials::secret_string(*m_token);
  lock.unlock();
  co_return std::optional<credentials::secret_string>(std::move(token));
}

void fake_device_session::set_device_id(std::optional<std::string> device_id) {
  std::lock_guard lock(m_mutex);
  m_device_id = std::move(device_id);
}

boost::asio::awaitable<boost::system::result<std::optional<std::string>, device_auth::EdgeError>>
fake_device_session::device_id() {
  std::unique_lock lock(m_mutex);
  // The same failure as for `access_token`, but this call is not counted in `token_requests`.
  if (m_failure) {
    co_return *m_failure;
  }
  auto id = m_device_id;
  lock.unlock();
  co_return id;
}

void fake_device_session::invalidate_access_token(const credentials::secret_string& token) {
  std::lock_guard lock(m_mutex);
  // Comparing first protects a newer token: with "b" held, a late call for "a" changes nothing.
  if (m_token && token.expose() == *m_token) {
    m_token.reset();
  }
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
  // Refused refreshes count as well. A successful one leaves the token and the state as they are.
  ++m_refreshes;
  if (m_refresh_failure)
    co_return *m_refresh_failure;
  co_return boost::system::result<void, device_auth::EdgeError>{};
}

device_auth::DeviceAuthState fake_device_session::snapshot() const {
  std::lock_guard lock(m_mutex);
  return m_state;
}

void fake_device_session::set_login_outcome(std::optional<state_result> outcome) {
  std::lock_guard lock(m_mutex);
  m_login_outcome = std::move(outcome);
}

void fake_device_session::set_cancel_outcome(std::optional<state_result> outcome) {
  std::lock_guard lock(m_mutex);
  m_cancel_outcome = std::move(outcome);
}

void fake_device_session::set_logout_outcome(std::optional<state_result> outcome) {
  std::lock_guard lock(m_mutex);
  m_logout_outcome = std::move(outcome);
}

fake_device_session::state_result fake_device_session::answer_locked(
    const std::optional<state_result>& outcome) {
  // The caller must already hold m_mutex, which is not recursive; calling `snapshot` from here
  // would lock it twice.
  if (!outcome)
    return m_state;
  // Only a state is taken over. An outcome that holds an error is returned while m_state keeps its
  // earlier value, so `snapshot` shows no change after a failed operation.
  if (*outcome)
    m_state = **outcome;
  return *outcome;
}

boost::asio::awaitable<fake_device_session::state_result> fake_device_session::begin_login(
    std::string installation_id, std::string device_name, std::string platform,
    std::string app_version) {
  std::unique_lock lock(m_mutex);
  // Recorded before the answer is chosen, so `logins` also lists calls that were answered with an
  // error.
  m_logins.push_back(login_call{std::move(installation_id), std::move(device_name),
                                std::move(platform), std::move(app_version)});
  auto answer = answer_locked(m_login_outcome);
  lock.unlock();
  co_return answer;
}

boost::asio::awaitable<fake_device_session::state_result> fake_device_session::cancel_login() {
  std::unique_lock lock(m_mutex);
  ++m_cancels;
  auto answer = answer_locked(m_cancel_outcome);
  lock.unlock();
  co_return answer;
}

boost::asio::awaitable<fake_device_session::state_result> fake_device_session::logout() {
  std::unique_lock lock(m_mutex);
  ++m_logouts;
  auto answer = answer_locked(m_logout_outcome);
  lock.unlock();
  co_return answer;
}

std::vector<fake_device_session::login_call> fake_device_session::logins() const {
  std::lock_guard lock(m_mutex);
  return m_logins;
}

std::size_t fake_device_session::cancels() const {
  std::lock_guard lock(m_mutex);
  return m_cancels;
}

std::size_t fake_device_session::logouts() const {
  std::lock_guard lock(m_mutex);
  return m_logouts;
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
