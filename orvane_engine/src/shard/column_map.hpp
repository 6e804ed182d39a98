// Read-only mappings of column stores, kept between calls: a scan of a column
// reads the store's pages in place, without copying them out of the page
// cache, and a second scan of the same store maps nothing anew.
//
// A mapping is keyed by the store's path and names one file (device, inode,
// size, change time): a store built again is a new file (the build removes
// the old one and creates it anew, never truncating a file in place), so its
// first reader maps it afresh and the old mapping goes with its last user.
//
// Thread-safety: any thread; the cache has its own mutex, held only to find
// or replace an entry, never across a page fault.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "io_conveyor/src/ring.hpp"

namespace orvane_engine::shard {

struct ColumnMapping {
  const uint8_t* addr = nullptr;
  uint64_t len = 0;  // whole pages of the file at the time it was mapped
  ColumnMapping(const uint8_t* addr, uint64_t len) : addr(addr), len(len) {}
  ~ColumnMapping();
  ColumnMapping(const ColumnMapping&) = delete;
  ColumnMapping& operator=(const ColumnMapping&) = delete;
};
using ColumnMappingRef = std::shared_ptr<const ColumnMapping>;

// The mapping of the store open at `fd` (opened from `path`): the cached one
// when it maps this very file, else a new one that replaces it. A file of
// less than one page maps as an empty mapping.
io_conveyor::IoResult<ColumnMappingRef> column_map(const std::string& path, int fd);

}  // namespace orvane_engine::shard
