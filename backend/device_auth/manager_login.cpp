#include "backend/device_auth/manager.hpp"

// Sign-in by device authorization: the challenge, its poll task, the exchange and the store of
// the new credential.

#include <algorithm>
#include <chrono>
#include <random>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "backend/text/rfc3339.hpp"

namespace quillora::device_auth {

using boost::asio::awaitable;
using boost::system::result;
using credentials::secret_string;

namespace {

// Counted from the end of the previous poll cycle.
constexpr std::chrono::seconds k_poll_interval{2};
// The longest a challenge is waited for, whatever expiry the service names (100 years).
constexpr std::chrono::hours k_longest_challenge_wait{24 * 365 * 100};
constexpr int k_store_attempts = 3;

EdgeError expired_error() {
  return EdgeError::create("challenge_expired", "Device authorization expired");
}

EdgeError changed_during_authorization() {
  return EdgeError::create("credential_conflict", "Device credential changed during authorization");
}

// When the poll timer and the deadline are due together, either may win.
bool coin_flip() {
  thread_local std::minstd_rand random(std::random_device{}());
  return (random() & 1U) != 0;
}

}  // namespace

awaitable<result<DeviceAuthState, EdgeError>> DeviceAuthManager::begin_login(
    std::string installation_id, std::string device_name, std::string platform,
    std::string app_version) {
  auto loaded = m_credentials->load();
  if (!loaded) {
    co_return loaded.error();
  }
  if (holds_active(*loaded)) {
    // A desktop revoked at the service still shows an active record: only the service's answer
    // to a refresh tells the two apart. Nothing is reset on this path.
    auto refreshed = co_await refresh(true);
    if (!refreshed) {
      co_return refreshed.error();
    }
    loaded = m_credentials->load();
    if (!loaded) {
      co_return loaded.error();
    }
    if (holds_active(*loaded)) {
      co_return EdgeError::create("already_signed_in",
                                  "Sign out before authorizing another device");
    }
  }

  // The reset and the generation this attempt runs under are one step: of two overlapping
  // attempts, only the later reset's may set "pending".
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(m_mutex);
    reset_locked();
    generation = m_inner.generation;
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  const std::optional<std::string> version(std::move(app_version));
  auto created = co_await m_api->create_challenge(installation_id, device_name, platform, version);
  if (!created) {
    co_return created.error();
  }

  DeviceAuthState pending;
  {
    std::lock_guard lock(m_mutex);
    if (m_inner.generation != generation) {
      // A later reset won; the challenge lapses at the service.
      co_return m_inner.state;
    }
    m_inner.pending_challenge = PendingChallenge{created->challenge_id, created->poll_secret};
    m_inner.state =
        DeviceAuthState{Pending{created->challenge_id, std::string(created->manual_code.expose()),
                                std::string(created->qr_uri.expose()), created->expires_at}};
    pending = m_inner.state;
  }
  // Started outside the lock: a new task may run its first steps inline, and those take the
  // lock. A reset that comes in between makes the task end at its first generation test; its
  // handle is then aborted rather than kept.
  auto task =
      runtime::spawn(executor, poll_task(shared_from_this(), generation, created->expires_at));
  {
    std::lock_guard lock(m_mutex);
    if (m_inner.generation == generation) {
      m_inner.poll_task = std::move(task);
    } else {
      task.abort();
    }
  }
  co_return pending;
}

awaitable<void> DeviceAuthManager::poll_task(std::shared_ptr<DeviceAuthManager> self,
                                             std::uint64_t generation, std::string expires_at) {
  auto failure = co_await self->poll_until_exchanged(generation, std::move(expires_at));
  if (failure) {
    self->publish_failure(generation, *failure);
  }
}

// Nothing: ended quietly (a reset, the challenge gone) or signed in. Else the error that ends
// the authorization. A reset aborts it at its next wait.
awaitable<std::optional<EdgeError>> DeviceAuthManager::poll_until_exchanged(
    std::uint64_t generation, std::string expires_at) {
  const auto expires = text::parse_rfc3339_utc(expires_at);
  if (!expires) {
    co_return EdgeError::create("invalid_response", "Invalid challenge expiration");
  }
  // In microseconds, as the expiry is read: the clock's nanoseconds end in 2262, before the
  // latest expiry a service may name.
  const auto remaining =
      *expires - std::chrono::floor<text::utc_time::duration>(m_clock.system_now());
  if (remaining < decltype(remaining)::zero()) {
    co_return expired_error();
  }
  // Fixed now on the monotonic clock: later changes of the wall clock do not move it. A wait
  // beyond a century is the same as one of a century, and that still fits the clock's range.
  const auto deadline = m_clock.steady_now() + std::chrono::duration_cast<runtime::clock::duration>(
                                                   std::min<text::utc_time::duration>(
                                                       remaining, k_longest_challenge_wait));

  std::string challenge_id;
  secret_string exchange_token;
  for (;;) {
    const auto poll_at = m_clock.steady_now() + k_poll_interval;
    co_await m_clock.sleep_until(std::min(poll_at, deadline));
    const auto now = m_clock.steady_now();
    if (now >= deadline && (now < poll_at || coin_flip())) {
      co_return expired_error();
    }

    secret_string poll_secret;
    {
      // Read afresh at every cycle, so that a reset, which removes the challenge, ends the task.
      std::lock_guard lock(m_mutex);
      if (m_inner.generation != generation || !m_inner.pending_challenge) {
        co_return std::nullopt;
      }
      challenge_id = m_inner.pending_challenge->challenge_id;
      poll_secret = m_inner.pending_challenge->poll_secret;
    }
    // One failed status request ends the authorization; it is not repeated.
    auto status = co_await m_api->challenge_status(challenge_id, poll_secret);
    if (!status) {
      co_return status.error();
    }
    if (status->status != "approved") {
      continue;
    }
    if (!status->exchange_token) {
      co_return EdgeError::create("invalid_response", "Approval omitted exchange token");
    }
    exchange_token = std::move(*status->exchange_token);
    break;
  }

  if (this->generation() != generation) {
    co_return std::nullopt;
  }
  auto loaded = m_credentials->load();
  if (!loaded) {
    co_return loaded.error();
  }
  if (holds_active(*loaded)) {
    co_return changed_during_authorization();
  }
  const std::string key = new_idempotency_key();
  auto answer = co_await m_api->exchange(challenge_id, exchange_token, key);
  if (!answer) {
    co_return answer.error();
  }
  if (!answer->refresh_credential) {
    co_return EdgeError::create("invalid_response", "Exchange omitted refresh credential");
  }

  auto mutation_guard = co_await credential_mutation_lock().lock();
  auto failure = store_exchanged(generation, *answer);
  // Released before a failure is published.
  mutation_guard.unlock();
  co_return failure;
}

// Runs under the mutation lock and waits for nothing, so a reset on another thread meanwhile is
// caught by the generation test after the store, which then takes the store back.
std::optional<EdgeError> DeviceAuthManager::store_exchanged(std::uint64_t generation,
                                                            const TokenResponse& answer) {
  if (this->generation() != generation) {
    return std::nullopt;
  }
  const CredentialRecord fresh{1, answer.device_id, *answer.refresh_credential,
                               CredentialState::active};
  std::optional<std::optional<CredentialRecord>> replaced;
  for (int attempt = 0; attempt < k_store_attempts && !replaced; ++attempt) {
    auto loaded = m_credentials->load();
    if (!loaded) {
      return loaded.error();
    }
    if (holds_active(*loaded)) {
      return EdgeError::create("credential_conflict",
                               "Another active device credential already exists");
    }
    auto swapped = m_credentials->compare_and_swap(*loaded, fresh);
    if (!swapped) {
      return swapped.error();
    }
    if (*swapped) {
      replaced = std::move(*loaded);
    }
  }
  if (!replaced) {
    return changed_during_authorization();
  }
  {
    std::lock_guard lock(m_mutex);
    if (m_inner.generation == generation) {
      m_inner.pending_challenge.reset();
      m_inner.cached_access_token = answer.access_token;
      std::optional<std::string> display;
      if (answer.account) {
        display = answer.account->display;
      }
      m_inner.state = DeviceAuthState{SignedIn{answer.device_id, std::move(display)}};
      return std::nullopt;
    }
  }
  // A reset came during the store: the new credential, never used, is taken back.
  (void)m_credentials->compare_and_swap(fresh, *replaced);
  return std::nullopt;
}

}  // namespace quillora::device_auth
