/*
 * Opens files, asks their size and moves whole buffers at fixed offsets. The two transfer loops go
 * on from where a short call stopped and end early only on an error or when no byte moves. System
 * errors are answered as values that carry errno.
 */
#include "orvane_engine/src/io/file_io.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "orvane_engine/src/runtime/conv_counters.hpp"

namespace orvane_engine::io {

using io_conveyor::IoError;
using io_conveyor::IoStatus;

int kernel_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

int open_direct_counted(const char* path, int flags, mode_t mode, OpenFn open) {
  const int fd = open(path, flags | O_DIRECT | O_CLOEXEC, mode);
  // The counter calls may change errno, so it is saved here and put back for the caller.
  const int err = errno;
  using runtime::Snapshot;
  if (fd >= 0) {
    runtime::counter_ledger_add_one(runtime::snapshot[Snapshot::kDirectOpens]);
  } else {
    runtime::counter_ledger_add_one(runtime::snapshot[Snapshot::kDirectRefused]);
  }
  errno = err;
  return fd;
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

io_conveyor::IoResult<uint64_t> file_size(int fd) {
  struct statx sx {};
  // statx can succeed without filling the size, which is why the mask is tested before the value
  // is used.
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_SIZE, &sx) == 0 && (sx.stx_mask & STATX_SIZE)) return uint64_t{sx.stx_size};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return io_conveyor::IoError::os(errno);
  return static_cast<uint64_t>(st.st_size);
}

IoStatus pread_exact(int fd, uint8_t* dst, uint64_t len, uint64_t offset) {
  uint64_t done = 0;
  while (done < len) {
    // If 5000 of 8192 bytes arrive, the next pass asks for 3192 at offset + 5000.
    const ssize_t n = ::pread(fd, dst + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::os(errno);
    }
    if (n == 0) return IoError::msg("failed to fill whole buffer", IoError::Kind::kUnexpectedEof);
    done += static_cast<uint64_t>(n);
  }
  return {};
}

IoStatus pwrite_all(int fd, const uint8_t* src, uint64_t len, uint64_t offset, PwriteFn pwrite) {
  uint64_t done = 0;
  while (done < len) {
    const ssize_t n = pwrite(fd, src + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::os(errno);
    }
    // Without this exit a write that takes nothing would repeat for ever.
    if (n == 0) return IoError::msg("failed to write whole buffer", IoError::Kind::kWriteZero);
    done += static_cast<uint64_t>(n);
  }
  return {};
}

}  // namespace orvane_engine::io
