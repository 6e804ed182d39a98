// The shard log file as the open takes it: the O_DIRECT descriptor and the
// single-writer lock.
//
// The lock is an open-file-description write lock (F_OFD_SETLK, F_WRLCK)
// over the whole file. It conflicts with every other open of the file, in
// this process too, and goes away with the last descriptor of its open file
// description, or earlier by log_write_unlock.
//
// A refusal may come from a handle of this very process that was dropped
// and waits for the engine reaper: while the reaper still holds engines it
// has not torn down, the lock is tried again every 5 ms for up to 15 s.
//
// Thread-safety: the functions hold no state of their own; the descriptor
// is the caller's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "orvane_engine/src/io/ring.hpp"

namespace orvane_engine::lifecycle {

// `path` opened read-write with O_DIRECT and close-on-exec, created (mode
// 0666, before the umask) when `create`.
io::IoResult<int> open_log_direct(const std::string& path, bool create);

// How long a refused lock is tried again.
struct LockWait {
  // Engines handed to the reaper and not yet torn down.
  std::function<uint64_t()> in_flight;
  std::chrono::nanoseconds budget = std::chrono::seconds(15);
  std::chrono::nanoseconds step = std::chrono::milliseconds(5);
};

// The engine reaper's count, 15 s, 5 ms.
LockWait reaper_lock_wait();

// Takes the single-writer lock on `fd`. Refusals:
// "shard log already locked for WRITE (single-writer OFD F_WRLCK): another
// writable handle is open on this file (same process or another). {os error}"
// at once when no dropped engine is pending (or once none is left), and
// "shard log write lock still held after {elapsed} AWAITING THE ENGINE
// REAPER ({n} engines pending): ..." when the wait runs out. The descriptor
// stays open either way.
io::IoStatus log_write_lock(int fd, const LockWait& wait = reaper_lock_wait());

// Gives the lock up; the OS error when the kernel refuses.
io::IoStatus log_write_unlock(int fd);

}  // namespace orvane_engine::lifecycle
