#include "backend/app_shell/event_bridges.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "backend/error/diagnostic_log.hpp"
#include "backend/page_protocol/page_events.hpp"
#include "backend/runtime/blocking.hpp"
#include "backend/session/session_commands.hpp"
#include "backend/text/language_code.hpp"

namespace quillora::app_shell {

using boost::asio::awaitable;
using tts::TtsOutputRoute;

namespace {

bool session_is_live(session::SessionPhase phase) {
  return phase == session::SessionPhase::starting || phase == session::SessionPhase::running;
}

// Runs one item's handling. An exception there costs only that item and leaves a fixed line (its
// text could carry anything); cancellation ends the task.
template <class Handle>
awaitable<void> guarded_item(Handle handle) {
  bool threw = false;
  try {
    co_await handle();
  } catch (const boost::system::system_error& error) {
    if (error.code() == boost::asio::error::operation_aborted)
      throw;
    threw = true;
  } catch (...) {
    threw = true;
  }
  if (threw)
    error::write_program_log("bridge", "an event item was dropped: its handling threw");
}

// The route of a cue's language, read under the table's lock; speaker when the table has none.
// The table is keyed by normalised code ("Korean" is stored as "ko"), so the cue's language is
// normalised the same way for the look-up; the request keeps the language as the cue gave it.
awaitable<tts::TtsOutputRoute> route_for(AppState& state, const std::string& lang) {
  const std::string key = text::normalize_language_code(lang);
  auto guard = co_await state.tts_routes.lock.lock();
  const auto it = state.tts_routes.routes.find(key);
  co_return it == state.tts_routes.routes.end() ? TtsOutputRoute::speaker : it->second;
}

awaitable<void> handle_stt_event(const app_handle& app, stt::SttEvent event) {
  auto& emitter = *app.shell;
  if (auto* connection = std::get_if<stt::SttEvent::Connection>(&event.value)) {
    (void)page_protocol::emit_stt_connection(emitter, connection->state);
    // Only a running session is ended here: a start notices a failed connection itself, and a
    // stopping or idle session has nothing left to end.
    if (connection->state == stt::SttConnectionState::failed)
      co_await stop_session_on_error(app, failure_reach::running);
  } else if (auto* result = std::get_if<stt::SttEvent::Result>(&event.value)) {
    (void)page_protocol::emit_stt_result(emitter, result->payload);
  } else if (auto* subtitle = std::get_if<stt::SttEvent::Subtitle>(&event.value)) {
    (void)page_protocol::emit_subtitle_update(emitter, subtitle->update);
    const auto& cue = subtitle->update.tts;
    if (cue && app.state->tts) {
      const tts::TtsOutputRoute route = co_await route_for(*app.state, cue->lang);
      co_await app.state->tts->enqueue_cue(cue->text, cue->lang, cue->key, route);
    }
  } else if (auto* error = std::get_if<stt::SttEvent::Error>(&event.value)) {
    // A failing connection also reports Connection(failed), which is what ends the session.
    (void)page_protocol::emit_app_error(emitter, error->error);
  }
}

awaitable<void> handle_tts_event(const app_handle& app, tts::TtsEvent event) {
  auto& shell = *app.shell;
  if (auto* state = std::get_if<tts::TtsEvent::State>(&event.value)) {
    tts::TtsStatus status = std::move(state->status);
    {
      auto guard = co_await app.state->tts_routes.lock.lock();
      status.route_settings = app.state->tts_routes.routes;
    }
    (void)page_protocol::emit_tts_state(shell, status);
  } else if (auto* error = std::get_if<tts::TtsEvent::Error>(&event.value)) {
    (void)page_protocol::emit_app_error(shell, error->error);
    // The reloaded page registers a new playback channel; reloading again on every later failure
    // in a row would only keep the page from ever settling.
    if (error->playback_failure && error->consecutive_playback_failures == 1 &&
        shell.has_window(events::k_audio_label)) {
      (void)shell.reload(events::k_audio_label);
    }
  }
}

awaitable<void> handle_audio_error(const app_handle& app, audio::AppError error) {
  (void)page_protocol::emit_app_error(*app.shell, error);
  const auto& audio = app.state->runtime->parts().audio;
  if (audio->microphone_running_flag() || audio->system_audio_running())
    co_return;  // the session goes on with the source that still runs
  co_await stop_session_on_error(app, failure_reach::live);
}

// The outer loop of a channel task: each item to `handle`, one after another; items lost to a lag
// are not replayed; a closed channel ends the loop.
template <class T>
awaitable<void> forward_items(const app_handle& app, typename runtime::broadcast<T>::receiver& rx,
                              awaitable<void> (*handle)(const app_handle&, T)) {
  for (;;) {
    auto item = co_await rx.recv();
    if (!item) {
      if (item.error().is_closed())
        co_return;
      continue;
    }
    co_await guarded_item([&] { return handle(app, std::move(*item)); });
  }
}

// `ends_lease` is true when the snapshot moves usage into stopped or exhausted from another phase
// (or is the first the bridge sees). A snapshot that only repeats an ended phase comes from a
// summary refresh (the one after a stop request, or `get_entitlements`), not from a lease that
// ended now: stopping on it would end the next session while it starts.
awaitable<void> handle_usage_snapshot(const app_handle& app, usage::UsageSnapshot snapshot,
                                      bool ends_lease) {
  auto& emitter = *app.shell;
  (void)page_protocol::emit_usage_state(emitter, snapshot);
  if (snapshot.phase == usage::UsagePhase::exhausted)
    (void)page_protocol::emit_usage_exhausted(emitter, snapshot);
  if (!ends_lease)
    co_return;
  auto& coordinator = *app.state->session;
  // A session in error or stopping is already being stopped; stopping it again would run its
  // clean-up a second time.
  if (!session_is_live(coordinator.snapshot().phase))
    co_return;
  (void)co_await coordinator.stop();
  session::emit_session_state(emitter, coordinator.snapshot());
}

}  // namespace

awaitable<void> stop_session_on_error(app_handle app, failure_reach reach) {
  using session::SessionPhase;
  auto& coordinator = *app.state->session;
  const std::optional<session::SessionSnapshot> marked =
      reach == failure_reach::running
          ? coordinator.mark_failed_in({SessionPhase::running})
          : coordinator.mark_failed_in({SessionPhase::starting, SessionPhase::running});
  if (!marked)
    co_return;  // idle, stopping, or already marked by another failure: nothing left to end
  session::emit_session_state(*app.shell, *marked);
  auto stopped = co_await coordinator.stop();
  if (stopped) {
    session::emit_session_state(*app.shell, *stopped);
    co_return;
  }
  (void)page_protocol::emit_app_error(*app.shell, stopped.error());
  session::emit_session_state(*app.shell, coordinator.snapshot());
}

awaitable<void> stt_event_bridge_task(app_handle app,
                                      runtime::broadcast<stt::SttEvent>::receiver rx) {
  co_await forward_items<stt::SttEvent>(app, rx, handle_stt_event);
}

awaitable<void> tts_event_bridge_task(app_handle app,
                                      runtime::broadcast<tts::TtsEvent>::receiver rx) {
  co_await forward_items<tts::TtsEvent>(app, rx, handle_tts_event);
}

awaitable<void> error_event_bridge_task(app_handle app,
                                        runtime::broadcast<audio::AppError>::receiver rx) {
  co_await forward_items<audio::AppError>(app, rx, handle_audio_error);
}

awaitable<void> session_event_bridge_task(app_handle app,
                                          std::shared_ptr<usage::usage_service> usage,
                                          runtime::broadcast<usage::UsageSnapshot>::receiver rx) {
  std::optional<usage::UsagePhase> last_phase;
  for (;;) {
    auto item = co_await rx.recv();
    usage::UsageSnapshot snapshot;
    if (item) {
      snapshot = std::move(*item);
    } else if (item.error().is_closed()) {
      co_return;
    } else {
      // The lost snapshots are replaced by the one that holds now.
      snapshot = usage->snapshot();
    }
    const bool ended = snapshot.phase == usage::UsagePhase::stopped ||
                       snapshot.phase == usage::UsagePhase::exhausted;
    const bool ends_lease = ended && last_phase != snapshot.phase;
    last_phase = snapshot.phase;
    co_await guarded_item(
        [&] { return handle_usage_snapshot(app, std::move(snapshot), ends_lease); });
  }
}

awaitable<void> auth_event_bridge_task(app_handle app,
                                       std::shared_ptr<device_auth::device_session> device_auth,
                                       stored_credential_active stored) {
  bool refresh = false;
  if (stored) {
    try {
      refresh = co_await runtime::run_blocking(stored);
    } catch (const boost::system::system_error& error) {
      if (error.code() == boost::asio::error::operation_aborted)
        throw;
    } catch (...) {
      // A failed read means no refresh; the first state shows whatever the manager holds.
    }
  }
  if (refresh)
    co_await guarded_item([&]() -> awaitable<void> { (void)co_await device_auth->refresh(); });

  device_auth::DeviceAuthState sent = device_auth->snapshot();
  (void)page_protocol::emit_auth_state(*app.shell, sent);
  for (;;) {
    co_await app.state->clock->sleep_for(k_auth_poll_interval);
    auto current = device_auth->snapshot();
    if (current == sent)
      continue;
    (void)page_protocol::emit_auth_state(*app.shell, current);
    sent = std::move(current);
  }
}

std::optional<runtime::join_handle<void>> spawn_auth_event_bridge(app_handle app,
                                                                  stored_credential_active stored) {
  auto device_auth = app.state->device_auth;
  if (!device_auth)
    return std::nullopt;
  auto executor = app.state->executor;
  return runtime::spawn(
      executor, auth_event_bridge_task(std::move(app), std::move(device_auth), std::move(stored)));
}

std::optional<runtime::join_handle<void>> spawn_session_event_bridge(app_handle app) {
  auto usage = app.state->usage;
  if (!usage)
    return std::nullopt;
  auto rx = usage->subscribe();
  auto executor = app.state->executor;
  return runtime::spawn(executor,
                        session_event_bridge_task(std::move(app), std::move(usage), std::move(rx)));
}

runtime::join_handle<void> spawn_stt_event_bridge(app_handle app) {
  auto rx = app.state->runtime->parts().stt->subscribe();
  auto executor = app.state->executor;
  return runtime::spawn(executor, stt_event_bridge_task(std::move(app), std::move(rx)));
}

runtime::join_handle<void> spawn_error_event_bridge(app_handle app) {
  auto rx = app.state->runtime->parts().audio->subscribe_errors();
  auto executor = app.state->executor;
  return runtime::spawn(executor, error_event_bridge_task(std::move(app), std::move(rx)));
}

std::optional<runtime::join_handle<void>> spawn_tts_event_bridge(app_handle app) {
  auto tts = app.state->tts;
  if (!tts)
    return std::nullopt;
  auto rx = tts->subscribe();
  auto executor = app.state->executor;
  return runtime::spawn(executor, tts_event_bridge_task(std::move(app), std::move(rx)));
}

}  // namespace quillora::app_shell
