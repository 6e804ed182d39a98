// The disk of a 64-byte container row, and the splits built on it.
//
// A graph spread over disks keeps every row where its key lives: the key is
// the row's id, an edge row's source, a vector piece's vector, a k-NN row's
// owner, or the u64 at a caller-chosen offset. The disk of key k over
// n_shards shards on n_disks disks is (k mod n_shards) mod n_disks, the same
// arithmetic the walks use to route an id to its disk, so a row lands on the
// disk where the walk looks for its key.
//
// Used by the partition by disk (partition_by_disk.hpp) and by the ingest,
// whose striped edge-list split calls `striped_row_split` once per block.
//
// Thread-safety: pure functions of their arguments; the batch is only read.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "orvane_engine/src/store/container.hpp"

namespace orvane_engine::walks {

// The key of row `i` of `rows` (a batch of `length` bytes, 64 per row):
//   kind 0x44                      its id (bytes 8-15);
//   kind 0x48 with u16 o at 6-7    the id of row i - o when that row is in the
//                                  batch, has kind 0x48 and a 0 at its 6-7
//                                  (the first row of its group); else its id;
//   any other kind, id_off != 0    the u64 at [id_off, id_off + 8);
//   family 2 (0x20..0x2F)          the edge's source (bytes 16-23);
//   family 4 with kind bit 1 set   id >> 4 (the 16 pieces of a vector);
//   family 1 "KNN_AJD1" at 16      id >> 4;  "KNN_ENT1" at 16: bytes 32-39;
//   any other row                  its id.
// REQUIRES: 64 * (i + 1) <= length; id_off <= 56. A row past the batch
// panics (an invariant of the callers).
uint64_t row_key(const uint8_t* rows, uint64_t length, uint64_t i, uint64_t id_off);

// The disk of row i: (row_key mod n_shards) mod n_disks, in [0, n_disks).
// REQUIRES: n_shards >= 1 and n_disks >= 1 (the callers refuse 0 first; a 0
// here panics), and row_key's requirements.
uint64_t row_partition(const uint8_t* rows, uint64_t length, uint64_t i, uint64_t n_shards, uint64_t n_disks,
                       uint64_t id_off);

// row_key and row_partition without the checks, for callers that walk the
// rows of a batch they checked (rows inside it, id_off <= 56, n >= 1).
inline uint64_t row_key_unchecked(const uint8_t* rows, uint64_t i, uint64_t id_off) {
  auto u64 = [](const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  const uint8_t* row = rows + i * 64;
  const uint8_t kind = row[0];
  const uint64_t id = u64(row + 8);
  if (kind == 0x44) return id;
  if (kind == 0x48) {
    const uint64_t o = static_cast<uint64_t>(row[6] | row[7] << 8);
    if (i >= o) {
      const uint8_t* first = rows + (i - o) * 64;
      if (first[0] == 0x48 && first[6] == 0 && first[7] == 0) return u64(first + 8);
    }
    return id;
  }
  if (id_off != 0) return u64(row + id_off);
  switch (kind >> 4) {
    case 0x2:
      return u64(row + 16);
    case 0x4:
      return (kind & 0x02) != 0 ? id >> 4 : id;
    case 0x1: {
      const uint64_t tag = u64(row + 16);
      if (tag == kMagicKnnAdj) return id >> 4;
      if (tag == kMagicKnnEntry) return u64(row + 32);
      return id;
    }
    default:
      return id;
  }
}

inline uint64_t row_disk(const uint8_t* rows, uint64_t i, uint64_t n_shards, uint64_t n_disks, uint64_t id_off) {
  return (row_key_unchecked(rows, i, id_off) % n_shards) % n_disks;
}

// The striped split of one block of edge rows over n shards: one buffer per
// shard, each holding in block order the whole rows whose disk is that shard
// (n_shards = n_disks = n, id_off 0: an edge row goes to source mod n). A
// trailing part of fewer than 64 bytes is not split. REQUIRES: n >= 1.
std::vector<std::vector<uint8_t>> striped_row_split(const uint8_t* block, uint64_t length, uint64_t n);

}  // namespace orvane_engine::walks
