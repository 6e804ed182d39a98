// Opening customs files: outside regular files that the engine reads and
// writes only with O_DIRECT, never through the page cache. A file system
// that refuses O_DIRECT is refused by name; there is no buffered fallback.
//
// - customs_open_direct opens for reading, or for writing (creating, never
//   truncating), and checks that the open really took O_DIRECT.
// - customs_regular_size tells the length of an open regular file.
// - customs_range_end checks a byte limit against the file: it must be
//   within the file and end just after a newline.
//
// The system calls go through CustomsSys, so a test can make the kernel
// refuse O_DIRECT, drop it from the status flags, or refuse io_uring.
//
// Thread-safety: the functions touch only their arguments.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/src/result.hpp"
#include "io_conveyor/src/ring.hpp"
#include "orvane_engine/src/image/build_frame.hpp"

namespace orvane_engine::ingest {

struct CustomsSys {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*fcntl_getfl)(int fd);
  int (*fstat)(int fd, struct stat* st);
  ssize_t (*pread)(int fd, void* buf, size_t count, off_t offset);
  const io_conveyor::RingSys* ring;
};
const CustomsSys& kernel_customs_sys() noexcept;

enum class CustomsMode { kRead, kWrite };

// An owned descriptor, closed on destruction.
using CustomsFd = image::UniqueFd;

// Only a regular file is opened, without ever waiting on a FIFO: "customs
// {verb} {path}: not a regular file (<kind>)" for anything else. "customs
// {verb} {path}: cannot open O_DIRECT (...)" when the file system refuses
// O_DIRECT (EINVAL), "customs {verb} {path}: <os error>" for any other
// failed open, "... the open did not take O_DIRECT (fcntl flags 0x..)" when
// the flags lack it. A successful open counts as an O_DIRECT open of the engine.
base::Result<CustomsFd> customs_open_direct(const std::string& path, CustomsMode mode,
                                            const CustomsSys& sys = kernel_customs_sys());

// The length of the open file: the system's error text, or "customs {verb}
// {path}: not a regular file".
base::Result<uint64_t> customs_regular_size(int fd, const std::string& path, CustomsMode mode,
                                            const CustomsSys& sys = kernel_customs_sys());

// The range end a byte limit gives: no limit answers the size; 0, a limit
// past the size or one whose previous byte is not a newline is refused.
base::Result<uint64_t> customs_range_end(int fd, const std::string& path, uint64_t size,
                                         std::optional<uint64_t> limit, const CustomsSys& sys = kernel_customs_sys());

// The system's description of `err` followed by " (os error N)".
std::string customs_os_text(int err);

}  // namespace orvane_engine::ingest
