/*
 * Opens regular files with O_DIRECT, confirms that the flag was taken, and measures and bounds the
 * open file. System calls go through the CustomsSys table, whose default entries are thin wrappers
 * over the kernel calls. The usual order is customs_open_direct, then customs_regular_size on its
 * descriptor, then customs_range_end with that size when a byte limit applies. Failures come back
 * as error texts, and the descriptor is owned from the moment the open succeeds.
 */
#include "orvane_engine/src/ingest/customs/customs_open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/src/os_error.hpp"
#include "base/src/regular_file.hpp"
#include "io_conveyor/src/lib.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"

namespace orvane_engine::ingest {
namespace {

int sys_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int sys_getfl(int fd) { return ::fcntl(fd, F_GETFL); }
int sys_fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
ssize_t sys_pread(int fd, void* buf, size_t count, off_t offset) { return ::pread(fd, buf, count, offset); }

const char* verb_of(CustomsMode mode) { return mode == CustomsMode::kRead ? "read" : "write"; }

std::string hex(unsigned v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%x", v);
  return b;
}

}  // namespace

const CustomsSys& kernel_customs_sys() noexcept {
  // A function-local static is built once, even when threads make the first call together, and the
  // returned reference stays valid afterwards.
  static const CustomsSys sys{sys_open, sys_getfl, sys_fstat, sys_pread, &io_conveyor::kernel_ring_sys()};
  return sys;
}

std::string customs_os_text(int err) { return base::os_error_text(err); }

base::Result<CustomsFd> customs_open_direct(const std::string& path, CustomsMode mode, const CustomsSys& sys) {
  const char* verb = verb_of(mode);
  // The system would read the path only up to the NUL: another file.
  if (path.find('\0') != std::string::npos) {
    return base::error("customs " + std::string(verb) + " " + path + ": a path holding a NUL byte names no file");
  }
  // O_CREAT comes without O_TRUNC because a landing opens the file again for every chunk, and
  // truncating would wipe the chunks before it.
  const int flags = (mode == CustomsMode::kRead ? O_RDONLY : (O_WRONLY | O_CREAT)) | O_DIRECT | O_CLOEXEC;
  // Only a regular file is opened: a FIFO would hold the call until a
  // writer came, a device would never end (base::open_regular).
  base::RegularOpenCalls calls;
  // The file-type check uses the table's fstat too, so a replaced entry takes effect there as well
  // as in customs_regular_size.
  calls.fstat = sys.fstat;
  auto opened = base::open_regular_with(path.c_str(), flags, 0666, sys.open, calls);
  if (!opened.ok()) {
    const base::OpenRefusal& r = opened.error();
    const std::string head = "customs " + std::string(verb) + " " + path + ": ";
    // Only EINVAL is the file system refusing O_DIRECT; a missing file or a
    // permission error is said as what it is.
    if (r.not_regular != 0 || r.err == EISDIR) {
      // When the open itself fails with EISDIR there may be no recorded file type, so S_IFDIR
      // stands in to name the kind.
      return base::error(head + "not a regular file (" +
                         std::string(base::file_kind(r.not_regular != 0 ? r.not_regular : S_IFDIR)) + ")");
    }
    if (r.err != EINVAL) return base::error(head + customs_os_text(r.err));
    return base::error(head + "cannot open O_DIRECT (" + customs_os_text(r.err) +
                       "): a filesystem that refuses O_DIRECT is refused by name, never " + verb +
                       " through the page cache");
  }
  const int fd = opened.value().fd;
  // Ownership is taken before the flag check, so the refusal below closes the descriptor.
  CustomsFd owned(fd);
  const int got = sys.fcntl_getfl(fd);
  // The sign test is needed because -1 has every bit set and would pass the O_DIRECT mask.
  if (got < 0 || (got & O_DIRECT) == 0) {
    return base::error("customs " + std::string(verb) + " " + path + ": the open did not take O_DIRECT (fcntl flags " +
                       hex(static_cast<unsigned>(got)) + "): refused, never " + verb + " through the page cache");
  }
  // Counted only after the flags are confirmed, so refused opens do not add to the total.
  runtime::counter_ledger_add_one(runtime::snapshot[runtime::Snapshot::kDirectOpens]);
  return owned;
}

base::Result<uint64_t> customs_regular_size(int fd, const std::string& path, CustomsMode mode, const CustomsSys& sys) {
  struct stat st {};
  if (sys.fstat(fd, &st) != 0) return base::error(customs_os_text(errno));
  if (!S_ISREG(st.st_mode)) return base::error("customs " + std::string(verb_of(mode)) + " " + path + ": not a regular file");
  return static_cast<uint64_t>(st.st_size);
}

base::Result<uint64_t> customs_range_end(int fd, const std::string& path, uint64_t size, std::optional<uint64_t> limit,
                                         const CustomsSys& sys) {
  if (!limit) return size;
  const uint64_t l = *limit;
  // Zero has to be refused before l - 1 is computed below, where it would wrap.
  if (l == 0) return base::error("customs read " + path + ": a byte limit of 0 is refused (an empty prefix is no row)");
  if (l > size) {
    return base::error("customs read " + path + ": the byte limit " + std::to_string(l) +
                       " is beyond the end of the file (" + std::to_string(size) + " bytes)");
  }
  // A limit equal to the size is accepted without looking at the last byte, so a final line
  // without a newline is allowed.
  if (l == size) return l;
  // O_DIRECT wants an aligned buffer, offset and length.
  io_conveyor::AlignedBuf page(4096);
  // Reads the one page that holds the byte before the limit. For l 5000 that is byte 4999: at is
  // 4096 and idx is 903.
  const uint64_t at = (l - 1) & ~uint64_t{4095};
  ssize_t got;
  do {
    got = sys.pread(fd, page.data(), 4096, static_cast<off_t>(at));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return base::error(customs_os_text(errno));
  const uint64_t idx = (l - 1) - at;
  // The count is tested first, because a read that stopped at or before idx did not fill that byte
  // of the page.
  if (static_cast<uint64_t>(got) <= idx || page.data()[idx] != '\n') {
    return base::error("customs read " + path + ": byte " + std::to_string(l - 1) +
                       " is not a newline: the byte limit " + std::to_string(l) + " is not at a line boundary");
  }
  return l;
}

}  // namespace orvane_engine::ingest
