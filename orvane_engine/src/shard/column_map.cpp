/*
 * Answers an open column store with a read-only mapping, from a process-wide cache while the
 * file's identity still matches, else from a fresh mmap. The descriptor is stat'ed first, the
 * cache is searched under its mutex, the file is mapped with the mutex free, and a second locked
 * step stores the result.
 */
#include "orvane_engine/src/shard/column_map.hpp"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>

namespace orvane_engine::shard {

namespace {

constexpr uint64_t kPage = 4096;
// Shards of one process register a handful of stores each.
constexpr size_t kCacheEntries = 256;

struct Entry {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t ctime_ns = 0;
  ColumnMappingRef map;
};

struct Cache {
  std::mutex mu;
  std::unordered_map<std::string, Entry> entries;
};
Cache& cache() {
  static Cache* c = new Cache;  // never destroyed: readers may run at exit
  return *c;
}

int64_t ctime_ns(const struct stat& st) { return int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec; }

}  // namespace

ColumnMapping::~ColumnMapping() {
  if (len != 0) ::munmap(const_cast<uint8_t*>(addr), len);
}

io_conveyor::IoResult<ColumnMappingRef> column_map(const std::string& path, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return io_conveyor::IoError::os(errno);
  Cache& c = cache();
  {
    // The lock ends with this block, so two threads that both miss may each map the file: the
    // later one keeps the cache entry, and both mappings stay valid for their holders.
    std::lock_guard g(c.mu);
    const auto it = c.entries.find(path);
    if (it != c.entries.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino &&
        it->second.size == st.st_size && it->second.ctime_ns == ctime_ns(st)) {
      return it->second.map;
    }
  }
  // A file of 10,000 bytes maps 8,192 of them; one of 4,095 maps none, and mmap refuses a zero
  // length.
  const uint64_t len = static_cast<uint64_t>(st.st_size) / kPage * kPage;
  ColumnMappingRef map;
  if (len == 0) {
    map = std::make_shared<const ColumnMapping>(nullptr, 0);
  } else {
    void* p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return io_conveyor::IoError::os(errno);
    map = std::make_shared<const ColumnMapping>(static_cast<const uint8_t*>(p), len);
  }
  std::lock_guard g(c.mu);
  // Replacing a known path evicts nothing; a new path at the limit drops an arbitrary entry.
  if (c.entries.size() >= kCacheEntries && c.entries.find(path) == c.entries.end()) c.entries.erase(c.entries.begin());
  c.entries[path] = Entry{st.st_dev, st.st_ino, st.st_size, ctime_ns(st), map};
  return map;
}

}  // namespace orvane_engine::shard
