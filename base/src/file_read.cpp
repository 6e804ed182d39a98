/*
 * Reads in chunks of up to 8 KiB until read returns 0, closing the descriptor before each return
 * that follows a successful open.
 */
#include "base/src/file_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/src/os_error.hpp"
#include "base/src/regular_file.hpp"

namespace base {

Result<std::string> read_file(const std::string& path, size_t cap) {
  auto opened = open_regular(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (!opened.ok()) return error(opened.error().text());
  const int fd = opened.value().fd;
  std::string text;
  char buf[8192];
  while (true) {
    // One byte past the cap is enough to know the file is too large.
    const size_t room = cap - text.size();
    // Comparing first keeps room + 1 from wrapping to 0 when cap is SIZE_MAX. With cap 10 the
    // first read asks for 11 bytes, and once 10 have come the next asks for 1.
    const size_t want = room >= sizeof buf ? sizeof buf : room + 1;
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return error(os_error_text(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > cap) {
      ::close(fd);
      return error("larger than " + std::to_string(cap) + " bytes");
    }
  }
  ::close(fd);
  return text;
}

Result<std::string> read_file_under(std::string_view root, std::string_view path, size_t cap) {
  std::string full(root);
  full += path;
  return read_file(full, cap);
}

}  // namespace base
