/*
 * Maps the whole pages of an open file read-only and hands them out as shared references; the last
 * reference to go unmaps them. The cache stats the descriptor on every lookup, returns the kept
 * mapping while the file's identity matches, and otherwise maps outside its lock and then swaps
 * the new mapping in.
 */
#include "orvane_engine/src/store/column_map.hpp"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>

namespace orvane_engine::store {

namespace {

constexpr uint64_t kPage = 4096;

int64_t ctime_ns(const struct stat& st) { return int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec; }

io_conveyor::IoResult<ColumnMappingRef> map_of(int fd, const struct stat& st) {
  const uint64_t len = static_cast<uint64_t>(st.st_size) / kPage * kPage;
  // mmap rejects a zero length, so a file under one page gets an empty mapping, which the
  // destructor must not unmap.
  if (len == 0) return std::make_shared<const ColumnMapping>(nullptr, 0);
  void* p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return io_conveyor::IoError::os(errno);
  return std::make_shared<const ColumnMapping>(static_cast<const uint8_t*>(p), len);
}

}  // namespace

ColumnMapping::~ColumnMapping() {
  if (len != 0) ::munmap(const_cast<uint8_t*>(addr), len);
}

io_conveyor::IoResult<ColumnMappingRef> column_map(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return io_conveyor::IoError::os(errno);
  return map_of(fd, st);
}

io_conveyor::IoResult<ColumnMappingRef> ColumnMapCache::get(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return io_conveyor::IoError::os(errno);
  {
    std::lock_guard g(mu_);
    if (map_ && dev_ == st.st_dev && ino_ == st.st_ino && size_ == st.st_size && ctime_ns_ == ctime_ns(st)) {
      return map_;
    }
  }
  auto fresh = map_of(fd, st);
  if (!fresh.ok()) return fresh;
  // Declared outside the locked scope so that, if this was the last reference, munmap runs after
  // the mutex is released.
  ColumnMappingRef old;
  {
    std::lock_guard g(mu_);
    old = std::move(map_);
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    size_ = st.st_size;
    ctime_ns_ = ctime_ns(st);
    map_ = fresh.value();
  }
  return fresh;
}

void ColumnMapCache::forget() {
  // Declared before the guard, so it is destroyed after the guard unlocks.
  ColumnMappingRef old;
  std::lock_guard g(mu_);
  old = std::move(map_);
}

}  // namespace orvane_engine::store
