// Exact L2 top-k over whole shards: every container of every shard's durable
// pages is read once, as pool tasks over page ranges, and both stored layouts
// are scored in the same pass. A stored vector of another width or dtype, a
// run that does not bind to its header, or a layout-1 vector with missing
// pieces refuses the call rather than being guessed at.
//
// The log holds every version of a vector, so a scan alone would answer a
// deleted vector or a rewritten one's old distance: each shard's best
// candidates are checked by id against the current containers, and the scan
// widens its lists and runs again when too few of them still stand.
//
// Thread-safety: any thread; the tasks share only read-only inputs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/src/result.hpp"
#include "orvane_engine/src/vectors/candidates.hpp"
#include "orvane_engine/src/vectors/l2_ids.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::vectors {

// The refusal of a scan: the smallest vector id wins, then the smaller code.
struct L2ErrorRecord {
  uint8_t code = 255;  // 255: none
  uint8_t detail = 0;
  uint64_t vector_id = 0;
  uint64_t a = 0;
  uint64_t b = 0;
  uint16_t mask = 0;
  bool held() const noexcept { return code != 255; }
  void offer(const L2ErrorRecord& e) noexcept {
    if (!e.held()) return;
    if (!held() || e.vector_id < vector_id || (e.vector_id == vector_id && e.code < code)) *this = e;
  }
};

// The text of a held record, for queries of width d (needed: the mask a
// whole layout-1 vector has).
std::string l2_scan_refusal(const L2ErrorRecord& e, uint64_t d, uint16_t needed);

// The task count the scan would use for `total_bytes` of log at `q` queries
// of width `d` (KORVEL_L2_WIDTH, else the grain rule), at most `pool_width`.
uint64_t l2_task_count(uint64_t total_bytes, uint64_t q, uint64_t d, uint64_t pool_width,
                       std::optional<uint64_t> width_override);

// Per query, at most k candidates, ascending, each id at most once.
base::Result<std::vector<std::vector<Candidate>>> top_k_l2(std::span<store::ShardEngine* const> engines,
                                                           const QueryBlock& queries, uint64_t k);

// The bytes of log a scan task reads before it takes the next piece from
// the cursor the tasks share.
inline constexpr uint64_t kL2ScanPieceBytes = 8ull << 20;

// How a scan is cut and read, for tests and benchmarks; the answer is the
// same for every way.
struct L2ScanWay {
  // The tasks' pieces (whole pages, at least one); a piece as long as a
  // task's range reads each range whole.
  uint64_t piece_bytes = kL2ScanPieceBytes;
  // > 0: the tasks together keep at most this many 1 MiB reads in flight
  // (still within the device's tags); 0 follows the device.
  uint64_t reads_in_flight = 0;
  // > 0: this many tasks (at most the pool's width) instead of the grain
  // rule's count.
  uint64_t tasks = 0;
  // Read pages go onto the belt only when the whole scan, not each task's
  // range, fits in half of it.
  bool admit_by_scan_total = false;
};

// top_k_l2 with the tasks' pieces of `piece_bytes` and the engine's way
// otherwise.
base::Result<std::vector<std::vector<Candidate>>> top_k_l2_in_pieces(std::span<store::ShardEngine* const> engines,
                                                                     const QueryBlock& queries, uint64_t k,
                                                                     uint64_t piece_bytes);
base::Result<std::vector<std::vector<Candidate>>> top_k_l2_way(std::span<store::ShardEngine* const> engines,
                                                               const QueryBlock& queries, uint64_t k,
                                                               const L2ScanWay& way);

}  // namespace orvane_engine::vectors
