// IndexMap: one anonymous shared 8 KiB mapping stamped as an index map, the
// memory under the dense slot table and under the dead-id bitmap of an
// engine. Page 0 is the header (magic KORVELIX, version 2, depth 0, the rest
// zero); the data starts at byte 4096 and is zero when made.
//
// The owner unmaps the mapping when it goes. The maps never grow.
//
// Thread-safety: the owner is moved, never shared; what the bytes mean and
// who may write them is the business of the table built over them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "orvane_engine/src/io/ring.hpp"

namespace orvane_engine::shard {

inline constexpr size_t kIndexMapBytes = 8192;
inline constexpr size_t kIndexMapDataOffset = 4096;
// "KORVELIX" read as a big-endian u64; stored little-endian at offset 0.
inline constexpr uint64_t kIndexMapMagic = 0x4B4F5256454C4958ull;
inline constexpr uint32_t kIndexMapVersion = 2;

class IndexMap {
 public:
  IndexMap() = default;
  IndexMap(IndexMap&& o) noexcept : addr_(std::exchange(o.addr_, nullptr)) {}
  IndexMap& operator=(IndexMap&& o) noexcept {
    if (this != &o) {
      reset();
      addr_ = std::exchange(o.addr_, nullptr);
    }
    return *this;
  }
  IndexMap(const IndexMap&) = delete;
  IndexMap& operator=(const IndexMap&) = delete;
  ~IndexMap() { reset(); }

  uint8_t* addr() const noexcept { return addr_; }
  size_t len() const noexcept { return addr_ != nullptr ? kIndexMapBytes : 0; }
  explicit operator bool() const noexcept { return addr_ != nullptr; }

 private:
  friend io::IoResult<IndexMap> index_map_make();
  void reset() noexcept;
  uint8_t* addr_ = nullptr;
};

// A new stamped map, or the OS error of the refused mapping.
io::IoResult<IndexMap> index_map_make();

}  // namespace orvane_engine::shard
