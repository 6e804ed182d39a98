// An independent writer of shard log bytes for tests: containers laid out
// by hand (kind, subtype, generation, u16, id, payload), pads, the grid
// marker page, and temp log files with those bytes. It shares no code with
// the engine, so a test of the engine's reading compares it with bytes
// written another way.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace orvane_engine::testing {

inline void put_le(std::vector<uint8_t>& b, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// Log bytes built container by container.
class LogBuilder {
 public:
  LogBuilder& container(uint8_t kind, uint8_t subtype, uint32_t generation, uint16_t u16, uint64_t id,
                        uint8_t fill = 0) {
    const size_t at = bytes_.size();
    bytes_.resize(at + 64, 0);
    bytes_[at] = kind;
    bytes_[at + 1] = subtype;
    put_le(bytes_, at + 2, generation, 4);
    put_le(bytes_, at + 6, u16, 2);
    put_le(bytes_, at + 8, id, 8);
    for (size_t i = 16; i < 64; ++i) bytes_[at + i] = fill;
    return *this;
  }
  // A node record (family 1) of `id`.
  LogBuilder& node(uint64_t id, uint32_t generation = 1) { return container(0x10, 0, generation, 0, id, 0xAB); }
  LogBuilder& pad() { return container(0, 0, 0, 1, 0); }
  LogBuilder& zeros(size_t n_containers) {
    bytes_.resize(bytes_.size() + 64 * n_containers, 0);
    return *this;
  }
  // Pads up to the next page boundary.
  LogBuilder& pad_page() {
    while (bytes_.size() % 4096 != 0) pad();
    return *this;
  }
  // The grid store marker page: 0xE0, 12, generation 0, "KORVELGS" as the
  // little-endian u64 whose big-endian bytes spell it, then 63 pads.
  LogBuilder& grid_marker() {
    const size_t at = bytes_.size();
    container(0xE0, 12, 0, 0, 0);
    const char text[] = "KORVELGS";
    for (int i = 0; i < 8; ++i) bytes_[at + 8 + static_cast<size_t>(i)] = static_cast<uint8_t>(text[7 - i]);
    return pad_page();
  }
  LogBuilder& raw(const std::vector<uint8_t>& b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

// A temp path for a log, removed with its beside files at the end.
class TempLog {
 public:
  explicit TempLog(const char* tag = "shard_log") {
    char name[256];
    std::snprintf(name, sizeof name, "/tmp/%s_XXXXXX", tag);
    const int fd = ::mkstemp(name);
    if (fd >= 0) ::close(fd);
    path_ = name;
    ::unlink(path_.c_str());  // the open creates it
  }
  // The log and the files an open derives beside it.
  ~TempLog() {
    for (const char* suffix : {"", ".arith", ".varith", ".parith", ".runs", ".sb", ".col", ".reloc", ".img.reloc", ".imgtmp.reloc", ".puts", ".puts.tmp"}) {
      ::unlink((path_ + suffix).c_str());
    }
  }
  TempLog(const TempLog&) = delete;
  TempLog& operator=(const TempLog&) = delete;

  const std::string& path() const { return path_; }

  void write(const std::vector<uint8_t>& bytes) const {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  // Writes `bytes` at `offset` of the log as it is, behind any engine's back.
  void write_at(uint64_t offset, const std::vector<uint8_t>& bytes) const {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) !=
                      static_cast<ssize_t>(bytes.size())) {
      std::abort();
    }
    ::close(fd);
  }
  std::vector<uint8_t> read() const {
    std::vector<uint8_t> out;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    uint8_t buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
  }
  // Whether an OFD write lock can be taken on the log from a new open of it
  // (the lock held by this test's own descriptor counts too).
  bool lockable() const {
    const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    const bool ok = ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
    ::close(fd);
    return ok;
  }

 private:
  std::string path_;
};

// Standard error of this process redirected to a file while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    char name[] = "/tmp/stderr_capture_XXXXXX";
    fd_ = ::mkstemp(name);
    ::unlink(name);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~StderrCapture() {
    restore();
    if (fd_ >= 0) ::close(fd_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // Everything written so far; stops the capture.
  std::string text() {
    restore();
    std::string out;
    ::lseek(fd_, 0, SEEK_SET);
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_ = -1;
  int saved_ = -1;
};

inline size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace orvane_engine::testing
