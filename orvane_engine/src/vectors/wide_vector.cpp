/*
 * Scores the vector runs met by a sweep against a set of queries and gathers a candidate list per
 * query. wide_vector_run_check judges a run by its header, finds its floats, then scores it at
 * once or queues it in WideSweep; the queue is scored by wide_sweep_flush, and both paths end in
 * offer, which looks up the live copy before inserting. Queued entries are bare pointers into the
 * caller's chunk, so a flush must come before that memory is reused. From eight queries up the
 * register lanes hold queries, below that they hold vectors.
 */
#include "orvane_engine/src/vectors/wide_vector.hpp"

#include <immintrin.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "orvane_engine/src/grid/route.hpp"
#include "orvane_engine/src/grid/run_memory.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/store/resolve.hpp"
#include "orvane_engine/src/vectors/l2_distance.hpp"
#include "orvane_engine/src/vectors/l2_lanes.hpp"

namespace orvane_engine::vectors {

namespace {

using Kind = io_conveyor::IoError::Kind;

io_conveyor::IoError invalid_data(std::string text) {
  return io_conveyor::IoError::msg(std::move(text), Kind::kInvalidData);
}

// Eight queries at once: lane j holds query j's accumulator, fed in
// component order by one fused multiply-add, as the scalar loop does.
void eight_lanes(const float* lanes, uint64_t q8, uint64_t d, const float* x, float* out) {
  __m256 acc = _mm256_setzero_ps();
  for (uint64_t i = 0; i < d; ++i) {
    // Row i of the lanes is q8 floats wide, so this step moves all eight queries to component i
    // together.
    const __m256 t = _mm256_sub_ps(_mm256_loadu_ps(lanes + i * q8), _mm256_set1_ps(x[i]));
    acc = _mm256_fmadd_ps(t, t, acc);
  }
  _mm256_storeu_ps(out, acc);
}

// G groups of 8 vectors, all fed component i before component i + 1. Whole
// blocks of eight components are loaded row by row and turned in registers
// (a gather per component costs several times more); the last d mod 8
// components are gathered.
template <int G>
void groups_across(const float* query, const float* const* rows, const __m256i* idx, uint64_t d, __m256* acc) {
  for (int g = 0; g < G; ++g) acc[g] = _mm256_setzero_ps();
  // With d = 20, whole is 16: two blocks are turned and components 16 to 19 are gathered.
  const uint64_t whole = d / 8 * 8;
  for (uint64_t i = 0; i < whole; i += 8) {
    for (int g = 0; g < G; ++g) {
      __m256 c[8];
      for (int r = 0; r < 8; ++r) c[r] = _mm256_loadu_ps(rows[8 * g + r] + i);
      vectors::transpose8(c);
      // After the turn c[k] holds component i + k of eight vectors. Feeding k upward keeps
      // component order; another order could round differently and change the bits.
      for (int k = 0; k < 8; ++k) {
        const __m256 t = _mm256_sub_ps(_mm256_set1_ps(query[i + k]), c[k]);
        acc[g] = _mm256_fmadd_ps(t, t, acc[g]);
      }
    }
  }
  for (uint64_t i = whole; i < d; ++i) {
    const __m256 qi = _mm256_set1_ps(query[i]);
    for (int g = 0; g < G; ++g) {
      // idx counts floats from rows[0], and the scale of 4 makes bytes of them.
      const __m256 t = _mm256_sub_ps(qi, _mm256_i32gather_ps(rows[0] + i, idx[g], 4));
      acc[g] = _mm256_fmadd_ps(t, t, acc[g]);
    }
  }
}

}  // namespace

void wide_distances_across(const float* query, const float* const* xs, uint64_t n, uint64_t d, float* out) {
  // xs[0] is read below even for unused lanes, so an empty batch must leave here.
  if (n == 0) return;
  alignas(32) int32_t lane[32];
  const float* rows[32];
  for (uint64_t l = 0; l < 32; ++l) {
    lane[l] = l < n ? static_cast<int32_t>(xs[l] - xs[0]) : 0;
    rows[l] = l < n ? xs[l] : xs[0];  // lanes past n are computed and dropped
  }
  __m256i idx[4];
  for (int g = 0; g < 4; ++g) idx[g] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lane + 8 * g));
  __m256 acc[4];
  // n = 9 gives two groups: sixteen lanes are computed and the last seven dropped. Unused lanes
  // repeat xs[0], which keeps their loads in readable memory.
  const uint64_t groups = (n + 7) / 8;
  switch (groups) {
    case 1: groups_across<1>(query, rows, idx, d, acc); break;
    case 2: groups_across<2>(query, rows, idx, d, acc); break;
    case 3: groups_across<3>(query, rows, idx, d, acc); break;
    default: groups_across<4>(query, rows, idx, d, acc); break;
  }
  alignas(32) float all[32];
  // Just the first `groups` accumulators were set; the others hold no value to store.
  for (uint64_t g = 0; g < groups; ++g) _mm256_store_ps(all + 8 * g, acc[g]);
  for (uint64_t l = 0; l < n; ++l) out[l] = all[l];
}

namespace {

// Offers vector v (header at `at`) to every query's list, dist[j * stride]
// its distance to query j. Only the live copy of v counts, the log also
// holding superseded and deleted ones; the lookup is made only when some
// list would take the vector, which after the first few thousand vectors is
// rare.
void offer(WideSweep& s, uint64_t v, uint64_t at, const float* dist, uint64_t stride) {
  bool wanted = false;
  for (uint64_t j = 0; j < s.queries.q && !wanted; ++j) {
    const std::span<const Candidate> held = s.heaps[j].held();
    // A list wants the vector while it holds fewer than k, or when the distance and id sort before
    // its front entry. One such list is enough to pay for the lookup.
    wanted = held.size() < s.k || vectors::candidate_before({dist[j * stride], v}, held.front());
  }
  if (!wanted) return;
  const store::ResolveContext ctx = store::engine_resolve_context(s.engine);
  const store::Resolved live = store::shard_resolve_ids(ctx, grid::grid_run_id(v, 0));
  // If an id was written at offset 640 and again at 1280, the lookup answers 1280 and the run at
  // 640 is dropped here.
  if (!live.found || live.offset != at) return;
  for (uint64_t j = 0; j < s.queries.q; ++j) vectors::candidate_insert(s.heaps[j], v, s.k, false, dist[j * stride]);
}

}  // namespace

void wide_sweep_flush(WideSweep& s) {
  const uint64_t n = s.pending.size();
  if (n == 0) return;
  std::vector<float>& dist = s.batch_distances;
  // Sized for a full batch even when fewer wait, so the stride stays 32: query 2 and vector 5 meet
  // at 2 * 32 + 5 = 69.
  dist.resize(s.queries.q * WideSweep::kBatch);
  for (uint64_t j = 0; j < s.queries.q; ++j) {
    wide_distances_across(s.queries.rows.data() + j * s.queries.d, s.pending.data(), n, s.queries.d,
                          dist.data() + j * WideSweep::kBatch);
  }
  for (uint64_t l = 0; l < n; ++l) offer(s, s.pending_ids[l], s.pending_at[l], dist.data() + l, WideSweep::kBatch);
  // The three lists run in parallel by index and must be emptied together.
  s.pending.clear();
  s.pending_ids.clear();
  s.pending_at.clear();
}

WideQueries::WideQueries(std::span<const float> floats, uint64_t q_, uint64_t d_)
    : q(q_), d(d_), rows(floats.begin(), floats.end()), q8((q_ + 7) / 8 * 8) {
  // Empty lanes are the sign by which wide_distances picks the scalar loop. With q = 10, q8 is 16
  // and component i of query j sits at i * 16 + j.
  if (q < 8) return;
  lanes.assign(d * q8, 0.0f);
  for (uint64_t j = 0; j < q; ++j) {
    for (uint64_t i = 0; i < d; ++i) lanes[i * q8 + j] = rows[j * d + i];
  }
}

void wide_distances(const WideQueries& w, const float* x, float* out) {
  uint64_t j = 0;
  if (!w.lanes.empty()) {
    alignas(32) float block[8];
    for (; j + 8 <= w.q; j += 8) eight_lanes(w.lanes.data() + j, w.q8, w.d, x, out + j);
    // For q = 10 this handles queries 8 and 9. It goes through a local block because out need hold
    // no more than q floats.
    if (j < w.q) {
      // The padded lanes of the last block are computed and dropped.
      eight_lanes(w.lanes.data() + j, w.q8, w.d, x, block);
      for (uint64_t r = j; r < w.q; ++r) out[r] = block[r - j];
      j = w.q;
    }
  }
  for (; j < w.q; ++j) out[j] = vectors::l2_distance(w.rows.data() + j * w.d, x, w.d);
}

// The sweep keeps references to the queries and the engine, so both must outlive it.
WideSweep::WideSweep(const WideQueries& qs, uint64_t k_, store::ShardEngine& e)
    : queries(qs), k(k_), engine(e), distances(qs.q) {
  const uint64_t room = k_ + 1 == 0 ? 0 : std::min<uint64_t>(k_ + 1, 4096);
  heaps.reserve(qs.q);
  for (uint64_t j = 0; j < qs.q; ++j) heaps.emplace_back(room);
}

io_conveyor::IoStatus wide_vector_run_check(WideSweep& s, uint64_t at, const grid::Header& h, const uint8_t* data,
                                            uint64_t data_bytes) {
  // The top bit of byte 1 is ignored. Another form is counted and answered as success, so the
  // sweep goes on.
  if ((h[1] & 0x7F) != 10) {
    ++s.other_form;
    return {};
  }
  const uint64_t d = s.queries.d;
  const uint32_t dims = grid::load_u32(h.data() + 32);
  // Tested before the cell count, so a vector of another dimension is skipped instead of being
  // reported as inconsistent.
  if (dims != d) {
    ++s.other_dims;
    return {};
  }
  const uint64_t cells = grid::load_u64(h.data() + 16);
  // d - d / 2 is d / 2 rounded up: d = 5 needs 3 cells of two floats.
  if (h[6] != 4 || cells != d - d / 2) {
    return invalid_data("wide_vector_header_inconsistent: the run at offset " + std::to_string(at) + " says dims " +
                        std::to_string(dims) + " but dtype " + std::to_string(h[6]) + " / n " + std::to_string(cells) +
                        " (want F32X2 / " + std::to_string(d - d / 2) + ")");
  }
  const uint64_t v = grid::load_u64(h.data() + 40);
  // Only the live copy of v counts: the log also holds superseded and
  // deleted ones.
  const uint8_t* bytes = data;
  if (bytes == nullptr) {
    // Rounded up to whole pages; the buffer grows when needed and is reused by later runs.
    const uint64_t need = (data_bytes + grid::kGridPage - 1) / grid::kGridPage * grid::kGridPage;
    if (s.straddle.size() < need) s.straddle.assign(need, 0);
    io_conveyor::IoStatus r = wide_run_read(s.engine, at, data_bytes / 64, s.straddle.data(), data_bytes);
    if (!r.ok()) return r;
    s.bytes_read += data_bytes;
    bytes = s.straddle.data();
  }
  if (reinterpret_cast<uintptr_t>(bytes) % 4 != 0) {
    return invalid_data("wide_vector_unaligned: the run at offset " + std::to_string(at) +
                        " handed lines that are not f32-aligned");
  }
  // Counted before the liveness lookup, so superseded copies are included.
  ++s.compared;
  // Only in-chunk vectors may wait: one read into straddle would be overwritten by the next such
  // run while its pointer was still queued.
  if (data != nullptr && s.queries.q < 8) {
    s.pending.push_back(reinterpret_cast<const float*>(bytes));
    s.pending_ids.push_back(v);
    s.pending_at.push_back(at);
    if (s.pending.size() == WideSweep::kBatch) wide_sweep_flush(s);
    return {};
  }
  wide_distances(s.queries, reinterpret_cast<const float*>(bytes), s.distances.data());
  offer(s, v, at, s.distances.data(), 1);
  return {};
}

io_conveyor::IoStatus wide_run_read(store::ShardEngine& e, uint64_t at, uint64_t lines, uint8_t* dst, uint64_t bytes) {
  // The division guards the product against wrapping; 3 lines must come with exactly 192 bytes.
  if (lines > UINT64_MAX / 64 || lines * 64 != bytes) {
    return io_conveyor::IoError::msg(
        "grid_read_out_of_range: " + std::to_string(lines) + " lines into dst " + std::to_string(bytes) + " B",
        Kind::kInvalidInput);
  }
  io_conveyor::IoResult<grid::Header> h = grid::grid_header_placement_check(e, at);
  if (!h.ok()) return h.error();
  io_conveyor::IoResult<grid::LineSpan> span =
      grid::grid_header_read(h.value(), at, 0, lines, e.durable_end.load(std::memory_order_acquire));
  if (!span.ok()) return span.error();
  // An empty read still passes the placement and range checks, then leaves dst untouched.
  if (lines == 0) return {};
  io_conveyor::IoResult<grid::RunFill> fill = grid::grid_run_memory_fill(e, at, h.value(), 0, lines, false);
  if (!fill.ok()) return fill.error();
  std::memcpy(dst, fill.value().memory->data() + fill.value().offset, bytes);
  return {};
}

std::string f32_text(float v) {
  // Fixed notation of a finite f32 stays well under 128 characters, even for the smallest
  // subnormals, so the conversion cannot run out of room. 1e20 is written as a 1 and twenty zeros.
  char buf[128];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace orvane_engine::vectors
