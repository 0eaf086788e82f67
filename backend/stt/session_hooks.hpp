#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "backend/stt/manager.hpp"
#include "backend/stt/session_settings.hpp"
#include "backend/stt/temp_key_request.hpp"
#include "backend/usage/usage_service.hpp"

// The speech-to-text side of the session hooks: the bodies that the session runtime wraps as its
// `connect_stt`, `stop_stt` and `stt_ready`. Each runs on the caller's executor (a worker of the
// io_context behind the manager); the keyed start and the stop run as tasks of their own, which
// finish even when the caller stops waiting.
namespace quillora::stt {

// Obtains the single-use provider key for the prepared usage lease and stores it in the manager;
// opens no provider connection (the capture's first `ensure_connected` does).
// 1. No usage service: invalid_configuration "Edge usage is unavailable".
// 2. The lease's bootstrap proof, taken out of the usage service whatever happens later; its
//    error mapped by `app_error_from_usage`.
// 3. No relay URL: invalid_configuration "Edge usage is unavailable".
// 4. `request_temp_key` against the relay (its endpoint rules, 5 s limit on the manager's clock,
//    answer checks).
// 5. `stt_keyed_start_task`, awaited through `await_lifecycle_task`.
// Every failure before step 5 leaves the manager untouched. The proof and the key reach no error
// text and no log.
boost::asio::awaitable<stt_outcome> connect_stt(std::shared_ptr<usage::usage_service> usage,
                                                std::optional<std::string> relay_url,
                                                std::shared_ptr<SttManager> manager,
                                                SessionSettings settings,
                                                TempKeyRequestOptions request_options = {});

// `stt_stop_task` spawned on the manager's executor and awaited through `await_lifecycle_task`.
boost::asio::awaitable<stt_outcome> stop_stt(std::shared_ptr<SttManager> manager);

// The manager's connection state; the session start counts connected as ready.
boost::asio::awaitable<SttConnectionState> stt_ready(std::shared_ptr<SttManager> manager);

// While the connection state is failed, the error it failed with.
boost::asio::awaitable<std::optional<error::AppError>> stt_failure(
    std::shared_ptr<SttManager> manager);

}  // namespace quillora::stt
