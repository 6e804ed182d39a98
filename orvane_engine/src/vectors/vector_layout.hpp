// The vector room: stored float vectors and codes and the searches over them:
// the layouts and their checks, exact L2 top-k over shards, named ids and the
// wide vectors of grid stores, Hamming top-k and code reads, the embedding
// table and text codes, the recall meters, the greedy walk over a fat-node
// graph and the k-NN link index. Any two computations of one distance give the
// same bits (one fused multiply-add per component, in component order; the
// room is built without contraction). Callers: dravik's vector and grid NIFs
// and benchmarks.
//
// The stored forms of float vectors and vector codes in a shard log, and the
// checks that judge a stored vector whole.
//
// Layout 1 cuts a vector of d <= 176 components into ceil(d / 11) pieces at
// ids 16·v + j, 11 components each but the last. Layout 2 stores one vector
// as a run: cell lines (kind 0x48) of seven 8-byte cells, the label first and
// the components in pairs, then a RUN header (kind 0x44) that names the
// vector and, through its locator, the log offset of its first line. A
// vector code is a kind-0x40 container holding up to 44 code bytes.
//
// Thread-safety: pure functions over bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

namespace orvane_engine::vectors {

inline constexpr uint8_t kKindCode = 0x40;
inline constexpr uint8_t kKindRunHeader = 0x44;
inline constexpr uint8_t kKindCellLine = 0x48;
inline constexpr uint8_t kDtypeF32 = 1;
inline constexpr uint64_t kPieceFloats = 11;
inline constexpr uint64_t kMaxPieces = 16;
inline constexpr uint64_t kPieceMaxDims = kPieceFloats * kMaxPieces;  // 176
inline constexpr uint64_t kPieceIdLimit = uint64_t{1} << 60;
inline constexpr uint64_t kCodeBytes = 44;
inline constexpr uint64_t kCellsPerLine = 7;

inline bool is_piece_kind(uint8_t kind) noexcept { return (kind & 0xF2) == 0x42; }

inline uint32_t le32(const uint8_t* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t le64(const uint8_t* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint16_t le16(const uint8_t* p) noexcept {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline float lef32(const uint8_t* p) noexcept {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}

// The fields of a RUN header the readers use.
struct RunHeaderView {
  uint64_t id;
  uint32_t generation;
  uint32_t dims;
  uint32_t lines;
  uint32_t run_gen;
  uint8_t dtype;
  uint64_t locator;
};
inline RunHeaderView run_header_view(const uint8_t* h) noexcept {
  return {le64(h + 8), le32(h + 2), le32(h + 16), le32(h + 20), le32(h + 24), h[28], le64(h + 52)};
}

// Cells of a run of d components (the label and the pairs) and its lines.
inline uint64_t run_cells(uint64_t dims) noexcept { return dims - dims / 2 + 1; }
inline uint64_t run_lines(uint64_t dims) noexcept { return (run_cells(dims) + kCellsPerLine - 1) / kCellsPerLine; }
// Pieces a layout-1 vector of d components needs (16 past 176).
inline uint64_t piece_count(uint64_t dims) noexcept {
  return dims <= kPieceMaxDims ? (dims + kPieceFloats - 1) / kPieceFloats : kMaxPieces;
}

struct RunBind {
  bool broken = false;
  uint64_t line = 0;
  bool operator==(const RunBind&) const = default;
};

// Whether `lines` are exactly the run of `header`: its dtype and dims, the
// line count, and per line the kind, ordinal, run generation and cells used,
// then the label. Broken names the first line that disagrees.
RunBind run_binds_header(const uint8_t* header, std::span<const uint8_t> lines) noexcept;

// The first `dims` components of a bound run into `out`.
void run_extract_floats(std::span<const uint8_t> lines, uint64_t dims, float* out) noexcept;

}  // namespace orvane_engine::vectors
