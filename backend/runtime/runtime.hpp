#pragma once

// The async kit in one include. See each header for its contract; in short, every primitive
// is thread-safe across the io_context's worker threads, resumes waiters on their own
// executors, and ends a wait whose coroutine is cancelled with operation_aborted.
//
// Run coroutines that wait on the kit as tasks of spawn() (each on a strand of its own), or at
// least on a strand: a cancellation reaching a coroutine must not race that coroutine on another
// thread, which Asio's cancellation slots (and so this kit) rely on.
//
// Compiler note (g++ 12): a temporary of aggregate type whose destructor does something (a
// capturing lambda holding a shared_ptr or string, or a brace-initialised struct with such
// members) that appears in the same full-expression as a co_await is destroyed twice. Name it
// first and move it in:
//     auto op = [self = shared_from_this()]() -> awaitable<void> { ... };
//     co_await with_deadline(5s, std::move(op));          // not: with_deadline(5s, [self...]{...})
//     auto ev = event{std::move(text)};
//     co_await tx.send(std::move(ev));                    // not: tx.send(event{...})
// Temporaries of types with a user-declared constructor (shared_ptr, string, awaitable) were
// not affected in our checks. ASan reports the mistake.

#include "backend/runtime/async_mutex.hpp"
#include "backend/runtime/blocking.hpp"
#include "backend/runtime/broadcast.hpp"
#include "backend/runtime/clock.hpp"
#include "backend/runtime/deadline.hpp"
#include "backend/runtime/errors.hpp"
#include "backend/runtime/join_outcome.hpp"
#include "backend/runtime/manual_clock.hpp"
#include "backend/runtime/mpsc_channel.hpp"
#include "backend/runtime/notify.hpp"
#include "backend/runtime/once_cell.hpp"
#include "backend/runtime/spawn.hpp"
#include "backend/runtime/watch.hpp"
