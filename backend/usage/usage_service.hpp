#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "backend/credentials/secret_string.hpp"
#include "backend/device_auth/device_session.hpp"
#include "backend/error/app_error.hpp"
#include "backend/error/error_row.hpp"
#include "backend/runtime/broadcast.hpp"
#include "backend/usage/usage_snapshot.hpp"

// What the rest of the program asks of usage metering: the lease's life cycle for the session
// hooks (prepare, activate, stop), the bootstrap proof of the prepared lease (which the
// speech-to-text start exchanges for a single-use provider key), the proof that authorises
// text-to-speech, the account's usage summary, and the usage state with its broadcast. The usage
// manager implements `usage_service`; tests put a fake behind it.
namespace quillora::usage {

// A failed call of the usage service, as the hosted functions or the manager report it: the same
// error as device sign-in's (a snake_case code and a sentence for the user, both passed on
// unchanged to the pages, and the HTTP status of a failed answer).
using usage_error = device_auth::EdgeError;

// How many snapshots the usage broadcast keeps for a receiver that has not read them.
inline constexpr std::size_t k_usage_broadcast_capacity = 16;

// "lease_not_prepared" "Usage lease is not prepared".
[[nodiscard]] usage_error lease_not_prepared();
// "proof_unavailable" "Bootstrap proof is unavailable".
[[nodiscard]] usage_error proof_unavailable();

// The bootstrap proof of the prepared lease with that lease's identifier. The proof is a bearer
// credential for the relay server: it never prints.
struct bootstrap_proof {
  std::string lease_id;
  credentials::secret_string proof;
};

class usage_service {
 public:
  virtual ~usage_service() = default;

  // Hands out the prepared lease's identifier (a copy) and its bootstrap proof, and forgets the
  // proof, so that it is taken once per prepared lease. Fails with `lease_not_prepared` when no
  // lease is prepared and with `proof_unavailable` when the proof was taken already or never
  // arrived. Synchronous and short (a blocking lock at most); thread-safe.
  [[nodiscard]] virtual boost::system::result<bootstrap_proof, usage_error>
  take_bootstrap_proof() = 0;

  // The text-to-speech proof of the active lease; "proof_unavailable" when there is none.
  // Synchronous and short; thread-safe. The proof never prints.
  [[nodiscard]] virtual boost::system::result<credentials::secret_string, usage_error>
  tts_proof() = 0;

  // The current usage state. Synchronous and short; thread-safe.
  [[nodiscard]] virtual UsageSnapshot snapshot() const = 0;

  // A receiver of every snapshot published after this call (each change of the lease state is
  // sent whole; the channel keeps `k_usage_broadcast_capacity`).
  [[nodiscard]] virtual runtime::broadcast<UsageSnapshot>::receiver subscribe() const = 0;

  // Prepares a new lease for a session start and answers its lease version; the phase becomes
  // prepared and the bootstrap proof waits for `take_bootstrap_proof`. A failure publishes
  // nothing and leaves the earlier lease's values in place.
  virtual boost::asio::awaitable<boost::system::result<std::uint64_t, usage_error>> prepare() = 0;

  // Activates the prepared lease (the phase becomes active, the text-to-speech proof arrives) and
  // starts its heartbeat. "lease_not_prepared" when no lease is prepared.
  virtual boost::asio::awaitable<boost::system::result<void, usage_error>> activate() = 0;

  // Ends the lease: the phase becomes stopped and is published before this returns, every call,
  // without waiting for a lease operation in flight; the stop request the lease still owes the
  // service is sent afterwards, in the background (see `stops_settled`). Never fails.
  virtual boost::asio::awaitable<boost::system::result<void, usage_error>> stop() = 0;

  // Asks the service for the account's usage summary, keeps its available seconds as the
  // snapshot's remaining seconds (published) and answers them. A failure changes nothing.
  virtual boost::asio::awaitable<boost::system::result<std::uint64_t, usage_error>>
  refresh_summary() = 0;

  // Ends once no stop request of an earlier `stop` is under way (at once when none is). Callers
  // that are about to end the program or forget the device's token bound it with a deadline.
  virtual boost::asio::awaitable<void> stops_settled() = 0;
};

// The AppError of a usage failure: its code and message unchanged, source "usage", recoverable
// exactly when the code is "network_error", suggested action "Sign in and start a new session".
[[nodiscard]] error::AppError app_error_from_usage(usage_error error);

// Why usage cannot be used: the known reason lifted (its code and message, source "usage", not
// recoverable, "Configure SUPABASE_FUNCTIONS_URL and RTT_SERVER_URL"), else "invalid_configuration"
// "Usage management is unavailable" without a suggested action.
[[nodiscard]] error::AppError usage_management_unavailable(
    const std::optional<device_auth::EdgeError>& reason);

// The errors this module raises from fixed rows, for the check across all modules' tables.
[[nodiscard]] std::span<const error::error_row> usage_error_rows() noexcept;

}  // namespace quillora::usage
