// The storage traffic of this process, for benchmarks that print the device
// bytes they moved beside their figures.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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

// The counters of the block device that holds `path` (/sys/dev/block/M:m/stat,
// the whole disk's when the file sits on a partition of it): reads done,
// 512-byte sectors read, and milliseconds of requests in the queue summed
// over requests (its growth over the wall time is the mean depth). The
// device is shared, so others' traffic is mixed in. Zeros where unknown.
struct DeviceStat {
  uint64_t reads = 0;
  uint64_t sectors_read = 0;
  uint64_t queue_ms = 0;
};
inline DeviceStat device_stat(const char* path) {
  DeviceStat d;
  struct stat st {};
  if (::stat(path, &st) != 0) return d;
  char sys[96];
  std::snprintf(sys, sizeof sys, "/sys/dev/block/%u:%u/stat", major(st.st_dev), minor(st.st_dev));
  const int fd = ::open(sys, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return d;
  char text[512] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return d;
  uint64_t f[11] = {};
  char* at = text;
  for (uint64_t& v : f) v = std::strtoull(at, &at, 10);
  d.reads = f[0];
  d.sectors_read = f[2];
  d.queue_ms = f[10];
  return d;
}

// "R reads of K KiB on average, mean depth D" between two samples `secs` apart.
inline std::string device_stat_text(const DeviceStat& a, const DeviceStat& b, double secs) {
  const uint64_t reads = b.reads - a.reads;
  char text[128];
  std::snprintf(text, sizeof text, "%llu device reads of %.0f KiB on average, mean depth %.1f",
                static_cast<unsigned long long>(reads),
                reads == 0 ? 0.0 : static_cast<double>(b.sectors_read - a.sectors_read) * 512 / 1024 / reads,
                secs <= 0 ? 0.0 : static_cast<double>(b.queue_ms - a.queue_ms) / 1e3 / secs);
  return text;
}

// Device bytes (read and written) per appended byte that a store keeping an
// image slot beside each logged container must move: the log's own write
// and the slot's copy, with a little over for page 0, commit records and the
// superblock; no read.
inline constexpr double kAppendDeviceBytesBound = 2.05;

}  // namespace bench
