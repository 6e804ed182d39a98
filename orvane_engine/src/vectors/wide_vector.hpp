// Wide vectors: float vectors of 1 to 4096 components stored as grid values
// (subtype vector, dtype f32x2, one run of ceil(d / 2) cells, payload word 0
// the dimension, words 2 and 3 the id). This file judges one vector run met
// by a sweep, scores it against every query and reads a run's lines into a
// caller's buffer. Every distance is one f32 accumulator fed by one fused
// multiply-add per component in component order, so any two computations of
// one pair give the same 32 bits.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "orvane_engine/src/grid/header_read.hpp"
#include "orvane_engine/src/vectors/candidates.hpp"

namespace orvane_engine::vectors {

inline constexpr uint64_t kWideMaxDims = 4096;

// Queries laid out for scoring: the q queries of dimension d, and a
// component-major copy so that several queries are scored in the lanes of
// one register, each lane its own serial accumulator.
struct WideQueries {
  WideQueries(std::span<const float> floats, uint64_t q, uint64_t d);
  std::span<const float> query(uint64_t j) const { return {rows.data() + j * d, d}; }
  uint64_t q, d;
  std::vector<float> rows;    // q x d
  std::vector<float> lanes;   // d x q8, q8 = q rounded up to 8, zero padded
  uint64_t q8;
};

// out[j] = the squared distance of query j to x (d floats), for every j.
void wide_distances(const WideQueries& queries, const float* x, float* out);

// out[l] = the squared distance of `query` to xs[l], for l below n <= 32:
// the vectors in the lanes of four registers, each lane its own serial
// accumulator. Every xs[l] lies within 2^31 bytes of xs[0].
void wide_distances_across(const float* query, const float* const* xs, uint64_t n, uint64_t d, float* out);

struct WideSweep {
  WideSweep(const WideQueries& queries, uint64_t k, store::ShardEngine& engine);
  const WideQueries& queries;
  uint64_t k;
  store::ShardEngine& engine;
  std::vector<CandidateList> heaps;
  std::vector<float> distances;
  std::vector<uint8_t> straddle;
  uint64_t compared = 0, other_dims = 0, other_form = 0, bytes_read = 0;
  // Vectors of the current chunk waiting to be scored together (fewer than
  // 8 queries: the lanes go across vectors instead).
  static constexpr uint64_t kBatch = 32;
  std::vector<uint64_t> pending_ids, pending_at;
  std::vector<const float*> pending;
  std::vector<float> batch_distances;
};

// Scores the waiting vectors; the sweep calls it before its chunk buffer is
// read again and at its end.
void wide_sweep_flush(WideSweep& sweep);

// Judges the run whose header h sits at `at`; `data` is its lines when they
// lie in the sweep's chunk, else null. A run that is not the current copy of
// its id on this engine (superseded or deleted) is passed over. Answers a
// refusal that ends the sweep. With fewer than 8 queries an in-chunk vector
// waits for wide_sweep_flush.
io_conveyor::IoStatus wide_vector_run_check(WideSweep& sweep, uint64_t at, const grid::Header& h, const uint8_t* data,
                                            uint64_t data_bytes);

// Copies the `lines` lines of the run whose header sits at `at` into dst.
io_conveyor::IoStatus wide_run_read(store::ShardEngine& engine, uint64_t at, uint64_t lines, uint8_t* dst,
                                    uint64_t bytes);

// The shortest decimal that reads back as the same f32, without exponent.
std::string f32_text(float v);

}  // namespace orvane_engine::vectors
