// The bytes of the column store "{log}.col": one region per registered
// column, each region a header container, then the column's lines, padded to
// whole pages; after the last region, census records may follow.
//
// A value column holds seven u64 words per 64-byte line, one per image slot in
// slot order, u64::MAX standing for a slot without a record. A bit column
// holds 448 slots per line, one bit each. Every region has the size of a
// value column's region for the same slot count, so the region of column j
// starts at j region sizes whatever the columns' kinds.
//
// This is the one place that knows the file's bytes; the builder and the
// gate both read them from here.
//
// Thread-safety: pure functions of their arguments.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "orvane_engine/src/store/container.hpp"

namespace orvane_engine::column {

inline constexpr uint64_t kColumnMagic = magic_u64("KORVELC2");
inline constexpr uint64_t kColumnCensusMagic = magic_u64("KORVELCA");

// Flags of a region header: written first, then complete; bit 1 says the
// sentinel census is known, bit 2 that a record holds the sentinel itself.
inline constexpr uint8_t kColumnWriting = 0xC0;
inline constexpr uint8_t kColumnComplete = 0xC3;
inline constexpr uint8_t kColumnCompleteSentinel = 0xC7;
inline constexpr uint8_t kColumnLineKind = 0xD0;
// Header byte 21 bit 0: the u64 at 24 is the block's digest. A block
// without one (written before blocks carried it) is built again, never read.
inline constexpr uint8_t kColumnDigested = 0x01;

inline constexpr uint8_t kColumnKindBits = 7;
inline constexpr uint64_t kColumnEmpty = ~uint64_t{0};
inline constexpr uint64_t kValuesPerLine = 7;
inline constexpr uint64_t kBitsPerLine = 448;
// The largest key that names a whole u64 inside a 64-byte container.
inline constexpr uint64_t kColumnKeyMax = 56;

// "{log}.col".
inline std::string column_store_path(const std::string& log_path) { return log_path + ".col"; }

// Lines of a value column over n slots: ceil(n / 7).
inline constexpr uint64_t column_value_lines(uint64_t n) { return n / kValuesPerLine + (n % kValuesPerLine != 0); }
// Lines of a bit column over n slots: ceil(n / 448).
inline constexpr uint64_t column_bit_lines(uint64_t n) { return n / kBitsPerLine + (n % kBitsPerLine != 0); }
// Containers of one region: the smallest multiple of 64 above the value
// lines, so that a region is whole pages with room for its header.
inline constexpr uint64_t column_region_containers(uint64_t n) { return 64 * (column_value_lines(n) / 64 + 1); }
inline constexpr uint64_t column_region_bytes(uint64_t n) { return kContainerBytes * column_region_containers(n); }

struct ColumnHeader {
  uint8_t flags = kColumnWriting;
  uint32_t key = 0;
  uint8_t kind = 0;
  uint64_t slot_count = 0;     // n, the image's slot count
  uint64_t watermark = 0;      // the log end the image covers
  uint64_t shard_index = 0;    // copied from the image; read by nothing
  uint64_t word56 = 64;
  std::optional<uint64_t> digest;  // byte 21 bit 0 and the u64 at 24
};

std::array<uint8_t, 64> encode_column_header(const ColumnHeader& h);
// The rules every region header (and the first one) must pass: family 0xC,
// the magic, and a u64 at 56 of 0 or 64.
bool column_header_valid(const uint8_t* c);
ColumnHeader decode_column_header(const uint8_t* c);

// A census record: 0xC2 (0xC6 when a record holds the sentinel), 0, u32
// generation, u16 1, the census magic, the key, zeros, the block's build
// watermark at 40, 0 at 48, 64 at 56.
std::array<uint8_t, 64> encode_census_record(uint32_t key, uint64_t watermark, uint32_t generation, bool sentinel);

// What one container of a block's body adds to the block's digest: its
// eight words, each mixed with its place (line index h, word k), so that a
// line zeroed, moved, cut off or changed in any bit changes the sum. The
// block's digest is the wrapping sum over every container after its header,
// padding included; sums of disjoint ranges add up.
uint64_t column_line_digest(uint64_t h, const uint8_t* c) noexcept;
uint64_t column_lines_digest(uint64_t first_h, const uint8_t* c, uint64_t count) noexcept;

// A line container: 0xD0, 0, u32 1, u16 1, then the seven words.
std::array<uint8_t, 64> encode_column_line(const std::array<uint64_t, 7>& words);

}  // namespace orvane_engine::column
