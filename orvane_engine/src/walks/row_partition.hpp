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
#include <vector>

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

// The striped split of one block of edge rows over n shards: one buffer per
// shard, each holding in block order the whole rows whose disk is that shard
// (n_shards = n_disks = n, id_off 0: an edge row goes to source mod n). A
// trailing part of fewer than 64 bytes is not split. REQUIRES: n >= 1.
std::vector<std::vector<uint8_t>> striped_row_split(const uint8_t* block, uint64_t length, uint64_t n);

}  // namespace orvane_engine::walks
