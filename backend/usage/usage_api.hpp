#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "backend/credentials/secret_string.hpp"
#include "backend/device_auth/edge_error.hpp"
#include "backend/usage/usage_wire.hpp"

// The hosted usage function as the usage manager reaches it: one request per call, the device's
// bearer token on each, the decoded answer or the call's EdgeError. The usage client implements
// it; the manager's tests put a scripted API behind it.
namespace quillora::usage {

class UsageApi {
 public:
  virtual ~UsageApi() = default;

  // POST "leases" with the device id and a new idempotency key.
  virtual boost::asio::awaitable<boost::system::result<PrepareResponse, device_auth::EdgeError>>
  prepare_lease(credentials::secret_string access_token, std::string client_instance_id,
                std::string idempotency_key) = 0;

  // POST "leases/{lease_id}/{operation}", `operation` one of "activate", "heartbeat", "stop".
  virtual boost::asio::awaitable<boost::system::result<OperationResponse, device_auth::EdgeError>>
  lease_operation(credentials::secret_string access_token, std::string lease_id,
                  std::string operation, std::string idempotency_key) = 0;

  // GET "summary".
  virtual boost::asio::awaitable<boost::system::result<UsageSummary, device_auth::EdgeError>>
  summary(credentials::secret_string access_token) = 0;
};

}  // namespace quillora::usage
