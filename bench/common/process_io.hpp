// The storage traffic of this process, for benchmarks that print the device
// bytes they moved beside their figures.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace bench {

// Bytes this process has had read from and written to storage so far
// (/proc/self/io: every thread's, ended ones included; direct I/O counts, and
// a buffered write counts when it dirties the page cache, before writeback).
// The machine's device is shared, so its own counters would mix in others'
// traffic. Zeros where the file cannot be read.
inline std::pair<uint64_t, uint64_t> process_io_bytes() {
  const int fd = ::open("/proc/self/io", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {0, 0};
  char text[1024] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return {0, 0};
  const auto field = [&](const char* key) -> uint64_t {
    const char* at = std::strstr(text, key);
    return at == nullptr ? 0 : std::strtoull(at + std::strlen(key), nullptr, 10);
  };
  return {field("\nread_bytes: "), field("\nwrite_bytes: ")};
}

// Device bytes (read and written) per appended byte that a store keeping an
// image slot beside each logged container must move: the log's own write
// and the slot's copy, with a little over for page 0, commit records and the
// superblock; no read.
inline constexpr double kAppendDeviceBytesBound = 2.05;

}  // namespace bench
