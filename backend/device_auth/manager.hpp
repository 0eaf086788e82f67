#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "backend/credentials/secret_string.hpp"
#include "backend/device_auth/credentials.hpp"
#include "backend/device_auth/device_auth_api.hpp"
#include "backend/device_auth/device_sign_in.hpp"
#include "backend/runtime/async_mutex.hpp"
#include "backend/runtime/clock.hpp"
#include "backend/runtime/spawn.hpp"

// The one owner of device sign-in: the sign-in state the pages see, the challenge being polled,
// the access token in memory, and every change of the stored device credential.
namespace quillora::device_auth {

// The challenge the poll task polls and that a cancel cancels at the service. The poll secret
// lives only here and in the requests; it is never part of a state, an event or a line.
struct PendingChallenge {
  std::string challenge_id;
  credentials::secret_string poll_secret;
};

// The process-wide lock held around every sequence that loads the stored device credential and
// then replaces it (the store after an exchange, rotation, revocation, sign-out), so that no two
// of them interleave in this process, whichever manager runs them. Created on first use.
runtime::async_mutex& credential_mutation_lock();

// Lock order: `m_refresh_lock`, then `credential_mutation_lock()`, then `m_mutex` (the blocking
// lock over the sign-in record), and innermost the store's own swap lock. `m_mutex` is held only
// to read or replace fields, never across a wait, a store call or another lock.
//
// Generations: every `reset` raises the generation. Work started under one generation (a poll
// task, a challenge being created, a refresh) changes the sign-in record only while the
// generation still has that value, tested under `m_mutex` in the same step as the change.
//
// Ownership: shared, and it must be owned by a `std::shared_ptr` (`begin_login` hands the poll
// task a share of it). The program's state and the commands hold it as their `device_sign_in`,
// usage metering and the session runtime as their `device_session`, and each poll task holds it
// until the task ends. The clock must outlive it.
//
// Secrets (access token, poll secret, refresh credential, manual code) reach no line and no
// error text from here.
class DeviceAuthManager final : public device_sign_in,
                                public std::enable_shared_from_this<DeviceAuthManager> {
 public:
  // Starts nothing and touches neither the network nor the store. `clock` times the poll task
  // (its interval and the challenge's expiry).
  DeviceAuthManager(std::shared_ptr<DeviceAuthApi> api,
                    std::shared_ptr<const DeviceCredentialStore> credentials,
                    runtime::clock& clock = runtime::default_clock());
  ~DeviceAuthManager() override;

  DeviceAuthManager(const DeviceAuthManager&) = delete;
  DeviceAuthManager& operator=(const DeviceAuthManager&) = delete;

  // A copy of the state, taken under the lock.
  [[nodiscard]] DeviceAuthState snapshot() const override;

  // In one locked step: raises the generation, aborts the poll task, forgets the pending
  // challenge and the cached token, and sets "signed_out". The stored credential is untouched;
  // no request is sent and nothing is emitted.
  void reset();

  // Records "failed" with the error's code and message (its status is dropped) and forgets the
  // pending challenge, but only while `generation` is the current one; else does nothing.
  void publish_failure(std::uint64_t generation, const EdgeError& error);

  // The current generation (raised by every reset).
  [[nodiscard]] std::uint64_t generation() const;

  // Starts a device authorization: refreshes a stored active credential first (answering
  // "already_signed_in" when one is still active afterwards), resets, creates the challenge and
  // answers "pending" while a poll task of its own polls it every 2 s on the caller's executor.
  // A reset during the creation answers the state current then. Returns once the task started.
  boost::asio::awaitable<boost::system::result<DeviceAuthState, EdgeError>> begin_login(
      std::string installation_id, std::string device_name, std::string platform,
      std::string app_version) override;

  // Turns the stored active credential into an access token by one refresh request and stores
  // the rotated credential. With `force` false a cached token ends it at once. Answers the state
  // afterwards, or the store's or the request's EdgeError. A revocation answer turns the record
  // into a tombstone and signs out. Once the service answered, the rotated record is always
  // written over the loaded one (the loaded credential is dead at the service); only caching the
  // token and "signed_in" depend on no reset having come in between. A record that changed
  // meanwhile (a sign-out's tombstone) is left as it is.
  boost::asio::awaitable<boost::system::result<DeviceAuthState, EdgeError>> refresh(bool force);

  // `refresh(false)`, its state dropped: the auth bridge's start-up refresh.
  boost::asio::awaitable<boost::system::result<void, EdgeError>> refresh() override;

  // The cached token; else, when an active credential is stored, what a `refresh(false)` cached
  // (nothing when it cached none). Two callers at once send one request between them.
  boost::asio::awaitable<
      boost::system::result<std::optional<credentials::secret_string>, EdgeError>>
  access_token() override;

  boost::asio::awaitable<boost::system::result<std::optional<std::string>, EdgeError>> device_id()
      override;

  void invalidate_access_token(const credentials::secret_string& token) override;

  // The sign-out's part in the manager: copies the cached token, resets, turns a stored active
  // record into a tombstone (at most 3 load-and-swap attempts, then "credential_conflict"), and,
  // when a token was cached, asks the service to end the device session (its outcome ignored).
  // Answers the state afterwards, or the store's EdgeError, in which case nothing was sent.
  boost::asio::awaitable<boost::system::result<DeviceAuthState, EdgeError>> logout() override;

  // Abandons the pending authorization: copies the challenge, resets, and cancels the challenge
  // at the service when one was pending. Answers the state afterwards, or the cancel request's
  // EdgeError (the reset stays).
  boost::asio::awaitable<boost::system::result<DeviceAuthState, EdgeError>> cancel_login() override;

 private:
  struct inner {
    std::optional<PendingChallenge> pending_challenge;
    std::optional<credentials::secret_string> cached_access_token;
    DeviceAuthState state;
    std::uint64_t generation = 0;
    runtime::join_handle<void> poll_task;
  };

  // `reset` for a caller that holds `m_mutex`.
  void reset_locked();

  boost::asio::awaitable<boost::system::result<void, EdgeError>> reconcile_revocation(
      const CredentialRecord& loaded);

  // The poll task of `begin_login`, and its store step (synchronous: it runs while the mutation
  // lock is held). Defined in manager_login.cpp.
  static boost::asio::awaitable<void> poll_task(std::shared_ptr<DeviceAuthManager> self,
                                                std::uint64_t generation, std::string expires_at);
  boost::asio::awaitable<std::optional<EdgeError>> poll_until_exchanged(std::uint64_t generation,
                                                                        std::string expires_at);
  std::optional<EdgeError> store_exchanged(std::uint64_t generation, const TokenResponse& answer);

  std::shared_ptr<DeviceAuthApi> m_api;
  std::shared_ptr<const DeviceCredentialStore> m_credentials;
  runtime::clock& m_clock;
  runtime::async_mutex m_refresh_lock;
  mutable std::mutex m_mutex;
  inner m_inner;  // guarded by m_mutex
};

// A new random UUID (version 4) in its 36-character lower-case hyphenated form, for the
// idempotency key of one request.
[[nodiscard]] std::string new_idempotency_key();

// Whether a loaded record is an active credential (a tombstone counts as none).
[[nodiscard]] bool holds_active(const std::optional<CredentialRecord>& record) noexcept;

// Whether a refresh's error says the credential is dead: status 401 with "device_revoked",
// "credential_invalid" or "credential_reuse_detected".
[[nodiscard]] bool is_revocation(const EdgeError& error) noexcept;

}  // namespace quillora::device_auth
