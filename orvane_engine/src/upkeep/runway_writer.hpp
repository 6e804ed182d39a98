// The runway writer: one detached "log-runway" thread per armed shard that
// zero-fills the log ahead of the append cursor in whole chunks, through a
// duplicate of the engine's locked descriptor, and moves the aged end once a
// chunk's write returned at least the margin ago. The arm itself is
// arm_log_runway, below.
//
// Thread-safety: the writer shares only the LogRunway record and the append
// cursor cell (both by reference count) with the engine.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/upkeep/runway.hpp"

namespace orvane_engine::store {
struct AppendCursor;
struct ShardEngine;
}

namespace orvane_engine::upkeep {

struct RunwayConfig {
  std::chrono::nanoseconds margin{0};
  std::chrono::nanoseconds poll = std::chrono::milliseconds(5);
  uint64_t chunk_bytes = 2ull << 20;
  uint64_t ahead_min = 64ull << 20;
  uint64_t ahead_max = 4ull << 30;
};

// The zero write the writer makes: pwrite unless a test installs a slower or
// failing one. Answers what pwrite does.
using RunwayZeroWrite = ssize_t (*)(int fd, const void* buf, size_t len, off_t at);
void set_runway_zero_write(RunwayZeroWrite write);

// Starts the writer over a duplicate of `locked_fd`, from `cursor_at_arm`.
// Chunks ending at or below the file size need no aging when the file's
// allocation last changed at least the margin ago (`ctime_age`).
io::IoResult<std::shared_ptr<store::LogRunway>> spawn_log_runway(const std::string& path, int locked_fd,
                                                           std::shared_ptr<store::AppendCursor> cursor,
                                                           uint64_t cursor_at_arm, uint64_t file_size,
                                                           std::chrono::nanoseconds ctime_age,
                                                           const RunwayConfig& config);

}  // namespace orvane_engine::upkeep

namespace orvane_engine::upkeep {

// Arms the log runway when KORVEL_LOG_RUNWAY asks for one:
// true when one is armed (now or before), false when none is and none will
// be (switched off, the filesystem not judged without a margin override, an
// engine that is read-only, serialised, a grid store or closed), an error
// when the cursor is not at rest or the writer cannot start. The open NIFs
// drop all but true. With KORVEL_LOG_RUNWAY_WAIT_OPEN "1" it waits for the
// first aged chunk, at most 2 x margin + 1 s.
io::IoResult<bool> arm_log_runway(store::ShardEngine& engine);

}  // namespace orvane_engine::upkeep
