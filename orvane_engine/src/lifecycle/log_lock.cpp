/*
 * Opens the shard log for direct I/O and takes or releases a whole-file write lock on its
 * descriptor. A lock attempt does not block; waiting is done by a retry loop that runs only while
 * a callback reports engines still to be torn down. The default callback reads the reaper's
 * process-wide count, so dropped engines of other logs keep the loop going too.
 */
#include "base/src/os_error.hpp"
#include "orvane_engine/src/lifecycle/log_lock.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "orvane_engine/src/runtime/duration_text.hpp"
#include "orvane_engine/src/lifecycle/engine_reaper.hpp"
#include "orvane_engine/src/runtime/monotonic_sleep.hpp"

namespace orvane_engine::lifecycle {

namespace {

// 0 when the lock is taken, else the errno of the refusal.
int try_lock(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  // A zero length reaches to the end of the file however far it grows, so later appends stay
  // covered.
  fl.l_len = 0;
  fl.l_pid = 0;  // must be 0 for OFD locks
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 0 : errno;
}

io::IoError already_locked(int err) {
  return io::IoError::msg(
      "shard log already locked for WRITE (single-writer OFD F_WRLCK): another writable handle is open on this "
      "file (same process or another). " +
      base::os_error_text(err));
}

}  // namespace

io::IoResult<int> open_log_direct(const std::string& path, bool create) {
  // Close-on-exec matters to the lock: a descriptor inherited across exec would share the open
  // file description and keep the lock held.
  const int flags = O_RDWR | O_DIRECT | O_CLOEXEC | (create ? O_CREAT : 0);
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return io::IoError::os(errno);
  return fd;
}

LockWait reaper_lock_wait() { return LockWait{.in_flight = [] { return reaper_in_flight(); }}; }

io::IoStatus log_write_lock(int fd, const LockWait& wait) {
  int err = try_lock(fd, F_WRLCK);
  if (err == 0) return {};
  if (!wait.in_flight || wait.in_flight() == 0) return already_locked(err);
  const auto first_refusal = std::chrono::steady_clock::now();
  for (;;) {
    runtime::sleep_monotonic(wait.step);
    err = try_lock(fd, F_WRLCK);
    if (err == 0) return {};
    const uint64_t pending = wait.in_flight();
    if (pending == 0) return already_locked(err);
    const auto elapsed = std::chrono::steady_clock::now() - first_refusal;
    // Tested after a sleep and a fresh attempt, so even a zero budget gets one retry. The defaults
    // allow about 3,000 retries at most (15 s / 5 ms).
    if (elapsed >= wait.budget) {
      return io::IoError::msg("shard log write lock still held after " + runtime::duration_text(elapsed) +
                              " AWAITING THE ENGINE REAPER (" + std::to_string(pending) +
                              " engines pending): a dropped handle's stop is late (see the [engine-reaper] / "
                              "[janitor] lines)");
    }
  }
}

io::IoStatus log_write_unlock(int fd) {
  const int err = try_lock(fd, F_UNLCK);
  if (err != 0) return io::IoError::os(err);
  return {};
}

}  // namespace orvane_engine::lifecycle
