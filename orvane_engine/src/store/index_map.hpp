// The 8 KiB anonymous index maps a shard engine makes at open: one holds the
// dense slot table, the other the DeadPlane's bitmap. Each starts with a
// 4096-byte header page (u64 magic KORVELIX, u32 version 2, u32 depth 0,
// zeros; a checkpoint stamps u64 words of its own at 16, 24 and 32) and its
// data start at byte 4096. The maps have no file behind them.
//
// Thread-safety: the mapping itself never moves; what is stored in it is
// guarded by its owner.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io_conveyor/src/ring.hpp"

namespace orvane_engine::store {

class IndexMap {
 public:
  static constexpr size_t kBytes = 8192;
  static constexpr size_t kHeaderBytes = 4096;
  static constexpr uint32_t kVersion = 2;

  // A zeroed shared anonymous mapping with its header stamped, or the OS
  // error of the refused mapping.
  static io_conveyor::IoResult<IndexMap> make();

  IndexMap() = default;
  IndexMap(IndexMap&& other) noexcept;
  IndexMap& operator=(IndexMap&& other) noexcept;
  ~IndexMap();

  bool mapped() const { return base_ != nullptr; }
  uint8_t* header() const { return base_; }
  uint8_t* data() const { return base_ + kHeaderBytes; }
  static constexpr size_t data_bytes() { return kBytes - kHeaderBytes; }
  // The u64 header word at byte `at` (8-aligned, below 4096).
  uint64_t header_word(size_t at) const;
  void set_header_word(size_t at, uint64_t value);

 private:
  explicit IndexMap(uint8_t* base) : base_(base) {}
  uint8_t* base_ = nullptr;
};

}  // namespace orvane_engine::store
