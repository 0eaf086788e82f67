/*
 * Turns a usage lease's proof into a provider key and hands it to the manager in a spawned start
 * task; a stop is spawned too, while state and failure are asked of the manager directly.
 */
#include "backend/stt/session_hooks.hpp"

#include <utility>

#include "backend/stt/stt_errors.hpp"

namespace quillora::stt {

using boost::asio::awaitable;

awaitable<stt_outcome> connect_stt(std::shared_ptr<usage::usage_service> usage,
                                   std::optional<std::string> relay_url,
                                   std::shared_ptr<SttManager> manager, SessionSettings settings,
                                   TempKeyRequestOptions request_options) {
  if (!usage) {
    co_return edge_usage_unavailable();
  }
  auto proof = usage->take_bootstrap_proof();
  if (!proof) {
    co_return usage::app_error_from_usage(std::move(proof).error());
  }
  // Tested after the proof is taken, so a usage error is reported ahead of a missing relay URL,
  // and a start without a URL still takes the proof.
  if (!relay_url) {
    co_return edge_usage_unavailable();
  }
  auto key = co_await request_temp_key(std::move(*relay_url), std::move(proof->lease_id),
                                       std::move(proof->proof), *manager->clock(),
                                       std::move(request_options));
  if (!key) {
    co_return std::move(key).error();
  }
  // The manager is copied, not moved: `manager->executor()` is an argument of the same call, and
  // arguments may be evaluated in either order.
  auto task = runtime::spawn(manager->executor(),
                             stt_keyed_start_task(manager, std::move(settings), std::move(*key)));
  co_return co_await await_lifecycle_task(std::move(task));
}

awaitable<stt_outcome> stop_stt(std::shared_ptr<SttManager> manager) {
  auto task = runtime::spawn(manager->executor(), stt_stop_task(manager));
  co_return co_await await_lifecycle_task(std::move(task));
}

awaitable<SttConnectionState> stt_ready(std::shared_ptr<SttManager> manager) {
  co_return co_await manager->connection_state();
}

// Read apart from the state, which may change between the two calls.
awaitable<std::optional<error::AppError>> stt_failure(std::shared_ptr<SttManager> manager) {
  co_return co_await manager->connection_failure();
}

}  // namespace quillora::stt
