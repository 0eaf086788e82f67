#include "backend/usage/usage_service.hpp"

#include <stdexcept>
#include <utility>

#include <boost/throw_exception.hpp>

namespace quillora::usage {

void throw_exception_from_error(const usage_error& error, const boost::source_location& location) {
  boost::throw_exception(std::runtime_error("usage error " + error.code), location);
}

usage_error lease_not_prepared() {
  return {"lease_not_prepared", "Usage lease is not prepared"};
}

usage_error proof_unavailable() {
  return {"proof_unavailable", "Bootstrap proof is unavailable"};
}

error::AppError app_error_from_usage(usage_error error) {
  const bool recoverable = error.code == "network_error";
  return error::AppError::from_service(error.code, "usage", std::move(error.message), recoverable,
                                       "Sign in and start a new session");
}

}  // namespace quillora::usage
