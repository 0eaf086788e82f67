#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "backend/app_shell/app_state.hpp"
#include "backend/audio/controller.hpp"
#include "backend/device_auth/device_session.hpp"
#include "backend/runtime/broadcast.hpp"
#include "backend/runtime/spawn.hpp"
#include "backend/stt/stt_event.hpp"
#include "backend/tts/manager.hpp"
#include "backend/usage/usage_service.hpp"
#include "shell/shell.hpp"

// The event bridges: long-lived tasks that turn the managers' broadcasts (speech-to-text,
// text-to-speech, audio errors, usage) and the polled sign-in state into page events, and that take
// the decisions the back end makes on its own when something fails under a live session: stopping
// the session, and reloading the audio window after a playback failure.
//
// Executor: every task runs on the application state's executor (the io_context's worker threads),
// as a task of its own. The items of one channel are handled strictly one after another, in the
// order sent; while a bridge awaits a stop or a queued cue its channel keeps buffering, and a
// receiver that fell behind loses the overwritten items (the usage bridge sends the current
// snapshot in their place).
//
// Sending: through the shell's event emitter; a send never waits for the page and a failed send is
// dropped without a trace.
//
// Locks: the text-to-speech route table's lock is held only to read one route or copy the table;
// the coordinator's state lock only inside `mark_failed_in` and `snapshot`, never across a stop.
// Concurrent stops (two bridges, a command) are ordered by the coordinator's operation lock.
//
// Lifetime: each task holds a clone of the application handle. A channel task ends when its
// channel closes (its manager is gone) and releases its receiver; the auth bridge never ends on
// its own. The spawners return the task's handle; aborting it cancels the task at its next wait.
//
// Exceptions: an exception while one item is handled ends that item only; the bridge goes on
// with the next one. Cancellation ends the task.
namespace quillora::app_shell {

// What every bridge holds of the application: the shell it sends through and the state it reaches
// the managers through. The shell outlives every task of the run-time, so a strong share is safe.
struct app_handle {
  std::shared_ptr<shell::desktop_shell> shell;
  std::shared_ptr<AppState> state;
};

// How often the auth bridge looks at the sign-in state.
inline constexpr std::chrono::milliseconds k_auth_poll_interval{250};

// Reads the stored device credential: true when a record is stored and its state is active; false
// for no record, a tombstone or a failed read. Blocking (the credential store); the auth bridge
// calls it on the blocking pool.
using stored_credential_active = std::function<bool()>;

// Task bodies ----------------------------------------------------------------------------------

// Connection: "stt://connection"; a failed connection during a running session ends it with
// `stop_session_on_error` (any other phase: nothing more). Result: "stt://result". Subtitle:
// "subtitle://update" to the overlay, then a line with a speech cue is queued for speech with the
// route of the cue language's normalised code (speaker when the table has none). Error:
// "app://error" only.
boost::asio::awaitable<void> stt_event_bridge_task(app_handle app,
                                                   runtime::broadcast<stt::SttEvent>::receiver rx);

// State: the route table copied into the status, then "tts://state". Error: "app://error"; the
// first playback failure in a row reloads the audio window's web view (when it exists; the result
// is ignored).
boost::asio::awaitable<void> tts_event_bridge_task(app_handle app,
                                                   runtime::broadcast<tts::TtsEvent>::receiver rx);

// Each capture failure: "app://error"; when neither capture source still runs and a session is
// starting or running, `stop_session_on_error`. An idle, stopping or failed session is left alone:
// there is nothing live to end, and a stop already under way is not entered again.
boost::asio::awaitable<void> error_event_bridge_task(
    app_handle app, runtime::broadcast<audio::AppError>::receiver rx);

// Refreshes the stored credential once when it is active (outcome ignored), sends the sign-in
// state, then every `k_auth_poll_interval` on the state's clock sends it again when it differs from
// the one sent last. A change that reverts within one interval is never sent. Never returns.
boost::asio::awaitable<void> auth_event_bridge_task(
    app_handle app, std::shared_ptr<device_auth::device_session> device_auth,
    stored_credential_active stored);

// Each usage snapshot (the manager's current one after a lag): "usage://state", and
// "usage://exhausted" too when exhausted. A snapshot that moves usage into stopped or exhausted
// (from another phase, or the first the bridge sees) stops a session that is starting or running
// (the stop's outcome ignored) and then sends "session://state" with the state the stop left. A
// snapshot that repeats the ended phase (a summary refresh) stops nothing.
boost::asio::awaitable<void> session_event_bridge_task(
    app_handle app, std::shared_ptr<usage::usage_service> usage,
    runtime::broadcast<usage::UsageSnapshot>::receiver rx);

// Which sessions a failure ends: a failed connection only a running one (a start notices its
// own connection), a lost capture a starting or running one.
enum class failure_reach { running, live };

// When the session is in a phase that `reach` takes in, marks it failed (the look and the mark
// one step, so a stop that completed meanwhile is left alone) and sends that "session://state",
// stops it, and sends the state the stop returned; a failed stop sends its "app://error" and
// then the current "session://state". In any other phase nothing happens.
boost::asio::awaitable<void> stop_session_on_error(app_handle app,
                                                   failure_reach reach = failure_reach::live);

// Spawners --------------------------------------------------------------------------------------
// Each subscribes before the task exists, so that the task sees every item sent after the call,
// and spawns the task on the state's executor. Setup calls them in the order auth, session,
// speech-to-text, audio error, text-to-speech.

// None when the state holds no device-auth manager.
std::optional<runtime::join_handle<void>> spawn_auth_event_bridge(app_handle app,
                                                                  stored_credential_active stored);
// None when the state holds no usage manager.
std::optional<runtime::join_handle<void>> spawn_session_event_bridge(app_handle app);
runtime::join_handle<void> spawn_stt_event_bridge(app_handle app);
runtime::join_handle<void> spawn_error_event_bridge(app_handle app);
// None when the state holds no text-to-speech service.
std::optional<runtime::join_handle<void>> spawn_tts_event_bridge(app_handle app);

}  // namespace quillora::app_shell
