/*
 * Opens a path and hands out its descriptor only if it names a regular file. open_regular gives
 * ::open to the header's open_regular_with, which passes a failed open to open_failed and a
 * descriptor to settle. Both put the reason for a refusal in an OpenRefusal, which text() words
 * later.
 */
#include "base/src/regular_file.hpp"

#include "base/src/os_error.hpp"

namespace base {

std::string_view file_kind(mode_t mode) noexcept {
  switch (mode & S_IFMT) {
    case S_IFREG: return "regular file";
    case S_IFDIR: return "directory";
    case S_IFCHR: return "character device";
    case S_IFBLK: return "block device";
    case S_IFIFO: return "FIFO";
    case S_IFSOCK: return "socket";
    default: return "file of unknown type";
  }
}

std::string OpenRefusal::text() const {
  if (not_regular == 0) return os_error_text(err);
  if (S_ISDIR(not_regular)) return os_error_text(EISDIR);
  std::string t = "not a regular file (";
  t += file_kind(not_regular);
  t += ")";
  return t;
}

namespace regular_file_detail {

OpenRefusal open_failed(const char* path, int err) {
  OpenRefusal r;
  r.err = err;
  r.call = "open";
  struct stat st {};
  // This stat only refines the reason: if it fails, err still holds the open's errno, taken as an
  // argument before stat could change it.
  if (::stat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) r.not_regular = st.st_mode & S_IFMT;
  return r;
}

Outcome<RegularFile, OpenRefusal> settle(int fd, const RegularOpenCalls& calls) {
  RegularFile f;
  OpenRefusal r;
  if (calls.fstat(fd, &f.st) != 0) {
    r.err = errno;
    r.call = "fstat";
  } else if (!S_ISREG(f.st.st_mode)) {
    r.not_regular = f.st.st_mode & S_IFMT;
  } else {
    const int status = calls.fcntl(fd, F_GETFL, 0);
    if (status >= 0 && calls.fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == 0) {
      f.fd = fd;
      return f;
    }
    // errno is saved before the close below, which may overwrite it.
    r.err = errno;
    r.call = "fcntl";
  }
  calls.close(fd);
  return r;
}

}  // namespace regular_file_detail

Outcome<RegularFile, OpenRefusal> open_regular(const char* path, int flags, mode_t mode) {
  return open_regular_with(path, flags, mode, [](const char* p, int f, mode_t m) { return ::open(p, f, m); });
}

}  // namespace base
