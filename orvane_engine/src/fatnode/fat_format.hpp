// The fat image as its readers see it: the header, the node records and the
// overflow blocks, decoded field by field. The image is written by the fat
// build; a reader checks only what it must to read safely (the nibbles, the
// magic, the block alignment) and relies on the writer for the rest (records
// for every rank below the node count, a sorted rank table).
//
// Layout, all little-endian:
//   header      64 bytes at 0: byte 0 high nibble 0x6, bit 0 complete, bit 2
//               a rank table follows; byte 1 bit 0 a rel region exists;
//               magic KORVELF7 at 8; node count N at 16; the overflow
//               region's offset at 24; 0 or 64 at 56
//   rank table  N u64 ids from 64, ascending (only with bit 2)
//   node table  64 bytes per rank from B (64, or 64 + 8N rounded up to a page)
//   rel region  u64 per edge from the first page boundary after the node table
//   overflow    64-byte blocks of 10 destinations, one run per heavy node
//
// Thread-safety: pure functions of their arguments.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "orvane_engine/src/store/container.hpp"

namespace orvane_engine::fatnode {

using orvane_engine::load_le32;
using orvane_engine::load_le64;
using orvane_engine::store_le32;
using orvane_engine::store_le64;

inline constexpr uint64_t kPage = 4096;
inline constexpr uint64_t kSlot = 64;

// The u64 whose big-endian bytes spell the text: the file holds it reversed.
constexpr uint64_t magic_of(const char (&text)[9]) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(text[i]);
  return v;
}
inline constexpr uint64_t kFatMagic = magic_of("KORVELF7");

inline constexpr uint8_t kHeaderComplete = 0x01;
inline constexpr uint8_t kHeaderRankTable = 0x04;
inline constexpr uint8_t kHeaderHasRels = 0x01;  // byte 1

inline constexpr uint8_t kNodeNoLiveEdges = 0x01;
inline constexpr uint8_t kNodeOverflow = 0x02;
inline constexpr uint32_t kInlineMax = 9;
inline constexpr uint32_t kBlockEntries = 10;

inline constexpr uint64_t page_floor(uint64_t x) { return x & ~(kPage - 1); }
inline constexpr uint64_t page_ceil_sat(uint64_t x) {
  return x > UINT64_MAX - (kPage - 1) ? page_floor(UINT64_MAX) : page_floor(x + kPage - 1);
}
inline constexpr uint64_t blocks_of(uint64_t degree) { return degree / kBlockEntries + (degree % kBlockEntries != 0); }

// The header facts the open keeps.
struct FatHeader {
  uint8_t flags = 0;        // byte 0
  uint8_t flags2 = 0;       // byte 1
  uint64_t node_count = 0;  // u64 at 16
  uint64_t overflow_at = 0; // u64 at 24
  uint64_t trailer56 = 0;   // u64 at 56

  bool is_image() const { return (flags >> 4) == 0x6 && (trailer56 == 0 || trailer56 == 64); }
  bool complete() const { return (flags & kHeaderComplete) != 0; }
  bool rank_table() const { return (flags & kHeaderRankTable) != 0; }
  bool has_rels() const { return (flags2 & kHeaderHasRels) != 0; }
};

// The header's fields; `magic_ok` tells whether the magic matched.
inline FatHeader fat_header_decode(const uint8_t* h, bool& magic_ok) {
  FatHeader f;
  f.flags = h[0];
  f.flags2 = h[1];
  f.node_count = load_le64(h + 16);
  f.overflow_at = load_le64(h + 24);
  f.trailer56 = load_le64(h + 56);
  magic_ok = load_le64(h + 8) == kFatMagic;
  return f;
}

// The byte offset of rank 0's record: 64 without a rank table, else the
// first page boundary at or after the table (4096 when 8N would overflow).
inline constexpr uint64_t node_table_base(bool rank_table, uint64_t n) {
  if (!rank_table) return 64;
  if (n >= (uint64_t{1} << 61)) return kPage;
  const uint64_t end = 64 + 8 * n;
  return (end + kPage - 1) / kPage * kPage;
}

// The first page boundary at or after the node table: where the rel region
// starts (saturating for node counts no file can hold).
inline constexpr uint64_t rel_region_base(uint64_t base, uint64_t n) {
  if (n > (UINT64_MAX - base) / kSlot) return page_floor(UINT64_MAX);
  return page_ceil_sat(base + kSlot * n);
}

// Whether N records from `base` lie inside a file of `size` bytes.
inline constexpr bool node_table_fits(uint64_t base, uint64_t n, uint64_t size) {
  return size >= base && n <= (size - base) / kSlot;
}

// A node record decoded.
struct FatNode {
  bool skip = false;      // flags bit 0: no live out-edges
  bool overflow = false;  // flags bit 1
  uint8_t rank_low = 0;   // low byte of the u32 at 8
  uint32_t degree = 0;    // 0 when skip
  uint32_t inline_count = 0;  // min(byte 6, 9)
  uint64_t extent = 0;    // u64 at 16
  uint64_t rel_ordinal = 0;   // 40 bits
  const uint8_t* record = nullptr;

  uint32_t inline_dest(uint32_t i) const { return load_le32(record + 24 + 4 * i); }
};

inline bool node_nibble_ok(const uint8_t* r) { return (r[0] >> 4) == 0x7; }

inline FatNode fat_node_decode(const uint8_t* r) {
  FatNode n;
  n.record = r;
  n.skip = (r[1] & kNodeNoLiveEdges) != 0;
  n.overflow = (r[1] & kNodeOverflow) != 0;
  n.rank_low = r[8];
  n.degree = n.skip ? 0 : load_le32(r + 12);
  n.inline_count = r[6] < kInlineMax ? r[6] : kInlineMax;
  n.extent = load_le64(r + 16);
  n.rel_ordinal = (static_cast<uint64_t>(r[7]) << 32) | load_le32(r + 60);
  return n;
}

inline bool block_nibble_ok(const uint8_t* b) { return (b[0] >> 4) == 0x8; }
inline uint32_t block_entries(const uint8_t* b) {
  const uint32_t e = static_cast<uint32_t>(b[6]) | static_cast<uint32_t>(b[7]) << 8;
  return e < kBlockEntries ? e : kBlockEntries;
}
inline uint32_t block_dest(const uint8_t* b, uint32_t i) { return load_le32(b + 20 + 4 * i); }

// The pages of an overflow extent of `degree` entries at `offset`: every page
// from the one holding the first block through the one holding the last
// byte. Nothing for degree 0.
template <class F>
void for_each_extent_page(uint64_t offset, uint64_t degree, F&& f) {
  if (degree == 0) return;
  const uint64_t blocks = blocks_of(degree);
  const uint64_t last = blocks > (UINT64_MAX - offset) / kSlot ? UINT64_MAX : offset + kSlot * blocks - 1;
  for (uint64_t p = page_floor(offset);; p += kPage) {
    f(p);
    if (p >= page_floor(last)) break;
  }
}

}  // namespace orvane_engine::fatnode
