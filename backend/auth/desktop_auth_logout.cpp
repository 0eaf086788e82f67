// The signed-in desktop's entitlement, and the desktop logout.
#include <array>
#include <utility>

#include "backend/auth/desktop_api_requests.hpp"
#include "backend/auth/desktop_auth_manager.hpp"
#include "backend/auth/desktop_values.hpp"

namespace quillora::auth {

using boost::asio::awaitable;
using credentials::secret_string;

// Fetches the account with the cached session and renews that session at most twice: before the
// request when it is unusable, and after a 401. The epoch travels with the token so that each
// later step can tell whether the session it worked with is still the cached one.
awaitable<desktop_result<entitlement::AccountEntitlement>> DesktopAuthManager::entitlements() {
  DesktopSessionAccess access;
  {
    auto state_guard = co_await m_state_lock.lock();
    if (!m_state.session)
      co_return DesktopAuthError::signed_out();
    access.registered_id = m_state.registration ? m_state.registration->id : std::string();
    // Copied out, so that the request runs without the state lock.
    access.access_token = secret_string(m_state.session->access_token.expose());
    access.epoch = m_state.session->epoch;
  }
  bool usable = false;
  {
    auto state_guard = co_await m_state_lock.lock();
    // The lock was released in between, so the epoch is compared to be sure that the expiry
    // belongs to the copied token. At exactly expires_at the session is no longer usable.
    usable = m_state.session && m_state.session->epoch == access.epoch &&
             as_utc_time(m_client->clock().system_now()) < m_state.session->expires_at &&
             !access.registered_id.empty();
  }
  if (!usable) {
    auto renewed = co_await ensure_session(access.epoch, std::nullopt);
    if (!renewed)
      co_return renewed.error();
    access = std::move(*renewed);
  }

  auto answer = co_await m_client->entitlements(access.registered_id,
                                                secret_string(access.access_token.expose()));
  if (!answer) {
    // An error without a status, such as a time-out, also differs from 401 and is returned with no
    // renewal.
    if (answer.error().status != 401)
      co_return answer.error();
    auto renewed = co_await ensure_session(access.epoch, std::nullopt);
    if (!renewed)
      co_return renewed.error();
    access = std::move(*renewed);
    answer = co_await m_client->entitlements(access.registered_id,
                                             secret_string(access.access_token.expose()));
    if (!answer) {
      // Only a 401 on the renewed token as well leads to the revocation; other errors skip it.
      if (answer.error().status == 401)
        co_await revoke_session(access.epoch);
      co_return answer.error();
    }
  }
  auto account = to_account_entitlement(*answer);
  // No generation pair is given, so the epoch alone decides: an account fetched for a session
  // since cleared or replaced is not published, and the caller gets an error.
  if (auto published = co_await publish_signed_in(std::nullopt, account, access.epoch); !published)
    co_return published.error();
  co_return account;
}

awaitable<desktop_result<void>> DesktopAuthManager::logout() {
  generation_pair pair;
  task_handle superseded_task;
  std::optional<std::string> registered_id;
  {
    auto snapshot_guard = co_await m_snapshot_lock.lock();
    // Bumped under the snapshot lock, so that a publication comparing an older pair under that
    // lock can no longer get through.
    pair = bump();
    auto state_guard = co_await m_state_lock.lock();
    if (m_state.pairing) {
      // Moved out to be joined once both locks are released; await_superseded_pairing takes the
      // snapshot lock itself when the task failed.
      superseded_task.emplace(std::move(m_state.pairing->task));
      m_state.pairing.reset();
    }
    if (m_state.registration)
      registered_id = m_state.registration->id;
    clear_session_locked();
  }
  const desktop_result<void> collected =
      co_await await_superseded_pairing(true, pair, std::move(superseded_task));

  // Tell the server, with no refresh and no token write in between.
  std::optional<secret_string> read_token;
  // These start as successes, so a step that is skipped, such as telling the server without a
  // registration, reports no error.
  desktop_result<void> read{};
  desktop_result<void> told{};
  {
    auto refresh_guard = co_await m_refresh_lock.lock();
    auto credential_guard = co_await m_credential_lock.lock();
    auto stored = co_await read_refresh_token();
    if (!stored) {
      read = stored.error();
    } else if (*stored) {
      // A copy is kept for the comparison further down, because the request consumes the token.
      read_token.emplace((*stored)->expose());
      if (registered_id)
        told = co_await logout_session_request(*m_client, *registered_id, std::move(**stored));
    }
  }

  desktop_result<void> removed{};
  {
    auto refresh_guard = co_await m_refresh_lock.lock();
    auto credential_guard = co_await m_credential_lock.lock();
    auto snapshot_guard = co_await m_snapshot_lock.lock();
    // The locks were free after the server call. While the pair is current, whatever token is
    // stored goes.
    if (is_current(pair)) {
      removed = co_await delete_refresh_token();
      if (!removed)
        publish_failed_if_current(pair, removed.error());
      else if (is_current(pair))
        publish(DesktopAuthSnapshot{DesktopSignedOut{}});
    } else if (read_token) {
      // A newer operation owns the snapshot; a token it stored meanwhile stays.
      removed = co_await delete_refresh_token_if_equal(*read_token);
      if (!removed)
        publish_failed_if_current(pair, removed.error());
    }
  }
  // The first failure in this order is returned: if the removal worked but the pairing task and
  // the server call both failed, the caller gets the pairing task's error.
  const std::array<const desktop_result<void>*, 4> in_order = {&removed, &collected, &read, &told};
  for (const auto* outcome : in_order) {
    if (!*outcome)
      co_return outcome->error();
  }
  co_return desktop_result<void>{};
}

}  // namespace quillora::auth
