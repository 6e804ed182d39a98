/*
 * Converts headers, lines and census records to 64-byte containers, and headers back to fields.
 * Each encoder starts from a zeroed array, so bytes it leaves unset are zero on disk. Decoding
 * checks nothing itself, so column_header_valid has to come first on bytes read from a file.
 */
#include "orvane_engine/src/column/column_format.hpp"

#include "base/src/place_digest.hpp"

namespace orvane_engine::column {

namespace {
void stamp_common(uint8_t* c, uint8_t flags) {
  c[0] = flags;
  c[1] = 0;
  store_le32(c + 2, 1);
  c[6] = 1;
  c[7] = 0;
}
}  // namespace

std::array<uint8_t, 64> encode_column_header(const ColumnHeader& h) {
  std::array<uint8_t, 64> c{};
  stamp_common(c.data(), h.flags);
  // Presence has its own bit, so a digest equal to 0 still differs from none.
  if (h.digest) {
    c[21] = kColumnDigested;
    store_le64(c.data() + 24, *h.digest);
  }
  store_le64(c.data() + 8, kColumnMagic);
  store_le32(c.data() + 16, h.key);
  c[20] = h.kind;
  store_le64(c.data() + 32, h.slot_count);
  store_le64(c.data() + 40, h.watermark);
  store_le64(c.data() + 48, h.shard_index);
  store_le64(c.data() + 56, h.word56);
  return c;
}

bool column_header_valid(const uint8_t* c) {
  const uint64_t w56 = load_le64(c + 56);
  // A header still being written passes too; the gate tests bit 0 for completeness. Census records
  // fail on the magic, which ends the gate's walk over regions.
  return (c[0] & 0xF0) == 0xC0 && load_le64(c + 8) == kColumnMagic && (w56 == 0 || w56 == 64);
}

ColumnHeader decode_column_header(const uint8_t* c) {
  return ColumnHeader{.flags = c[0],
                      .key = load_le32(c + 16),
                      .kind = c[20],
                      .slot_count = load_le64(c + 32),
                      .watermark = load_le64(c + 40),
                      .shard_index = load_le64(c + 48),
                      .word56 = load_le64(c + 56),
                      .digest = (c[21] & kColumnDigested) != 0 ? std::optional<uint64_t>(load_le64(c + 24))
                                                              : std::nullopt};
}

uint64_t column_line_digest(uint64_t h, const uint8_t* c) noexcept { return base::place_digest(8 * h, c, 8); }

uint64_t column_lines_digest(uint64_t first_h, const uint8_t* c, uint64_t count) noexcept {
  return base::place_digest(8 * first_h, c, 8 * count);
}

std::array<uint8_t, 64> encode_column_line(const std::array<uint64_t, 7>& words) {
  std::array<uint8_t, 64> c{};
  stamp_common(c.data(), kColumnLineKind);
  // Word 6 lands at byte 56 and fills the container exactly.
  for (size_t k = 0; k < 7; ++k) store_le64(c.data() + 8 + 8 * k, words[k]);
  return c;
}

std::array<uint8_t, 64> encode_census_record(uint32_t key, uint64_t watermark, uint32_t generation, bool sentinel) {
  std::array<uint8_t, 64> c{};
  // Both values set bit 1, census known; bit 2 alone tells them apart.
  c[0] = sentinel ? 0xC6 : 0xC2;
  store_le32(c.data() + 2, generation);
  c[6] = 1;
  store_le64(c.data() + 8, kColumnCensusMagic);
  store_le32(c.data() + 16, key);
  store_le64(c.data() + 40, watermark);
  store_le64(c.data() + 56, 64);
  return c;
}

}  // namespace orvane_engine::column
