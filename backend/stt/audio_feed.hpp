#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "backend/audio/router.hpp"
#include "backend/stt/manager.hpp"

namespace quillora::stt {

// The one task that moves captured audio from the router to the live provider connection: each
// chunk goes to the transport that is up at that moment, or is dropped when none is. Never
// connects or reconnects. Ends once the router is closed and drained; a failed send is published
// as an Error event and ends nothing. Runs on the manager's executor; the session runtime spawns
// it at each session start and waits for it at each stop.
boost::asio::awaitable<void> audio_router_task(audio::AudioRouter router,
                                               std::shared_ptr<SttManager> manager);

}  // namespace quillora::stt
