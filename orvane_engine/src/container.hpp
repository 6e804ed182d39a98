// The 64-byte container of the shard log, as far as the engine runtime reads
// it: the layout of an owned object derived from its head container, checked
// before any read of the object is planned.
//
// Thread-safety: pure functions of their arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace orvane_engine {

inline constexpr size_t kContainerBytes = 64;

// Head fields read here (little-endian offsets within the head container).
inline constexpr size_t kHeadLayoutByte = 1;      // u8: 2 selects layout 2, else layout 1
inline constexpr size_t kHeadSize = 24;           // u64 object size in bytes
inline constexpr size_t kHeadExtraCount = 32;     // u32, layout 2: a further container count
inline constexpr size_t kHeadPayloadCount = 40;   // u64, layout 2: payload containers
inline constexpr size_t kHeadBlockCount = 60;     // u32 block count (two u16 halves, low first)

// Largest block count a head may name.
inline constexpr uint32_t kMaxObjectBlocks = 315;

struct ObjectHeadLayout {
  uint64_t size;                 // the object size
  uint64_t manifest_containers;  // ceil(block_count / 5)
  uint64_t payload_containers;   // layout 1: ceil(size / 44); layout 2: the u64 at 40
  uint64_t page_count;           // pages the object spans
  uint32_t extra_containers;     // layout 2: the u32 at 32; layout 1: 0
  uint32_t block_count;          // the block count at 60
  uint8_t layout;                // 1 or 2
  bool single_page;              // the whole object fits in one page
};

// The layout an owned object's head describes, or nullopt when its figures
// cannot describe a real object. A head shorter than 64 bytes is a
// programming error and panics; bytes past 64 are not read.
std::optional<ObjectHeadLayout> object_head_layout(std::span<const uint8_t> head);

}  // namespace orvane_engine
