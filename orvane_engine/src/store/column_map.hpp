// Read-only mappings of a column store: a scan of a column reads the
// store's pages in place, without copying them out of the page cache, and a
// shard keeps the mapping of its store between scans, so a second scan maps
// nothing anew.
//
// A kept mapping names one file (device, inode, size, change time): a store
// built again is a new file (the build removes the old one and creates it
// anew, never truncating a file in place), so its first reader maps it
// afresh and the old mapping goes with its last user.
//
// Thread-safety: a ColumnMapCache has its own mutex, held only to find or
// replace its entry, never across a page fault.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "io_conveyor/src/ring.hpp"

namespace orvane_engine::store {

struct ColumnMapping {
  const uint8_t* addr = nullptr;
  uint64_t len = 0;  // whole pages of the file at the time it was mapped
  ColumnMapping(const uint8_t* addr, uint64_t len) : addr(addr), len(len) {}
  ~ColumnMapping();
  ColumnMapping(const ColumnMapping&) = delete;
  ColumnMapping& operator=(const ColumnMapping&) = delete;
};
using ColumnMappingRef = std::shared_ptr<const ColumnMapping>;

// The mapping of the file open at `fd`; a file of less than one page maps
// as an empty mapping.
io_conveyor::IoResult<ColumnMappingRef> column_map(int fd);

// The one store mapping a shard keeps.
class ColumnMapCache {
 public:
  // The kept mapping when it maps the file open at `fd`, else a new one
  // that is kept from now on.
  io_conveyor::IoResult<ColumnMappingRef> get(int fd);
  // Lets the kept mapping go (with its last user).
  void forget();

 private:
  std::mutex mu_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t size_ = 0;
  int64_t ctime_ns_ = 0;
  ColumnMappingRef map_;
};

}  // namespace orvane_engine::store
