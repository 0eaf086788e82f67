#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "backend/audio/router.hpp"
#include "backend/runtime/clock.hpp"
#include "backend/stt/manager.hpp"

namespace quillora::stt {

// The one task that moves captured audio from the router to the live provider connection. The
// chunks of the two inputs go through an `audio::audio_mixer`: one input alone passes through as
// it came; two inputs leave as one mixed 16 kHz stream, held at most the mixer's bound. Each
// output chunk goes to the transport that is up at that moment (looked up afresh per chunk), or
// is dropped when none is. Never connects or reconnects. Ends once the router is closed and
// drained, after sending what the mixer still holds; a failed send is published as one Error
// event and ends nothing.
//
// Runs on the manager's executor; the session runtime spawns it at each session start and waits
// for it at each stop. Arrival times and the wake-up for held audio come from `clock` (the
// manager's clock in the first form); the clock must outlive the task.
//
// Waking: the task waits on the router alone, so that each chunk reaches it with one hand-off;
// held audio that falls due wakes it through the router's wake-up, from a `feed_hold_timer`
// that arms the clock about once per hold bound rather than once per chunk.
boost::asio::awaitable<void> audio_router_task(audio::AudioRouter router,
                                               std::shared_ptr<SttManager> manager);
boost::asio::awaitable<void> audio_router_task(audio::AudioRouter router,
                                               std::shared_ptr<SttManager> manager,
                                               std::shared_ptr<runtime::clock> clock);

}  // namespace quillora::stt
