/*
 * Puts checks in front of the header's unchecked key arithmetic, so a zero divisor, a row past the
 * batch or a bad offset panics before any row byte is read. The split takes this checked path for
 * each row.
 */
#include "orvane_engine/src/walks/row_partition.hpp"

#include <cstring>
#include <string>

#include "base/src/panic.hpp"
#include "orvane_engine/src/store/container.hpp"

namespace orvane_engine::walks {

uint64_t row_key(const uint8_t* rows, uint64_t length, uint64_t i, uint64_t id_off) {
  // Dividing the length avoids overflow in i * 64 and leaves out a partial last row: 100 bytes
  // hold only row 0.
  if (i >= length / kContainerBytes) {
    base::panic("row_partition: row " + std::to_string(i) + " past a batch of " + std::to_string(length) + " bytes");
  }
  if (id_off > kContainerBytes - 8) base::panic("row_partition: id_off " + std::to_string(id_off) + " past the container");
  return row_key_unchecked(rows, i, id_off);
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
  // An even share plus one row; skewed keys just make a buffer grow.
  for (auto& b : out) b.reserve(length / n + kContainerBytes);
  const uint64_t rows = length / kContainerBytes;
  for (uint64_t i = 0; i < rows; ++i) {
    // With n as both divisors the second modulo changes nothing: key 10 over 4 gives 2, then 2.
    std::vector<uint8_t>& b = out[row_partition(block, length, i, n, n, 0)];
    const uint8_t* row = block + i * kContainerBytes;
    b.insert(b.end(), row, row + kContainerBytes);
  }
  return out;
}

}  // namespace orvane_engine::walks
