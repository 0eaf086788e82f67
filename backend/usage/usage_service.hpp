#pragma once

#include <string>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include "backend/credentials/secret_string.hpp"
#include "backend/error/app_error.hpp"

// What the rest of the program asks of usage metering: for now, the bootstrap proof of the
// prepared lease, which the speech-to-text start exchanges for a single-use provider key. The
// usage manager implements `usage_service`; tests put a fake behind it.
namespace quillora::usage {

// A failed call of the usage service, as the hosted functions or the manager report it: a
// snake_case code and a sentence for the user, both passed on unchanged to the pages.
struct usage_error {
  std::string code;
  std::string message;

  friend bool operator==(const usage_error&, const usage_error&) = default;
};

// Lets boost::system::result<T, usage_error>::value() report a broken expectation.
[[noreturn]] void throw_exception_from_error(const usage_error& error,
                                             const boost::source_location& location);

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
};

// The AppError of a usage failure: its code and message unchanged, source "usage", recoverable
// exactly when the code is "network_error", suggested action "Sign in and start a new session".
[[nodiscard]] error::AppError app_error_from_usage(usage_error error);

}  // namespace quillora::usage
