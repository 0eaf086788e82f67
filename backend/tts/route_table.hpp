#pragma once

#include "backend/runtime/async_mutex.hpp"
#include "backend/tts/tts_status.hpp"

// The per-language route table behind its own asynchronous lock. Empty at every start and never
// stored; `set_tts_route` adds or replaces entries, nothing removes them. The lock is held only
// to read or change the map, never across another lock or a wait for the manager, the back end
// or the player. Lifetime: a field of the application state, which outlives every task that
// reads it.
namespace quillora::tts {

struct route_table {
  runtime::async_mutex lock;
  TtsRouteSettings routes;  // guarded by lock
};

}  // namespace quillora::tts
