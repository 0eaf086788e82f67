#include "backend/usage/usage_service.hpp"

#include <utility>

namespace quillora::usage {

usage_error lease_not_prepared() {
  return {"lease_not_prepared", "Usage lease is not prepared", std::nullopt};
}

usage_error proof_unavailable() {
  return {"proof_unavailable", "Bootstrap proof is unavailable", std::nullopt};
}

error::AppError app_error_from_usage(usage_error error) {
  const bool recoverable = error.code == "network_error";
  return error::AppError::from_service(error.code, "usage", std::move(error.message), recoverable,
                                       "Sign in and start a new session");
}

}  // namespace quillora::usage
