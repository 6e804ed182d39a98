// The 64-byte edge container and the node container that heads a run of
// edges. Every writer of edges (the edge-list cursor, the run layout, the
// fold library) writes exactly these bytes, so one edge written by any of
// them is the same version of the same id.
//
// Thread-safety: pure functions of their arguments.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/src/edge_id.hpp"

namespace orvane_engine::ingest {

inline constexpr uint64_t kEdgeBytes = 64;
inline constexpr uint8_t kEdgeKind = 0x20;
inline constexpr uint8_t kNodeKind = 0x10;
// Where an edge keeps its source id; the run layout sorts by it.
inline constexpr size_t kEdgeSrcAt = 16;

namespace detail {
static_assert(std::endian::native == std::endian::little, "containers are stored little-endian, as the CPU holds them");
// One store, not eight: a parse writes millions of these.
inline void put_le64(uint8_t* p, uint64_t v) noexcept { std::memcpy(p, &v, 8); }
inline void put_head(uint8_t* c, uint8_t kind, uint32_t generation, uint64_t id) noexcept {
  std::memset(c, 0, kEdgeBytes);
  c[0] = kind;
  std::memcpy(c + 2, &generation, 4);
  c[6] = 1;
  put_le64(c + 8, id);
}
}  // namespace detail

// Writes the edge (src, dst, rel) into the 64 bytes at `out`.
inline void write_edge_container(uint8_t* out, uint64_t src, uint64_t dst, uint64_t rel) noexcept {
  detail::put_head(out, kEdgeKind, 1, base::edge_id(src, dst, rel));
  detail::put_le64(out + 16, src);
  detail::put_le64(out + 24, dst);
  detail::put_le64(out + 32, rel);
}

inline std::array<uint8_t, kEdgeBytes> make_edge_container(uint64_t src, uint64_t dst, uint64_t rel) noexcept {
  std::array<uint8_t, kEdgeBytes> c{};
  write_edge_container(c.data(), src, dst, rel);
  return c;
}

// Appends the edge's 64 bytes to a growing buffer.
inline void append_edge_container(std::vector<uint8_t>& out, uint64_t src, uint64_t dst, uint64_t rel) {
  const size_t at = out.size();
  out.resize(at + kEdgeBytes);
  write_edge_container(out.data() + at, src, dst, rel);
}

// The node container of `id` heading a run of `run_length` edges, at
// `generation` (1 for an id the shard never held; one above its tombstone
// for an id that was deleted, so the new version wins).
inline void write_node_container(uint8_t* out, uint64_t id, uint64_t run_length, uint32_t generation) noexcept {
  detail::put_head(out, kNodeKind, generation, id);
  detail::put_le64(out + 16, 1);
  detail::put_le64(out + 24, run_length);
  detail::put_le64(out + 32, id);
}

}  // namespace orvane_engine::ingest
