// The grid room: grid stores, whose values are cut into runs spread over the
// engines of a store: the run format, the writer and put, header reads and
// routing, lent run memory, the read, the fold, the read-ahead and the
// logical view. A run is found only once its data and header are committed,
// and lent memory stays readable while any holder keeps it. Callers: the
// vector room (wide vectors, the k-NN index over a grid) and dravik's grid
// NIFs; a put takes customs sources through the ingest room.
//
// Grid runs: how the runs of a grid value are named and placed on the
// engines of a grid store, and the 64-byte header each run carries.
//
// A value v is cut into runs k = 0, 1, ...; run k is the addressed run
// grid_run_id(v, k) on engine grid_run_engine(v, k, n). Writers and readers
// both use this rule, so every caller lists the engines in the store's order.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace orvane_engine::grid {

inline constexpr uint64_t kGridPage = 4096;
inline constexpr uint64_t kGridLine = 64;
// Slots 1..63 of a header page hold headers under a chunk at slot 0.
inline constexpr uint32_t kMaxRunsPerHeaderPage = 63;

using Header = std::array<uint8_t, 64>;

uint64_t grid_run_id(uint64_t value, uint64_t k);
// REQUIRES: n >= 1.
inline uint64_t grid_run_engine(uint64_t value, uint64_t k, uint64_t n) { return ((value % n) + k % n) % n; }

// The dtype's atom, or "" outside 1..14.
const char* grid_dtype_name(uint8_t dtype);
// The subtype's atom for codes 8..11 (bit 7 ignored), else "unknown".
const char* grid_subtype_name(uint8_t subtype);

struct HeaderFields {
  uint8_t subtype = 0;  // 8..11, the ID bit is added for a run id
  uint32_t generation = 1;
  uint8_t dtype = 0;
  uint64_t run_id = 0;
  uint64_t cells = 0;
  uint64_t locator = 0;
  std::array<uint32_t, 8> payload{};
};
// The header bytes; an input the writer's checks keep out panics.
Header grid_header_build(const HeaderFields& f);

// A chunk carrying slots 1..count of its page, its extent ending at `end`.
Header grid_chunk_build(uint32_t count, uint64_t end);

uint64_t load_u64(const uint8_t* p);
uint32_t load_u32(const uint8_t* p);
void store_u64(uint8_t* p, uint64_t v);
void store_u32(uint8_t* p, uint32_t v);

}  // namespace orvane_engine::grid
