#pragma once

#include <chrono>
#include <istream>
#include <memory>
#include <ostream>

#include "backend/app_shell/app_state.hpp"
#include "testing/headless_shell.hpp"

// Runs the application's command table and state over the headless shell for scripted page
// traffic: one JSON object per input line,
//   {"id": any, "window": "controls", "command": "get_overlay_state", "payload": {...}}
// ("window" defaults to "controls", "payload" to {}; the payload's text goes to the dispatcher
// byte for byte, as the shell hands on a page's, so "1e999", a key given twice or "-0" arrive as
// written), and one JSON object per output line: the
// reply {"id": ..., "ok": true|false, "reply": <the reply as the page receives it>}, followed by
// every event sent while the request ran, in order, as {"event": name, "window": label,
// "payload": <payload>}. A line that cannot be read answers {"error": text} and the run goes on.
//
// A line {"id": any, "emit": "subtitle://update", "payload": <SubtitleUpdate as the overlay
// receives it>} sends that event through the back end's own emission function, as the speech-to-
// text bridge does during a session; it is answered {"id": ..., "ok": true, "reply": null} and
// then the event line, or {"id": ..., "error": text} when the payload is no subtitle update.
//
// Requests run one at a time: the next line is read once the reply has come (within
// `reply_limit`, else {"id": ..., "error": "no reply within the limit"}). Main-thread work the
// bodies queue runs on the calling thread, which stands in for the shell's main thread.
//
// With `stream_events`, the events the back end's background tasks send (the event bridges of a
// running program) are written as they come, also while no request runs, by a thread of the
// harness's own: an event line then comes in the order sent, and may come before the reply of
// the request that caused it. Lines are never interleaved.
namespace quillora::tools {

struct ipc_harness_parts {
  std::shared_ptr<app_shell::AppState> state;
  std::shared_ptr<quillora::testing::headless_shell> shell;
  // The run-time's executor, where the asynchronous commands run.
  boost::asio::any_io_executor executor;
  std::chrono::milliseconds reply_limit = std::chrono::seconds(60);
  bool stream_events = false;
};

// Reads `in` to its end; returns 0, or 1 when a line could not be read or a reply did not come.
int run_ipc_harness(const ipc_harness_parts& parts, std::istream& in, std::ostream& out);

}  // namespace quillora::tools
