#include "orvane_engine/src/walks/row_partition.hpp"

#include <cstring>
#include <string>

#include "base/src/panic.hpp"
#include "orvane_engine/src/store/container.hpp"

namespace orvane_engine::walks {
namespace {

inline uint64_t u64_at(const uint8_t* row, uint64_t at) {
  uint64_t v;
  std::memcpy(&v, row + at, 8);
  return v;
}

}  // namespace

uint64_t row_key(const uint8_t* rows, uint64_t length, uint64_t i, uint64_t id_off) {
  if (i >= length / kContainerBytes) {
    base::panic("row_partition: row " + std::to_string(i) + " past a batch of " + std::to_string(length) + " bytes");
  }
  const uint8_t* row = rows + i * kContainerBytes;
  const uint8_t kind = row[0];
  const uint64_t id = u64_at(row, 8);
  if (kind == 0x44) return id;
  if (kind == 0x48) {
    // A cell line follows the first line of its group, so a whole group
    // lands on one disk when the batch holds its first line.
    const uint64_t o = container_u16(row);
    if (i >= o) {
      const uint8_t* first = rows + (i - o) * kContainerBytes;
      if (first[0] == 0x48 && container_u16(first) == 0) return u64_at(first, 8);
    }
    return id;
  }
  if (id_off != 0) return container_read_u64(row, kContainerBytes, id_off);
  const uint8_t family = kind >> 4;
  if (family == 0x2) return u64_at(row, 16);
  if (family == 0x4 && (kind & 0x02) != 0) return id >> 4;
  if (family == 0x1) {
    const uint64_t tag = u64_at(row, 16);
    if (tag == kMagicKnnAdj) return id >> 4;
    if (tag == kMagicKnnEntry) return u64_at(row, 32);
  }
  return id;
}

uint64_t row_partition(const uint8_t* rows, uint64_t length, uint64_t i, uint64_t n_shards, uint64_t n_disks,
                       uint64_t id_off) {
  if (n_shards == 0 || n_disks == 0) {
    base::panic("row_partition: n_shards (" + std::to_string(n_shards) + ") and n_disks (" +
                std::to_string(n_disks) + ") must be >= 1");
  }
  return (row_key(rows, length, i, id_off) % n_shards) % n_disks;
}

std::vector<std::vector<uint8_t>> striped_row_split(const uint8_t* block, uint64_t length, uint64_t n) {
  if (n == 0) base::panic("striped_row_split: no shards");
  std::vector<std::vector<uint8_t>> out(n);
  for (auto& b : out) b.reserve(length / n + kContainerBytes);
  const uint64_t rows = length / kContainerBytes;
  for (uint64_t i = 0; i < rows; ++i) {
    std::vector<uint8_t>& b = out[row_partition(block, length, i, n, n, 0)];
    const uint8_t* row = block + i * kContainerBytes;
    b.insert(b.end(), row, row + kContainerBytes);
  }
  return out;
}

}  // namespace orvane_engine::walks
