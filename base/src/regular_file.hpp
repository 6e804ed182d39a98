// Opening a path from outside that the caller means to read as data.
//
// Only a regular file has a size that bounds its reads: a character device
// never ends (/dev/zero), and opening a FIFO without a writer blocks for
// ever, holding the calling thread (a dirty scheduler) with it. So the open
// cannot block (O_NONBLOCK), fstat decides before any read, and only a
// regular file's descriptor is handed out, blocking again so that reads and
// ring reads may wait for the disk.
//
// A refusal carries what went wrong (the errno of the failed call, or the
// kind of file the path names) and never the path: each caller words its
// own text around it.
//
// Thread-safety: the functions touch only their arguments.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/src/result.hpp"

namespace base {

// What a path names, when it is not a regular file ("FIFO", "directory", ...).
std::string_view file_kind(mode_t mode) noexcept;

struct OpenRefusal {
  int err = 0;             // errno of the failed call; 0 when the file is not regular
  mode_t not_regular = 0;  // the S_IFMT bits of a file that is not regular
  std::string_view call;   // the call that failed: "open", "fstat" or "fcntl"

  // os_error_text(err); "not a regular file (<kind>)"; for a directory the
  // error its read has always given, os_error_text(EISDIR).
  std::string text() const;
};

// The calls after the open, so a test can make any of them fail.
struct RegularOpenCalls {
  int (*fstat)(int fd, struct stat* st) = ::fstat;
  int (*fcntl)(int fd, int cmd, int arg) = [](int fd, int cmd, int arg) { return ::fcntl(fd, cmd, arg); };
  int (*close)(int fd) = ::close;
};

struct RegularFile {
  int fd = -1;  // the caller closes it
  struct stat st {};
  uint64_t size() const noexcept { return st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0; }
};

namespace regular_file_detail {
// The refusal of a failed open: a path that names something other than a
// regular file (an O_DIRECT open of a device refused, a FIFO with no reader
// opened for writing) is named for what it is.
OpenRefusal open_failed(const char* path, int err);
// fstat and the O_NONBLOCK clear on an open descriptor; closes it on a refusal.
Outcome<RegularFile, OpenRefusal> settle(int fd, const RegularOpenCalls& calls);
}  // namespace regular_file_detail

// open(path, flags | O_NONBLOCK, mode) through `open_fn`, then fstat: a
// regular file's descriptor, blocking again, with its stat; or the refusal,
// the descriptor closed.
template <class OpenFn>
Outcome<RegularFile, OpenRefusal> open_regular_with(const char* path, int flags, mode_t mode, OpenFn open_fn,
                                                    const RegularOpenCalls& calls = {}) {
  const int fd = open_fn(path, flags | O_NONBLOCK, mode);
  if (fd < 0) return regular_file_detail::open_failed(path, errno);
  return regular_file_detail::settle(fd, calls);
}

Outcome<RegularFile, OpenRefusal> open_regular(const char* path, int flags, mode_t mode = 0);

}  // namespace base
