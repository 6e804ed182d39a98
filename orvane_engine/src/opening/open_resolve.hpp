// What a higher room settles in a log before the open reads it: writes of
// several logs at once that a dead writer left unfinished, which only the
// room that made them can judge (the objects room's put journal). The room
// installs its resolver once per process; without one the open reads the
// log as it is.
//
// Thread-safety: the hook is one atomic pointer, installed before the opens
// that need it; the resolver runs on the opening thread, before the engine
// is shared.
#pragma once

#include "orvane_engine/src/io/ring.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::opening {

// Runs after the log is locked and its page 0 classified, before anything
// walks it or seals its gaps. An error fails the open.
using LogOpenResolve = io::IoStatus (*)(store::ShardEngine& engine);

// Answers the resolver installed before.
LogOpenResolve set_log_open_resolve(LogOpenResolve resolve) noexcept;

// The installed resolver over `engine`; nothing without one.
io::IoStatus log_open_resolve(store::ShardEngine& engine);

}  // namespace orvane_engine::opening
