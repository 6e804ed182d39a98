/*
 * Turns objects, nodes and edges into their on-disk records and reads headers and manifest slots
 * back. For an object, bodies_layout comes first, since its offsets and total go into the manifest
 * and the total into the header. The fill functions write only non-zero fields, so they rely on a
 * zeroed page.
 */
#include "orvane_engine/src/ingest/wgraph/wgraph_format.hpp"

#include <algorithm>

#include "orvane_engine/src/ingest/edgelist/edge_container.hpp"

namespace orvane_engine::ingest {
namespace {

void put16(uint8_t* p, uint16_t v) noexcept { std::memcpy(p, &v, 2); }
void put32(uint8_t* p, uint32_t v) noexcept { std::memcpy(p, &v, 4); }

// kind/subtype as one u16, u32 generation 1, u16 1: the head of every record.
void record_head(uint8_t* p, uint16_t kind) noexcept {
  put16(p, kind);
  put32(p + 2, 1);
  put16(p + 6, 1);
}

}  // namespace

BodiesLayout bodies_layout(std::span<const TensorPart> parts) noexcept {
  BodiesLayout l;
  l.offsets.reserve(parts.size());
  uint64_t at = 0;
  for (const TensorPart& p : parts) {
    l.offsets.push_back(at);
    // Parts of 5000 and 100 bytes get offsets 0 and 8192, and the total becomes 12288. An empty
    // part does not advance the offset.
    at = (at + p.bytes.size() + kWgPage - 1) / kWgPage * kWgPage;
  }
  l.bytes = std::max(at, kWgPage);
  return l;
}

void header_page_fill(uint8_t* page, uint64_t gid, uint64_t parts, uint64_t bodies_bytes) noexcept {
  record_head(page, 0x0014);
  wg_put64(page + 8, gid);
  wg_put64(page + 16, 1);
  wg_put64(page + 24, parts);
  wg_put64(page + 32, bodies_bytes);
  wg_put64(page + 40, kManifestBytes);
  put32(page + 52, 1);
  std::memcpy(page + 60, "WGTA", 4);
}

void manifest_page_fill(uint8_t* page, uint64_t start, std::span<const TensorPart> parts,
                        const BodiesLayout& layout) noexcept {
  put16(page, 0x0030);
  // The rebuild compares this page number with where it found the object, and so rejects a
  // manifest belonging elsewhere.
  wg_put64(page + 8, start / kWgPage);
  wg_put64(page + 16, parts.size());
  wg_put64(page + 24, layout.bytes);
  // The page has room for 63 slots after its 64-byte head; the caller must keep to that, as
  // nothing here checks it.
  for (size_t j = 0; j < parts.size(); ++j) {
    uint8_t* slot = page + 64 * (j + 1);
    put16(slot, 0x0130);
    wg_put64(slot + 8, layout.offsets[j]);
    wg_put64(slot + 16, parts[j].bytes.size());
    put32(slot + 24, parts[j].dtype);
    const size_t dims = std::min(parts[j].shape.size(), kMaxDimsRecorded);
    slot[28] = static_cast<uint8_t>(dims);
    for (size_t d = 0; d < dims; ++d) wg_put64(slot + 32 + 8 * d, parts[j].shape[d]);
  }
}

std::array<uint8_t, 64> node_record(uint64_t gid, uint64_t tag) noexcept {
  std::array<uint8_t, 64> r{};
  record_head(r.data(), 0x0010);
  wg_put64(r.data() + 8, gid);
  wg_put64(r.data() + 16, tag);
  return r;
}

std::array<uint8_t, 64> edge_record(uint64_t src, uint64_t dst, uint64_t rel) noexcept {
  return make_edge_container(src, dst, rel);
}

// Node records are family 1 too, with their tag at byte 16, so the test has meaning only for run
// file pages.
bool is_object_header(const uint8_t* page) noexcept { return (page[0] >> 4) == 1 && wg_le64(page + 16) == 1; }

SubTensorEntry manifest_slot(const uint8_t* manifest, size_t j) noexcept {
  const uint8_t* slot = manifest + 64 * (j + 1);
  SubTensorEntry e;
  e.offset = wg_le64(slot + 8);
  e.length = wg_le64(slot + 16);
  std::memcpy(&e.dtype, slot + 24, 4);
  // The count comes from disk; capping it at 4 keeps the reads inside the slot, since 32 + 8 * 4 =
  // 64.
  const size_t dims = std::min<size_t>(slot[28], kMaxDimsRecorded);
  for (size_t d = 0; d < dims; ++d) e.shape.push_back(wg_le64(slot + 32 + 8 * d));
  return e;
}

}  // namespace orvane_engine::ingest
