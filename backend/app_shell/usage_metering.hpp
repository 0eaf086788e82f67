#pragma once

#include <functional>
#include <memory>
#include <string>

#include "backend/app_shell/app_state.hpp"
#include "backend/device_auth/device_session.hpp"
#include "backend/runtime/clock.hpp"
#include "backend/usage/usage_client.hpp"

// The program's usage metering as start-up builds it: the usage client on the endpoint derived
// from the functions URL, and the usage manager over the client and the device sign-in.
namespace quillora::app_shell {

using usage_builder = std::function<edge_result_usage(
    const std::string& functions_url, std::shared_ptr<device_auth::device_session> device_auth)>;

// The value of `app_state_builders::usage`: `UsageClient::create` with the functions URL (https,
// or plain http for "127.0.0.1" and "localhost" only), then the manager over the client and the
// device sign-in, with no lease and nothing started. The client's refusal is answered as it is,
// for the state to keep as `usage_error`; no line is written. Both measure their limits and the
// heartbeat on `clock` (the real clock when null), which the manager keeps alive. `options` are
// the client's test seams; the program leaves them empty.
[[nodiscard]] usage_builder make_usage_metering(std::shared_ptr<runtime::clock> clock = nullptr,
                                                usage::usage_client_options options = {});

}  // namespace quillora::app_shell
