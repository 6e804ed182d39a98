// The page layouts of the weight-graph store's two files.
//
// Run file, per object (little-endian):
// - header page (4096 B): a 64-byte record: kind 0x14, subtype 0, u32
//   generation 1, u16 1, u64 gid, u64 1 (the object-header mark), u64 parts,
//   u64 bodies bytes, u64 manifest bytes 4096, zero, u32 1, zero, "WGTA";
// - manifest page (4096 B): u16 0x0030, u64 page number of the object, u64
//   parts, u64 bodies bytes; then slot j at 64 * (j + 1): u16 0x0130, u64
//   body offset, u64 body length, u32 dtype, u8 dimensions recorded (at most
//   4), the first four dimensions as u64;
// - the bodies, each at a page boundary of the bodies region.
// Graph file: one record per page: a node (u16 0x0010, u32 1, u16 1, u64
// gid, u64 tag) or an edge container (u16 0x0020, u32 1, u16 1, u64 edge id,
// u64 src, u64 dst, u64 rel).
//
// Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "orvane_engine/src/ingest/wgraph/wgraph_store.hpp"

namespace orvane_engine::ingest {

inline constexpr uint64_t kManifestBytes = 4096;
inline constexpr size_t kMaxDimsRecorded = 4;

inline uint64_t wg_le64(const uint8_t* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void wg_put64(uint8_t* p, uint64_t v) noexcept { std::memcpy(p, &v, 8); }

// Body offsets (each part's start rounded up to a page) and the bodies
// bytes (at least one page).
struct BodiesLayout {
  std::vector<uint64_t> offsets;
  uint64_t bytes = 0;
};
BodiesLayout bodies_layout(std::span<const TensorPart> parts) noexcept;

// Fills a zeroed page with the header of an object.
void header_page_fill(uint8_t* page, uint64_t gid, uint64_t parts, uint64_t bodies_bytes) noexcept;
// Fills a zeroed page with the manifest of an object starting at `start`.
void manifest_page_fill(uint8_t* page, uint64_t start, std::span<const TensorPart> parts,
                        const BodiesLayout& layout) noexcept;

std::array<uint8_t, 64> node_record(uint64_t gid, uint64_t tag) noexcept;
std::array<uint8_t, 64> edge_record(uint64_t src, uint64_t dst, uint64_t rel) noexcept;

// Whether a page starts with an object header (family 1 kind, the mark 1).
bool is_object_header(const uint8_t* page) noexcept;

// The manifest slot j of a manifest page.
SubTensorEntry manifest_slot(const uint8_t* manifest, size_t j) noexcept;

}  // namespace orvane_engine::ingest
