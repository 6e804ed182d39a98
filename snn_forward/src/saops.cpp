/*
 * Repeats masked bit-agreement counting over byte rows, either on the calling thread or split
 * across threads by chunks of x rows. saops_bench obtains the cached core count and passes it to
 * saops_bench_run, which checks the buffers, starts one thread per chunk through
 * run_scoped_threads and adds up the results of saops_bench_kernel. The kernel has a tiled AVX-512
 * path for 64-byte rows and a pairwise loop for other cases. Worker threads share an atomic sum
 * and borrow the caller's objects, so joining them before returning is essential.
 */
#include "snn_forward/src/saops.hpp"

#include <immintrin.h>
#include <limits.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>

#include "base/src/panic.hpp"
#include "snn_forward/src/settings.hpp"
#include "snn_forward/src/simd.hpp"
#include "snn_forward/src/topology.hpp"

namespace snn {

namespace {

// Keeps the compiler from folding repetitions of the same count into one:
// the work of these loops is meant to grow with reps.
inline void repetition_barrier() noexcept { asm volatile("" ::: "memory"); }

const ThreadOps kKernelThreadOps{::pthread_create, ::pthread_join};

// Zero means not computed yet. Relaxed access is enough because no other data is published through
// this value.
std::atomic<uint64_t> g_fan_core_count{0};

// rows * row_bytes <= size, without overflow.
bool holds_rows(std::span<const uint8_t> bytes, uint64_t rows, uint64_t row_bytes) noexcept {
  // An overflowing product counts as not fitting, so callers may form row offsets within the
  // checked range without further overflow checks.
  uint64_t need = 0;
  return !__builtin_mul_overflow(rows, row_bytes, &need) && need <= bytes.size();
}

// The thread receives this slot's address, so a slot must stay in place until its thread is
// joined. error is written by the thread and read after the join; started is touched just by the
// creating thread.
struct ThreadSlot {
  const std::function<void(size_t)>* body;
  size_t index;
  std::exception_ptr error;
  pthread_t thread;
  bool started;  // thread holds a handle to join
};

void* run_slot(void* arg) {
  auto* slot = static_cast<ThreadSlot*>(arg);
  try {
    (*slot->body)(slot->index);
  } catch (...) {
    // An exception leaving a thread's start function would end the process, so it is stored for
    // run_scoped_threads to rethrow.
    slot->error = std::current_exception();
  }
  return nullptr;
}

// Counts of mask & ~(x ^ w) for 64-byte rows: the mask and a tile of x rows
// stay in registers while every w row streams past once per tile.
template <int Tile>
SNN_TARGET_AVX512 uint64_t tile64(const uint8_t* x, const uint8_t* w_aligned, uint64_t n_w, __m512i m) noexcept {
  __m512i xs[Tile];
  for (int t = 0; t < Tile; ++t) xs[t] = detail::load512(x + 64 * t);
  // Spreading the x rows over four accumulators avoids one long chain of dependent additions. With
  // Tile = 16, each accumulator receives 4 rows per w row.
  __m512i acc[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
  for (uint64_t j = 0; j < n_w; ++j) {
    // An aligned load, which faults on a misaligned address; w_aligned must start on a 64-byte
    // boundary.
    const __m512i wv = _mm512_load_si512(w_aligned + 64 * j);
    for (int t = 0; t < Tile; ++t) {
      const __m512i hit = _mm512_ternarylogic_epi64(m, xs[t], wv, detail::kAndNotXorABC);
      acc[t % 4] = _mm512_add_epi64(acc[t % 4], _mm512_popcnt_epi64(hit));
    }
  }
  return detail::lane_sum(_mm512_add_epi64(_mm512_add_epi64(acc[0], acc[1]), _mm512_add_epi64(acc[2], acc[3])));
}

// One x row against all w rows: the first n_w mod 8 one by one, the rest
// eight at a time.
SNN_TARGET_AVX512 uint64_t row64(const uint8_t* x, const uint8_t* w_aligned, uint64_t n_w, __m512i m) noexcept {
  const __m512i xv = detail::load512(x);
  __m512i acc = _mm512_setzero_si512();
  const uint64_t head = n_w % 8;
  uint64_t j = 0;
  for (; j < head; ++j) {
    const __m512i hit = _mm512_ternarylogic_epi64(m, xv, _mm512_load_si512(w_aligned + 64 * j), detail::kAndNotXorABC);
    acc = _mm512_add_epi64(acc, _mm512_popcnt_epi64(hit));
  }
  // The head leaves a multiple of 8, so this loop ends exactly at n_w. For 21 rows the head takes
  // 5, then j runs through 5 and 13.
  for (; j < n_w; j += 8) {
    __m512i part[2] = {_mm512_setzero_si512(), _mm512_setzero_si512()};
    for (int k = 0; k < 8; ++k) {
      const __m512i wv = _mm512_load_si512(w_aligned + 64 * (j + k));
      part[k % 2] = _mm512_add_epi64(part[k % 2], _mm512_popcnt_epi64(_mm512_ternarylogic_epi64(m, xv, wv, detail::kAndNotXorABC)));
    }
    acc = _mm512_add_epi64(acc, _mm512_add_epi64(part[0], part[1]));
  }
  return detail::lane_sum(acc);
}

SNN_TARGET_AVX512 uint64_t bench64_avx512(const uint8_t* x, const uint8_t* w, const uint8_t* mask, uint64_t rows,
                                          uint64_t n_w, uint64_t reps) {
  void* raw = nullptr;
  // The size cannot wrap: saops_bench_kernel has already checked that w_rows holds n_w rows of 64
  // bytes.
  if (::posix_memalign(&raw, 64, n_w * 64) != 0) base::panic("saops_bench: aligned copy of the w rows failed");
  const std::unique_ptr<uint8_t, void (*)(void*)> w_aligned(static_cast<uint8_t*>(raw), std::free);
  std::copy(w, w + n_w * 64, w_aligned.get());
  const __m512i m = detail::load512(mask);

  uint64_t sum = 0;
  for (uint64_t r = 0; r < reps; ++r) {
    repetition_barrier();
    uint64_t i = 0;
    // For 45 rows, two tiles of 16 reach row 32, one tile of 8 reaches row 40, and the last 5 rows
    // run singly. Fewer than 16 rows remain after this loop, so the tile of 8 runs at most once.
    for (; i + 16 <= rows; i += 16) sum += tile64<16>(x + 64 * i, w_aligned.get(), n_w, m);
    if (i + 8 <= rows) {
      sum += tile64<8>(x + 64 * i, w_aligned.get(), n_w, m);
      i += 8;
    }
    for (; i < rows; ++i) sum += row64(x + 64 * i, w_aligned.get(), n_w, m);
  }
  return sum;
}

}  // namespace

const ThreadOps& kernel_thread_ops() noexcept { return kKernelThreadOps; }

int64_t saops_run(std::span<const uint8_t> x, std::span<const uint8_t> w, std::span<const uint8_t> mask,
                  int64_t reps, Form form) {
  // Bytes beyond the shortest of the three buffers are ignored.
  const size_t len = std::min({x.size(), w.size(), mask.size()});
  const auto m = static_cast<int64_t>(popcount_bytes(mask.data(), len, form));
  if (reps <= 0) return 0;
  const auto bits = static_cast<int64_t>(8 * len);
  int64_t sum = 0;
  for (int64_t r = 0; r < reps; ++r) {
    repetition_barrier();
    int64_t score;
    // Both branches compute 2 * agreements - m; this one needs no masking. For 2 bytes with a full
    // mask and 5 differing bits, a = 16 - 5 = 11 and the score is 22 - 16 = 6.
    if (m == bits) {
      // Every mask bit is set: the agreement is all bits minus the differing ones.
      const auto a = bits - static_cast<int64_t>(hamming(x.first(len), w.first(len), form));
      score = 2 * a - m;
    } else {
      score = 2 * static_cast<int64_t>(masked_hits(x.data(), w.data(), mask.data(), len, form)) - m;
    }
    // Scores can be negative, so the check covers overflow in both directions.
    if (__builtin_add_overflow(sum, score, &sum)) base::panic("saops_run: sum beyond the signed 64-bit range");
  }
  return sum;
}

uint64_t fan_core_count() {
  uint64_t count = g_fan_core_count.load(std::memory_order_relaxed);
  if (count != 0) return count;
  // Concurrent first callers may each reach this line; they then store their results
  // independently, without a lock.
  count = topology::fan_core_count_from(settings::fan_cores(), "/");
  g_fan_core_count.store(count, std::memory_order_relaxed);
  return count;
}

void run_scoped_threads(size_t count, const std::function<void(size_t)>& body, const ThreadOps& ops) {
  // Bookkeeping grows with the threads actually started (a deque keeps each
  // slot in place for its thread), so a count far beyond what the system can
  // start costs no memory up front.
  std::deque<ThreadSlot> slots;

  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) base::panic("failed to spawn thread");
  // A refused stack size counts as a spawn failure, and the loop below then starts no thread.
  bool spawn_failed =
      ::pthread_attr_setstacksize(&attr, std::max<size_t>(kBenchStackBytes, PTHREAD_STACK_MIN)) != 0;
  for (size_t i = 0; i < count && !spawn_failed; ++i) {
    try {
      slots.push_back(ThreadSlot{&body, i, nullptr, pthread_t{}, false});
    } catch (const std::bad_alloc&) {
      spawn_failed = true;
      break;
    }
    ThreadSlot& slot = slots.back();
    // On failure the slot remains with started false, so the join loop skips it, and the loop
    // condition stops further creation.
    if (ops.create(&slot.thread, &attr, run_slot, &slot) != 0) {
      spawn_failed = true;
    } else {
      slot.started = true;
    }
  }
  ::pthread_attr_destroy(&attr);

  bool join_failed = false;
  for (const ThreadSlot& slot : slots) {
    // Continues after a failed join so that the remaining threads are still waited for.
    if (slot.started && ops.join(slot.thread, nullptr) != 0) join_failed = true;
  }
  // Errors are raised after the join loop, as unwinding earlier would destroy slots that running
  // threads use. Slots are in index order, so the first stored exception belongs to the lowest
  // index.
  if (spawn_failed) base::panic("failed to spawn thread");
  if (join_failed) base::panic("failed to join thread");
  for (const ThreadSlot& slot : slots) {
    if (slot.error) std::rethrow_exception(slot.error);
  }
}

// The first extra chunks take one more row, and min(i, extra) shifts later starts by the rows
// already handed out. For 10 rows and t = 4 the chunks start at 0, 3, 6 and 8 with 3, 3, 2 and 2
// rows. t must not be zero, since it is the divisor.
SaopsChunk saops_chunk(uint64_t n_x, uint64_t t, uint64_t i) noexcept {
  const uint64_t base = n_x / t;
  const uint64_t extra = n_x % t;
  return SaopsChunk{i * base + std::min(i, extra), base + (i < extra ? 1 : 0)};
}

std::vector<SaopsChunk> saops_chunks(uint64_t n_x, uint64_t cores) {
  std::vector<SaopsChunk> chunks;
  // If either value is zero, t is zero and the loop does not run, so saops_chunk is not asked to
  // divide by it.
  const uint64_t t = std::min(n_x, cores);
  for (uint64_t i = 0; i < t; ++i) chunks.push_back(saops_chunk(n_x, t, i));
  return chunks;
}

uint64_t saops_bench_kernel(std::span<const uint8_t> x_rows, std::span<const uint8_t> w_rows,
                            std::span<const uint8_t> mask, uint64_t rows, uint64_t n_w, uint64_t row_bytes,
                            uint64_t reps, Form form) {
  // These checks must precede the AVX-512 path, which reads 64 mask bytes and whole rows without
  // testing lengths.
  if (rows == 0 || n_w == 0 || row_bytes == 0 || mask.size() < row_bytes) return 0;
  if (!holds_rows(x_rows, rows, row_bytes) || !holds_rows(w_rows, n_w, row_bytes)) return 0;
  if (form == Form::avx512 && row_bytes == 64) {
    return bench64_avx512(x_rows.data(), w_rows.data(), mask.data(), rows, n_w, reps);
  }
  uint64_t sum = 0;
  for (uint64_t r = 0; r < reps; ++r) {
    repetition_barrier();
    for (uint64_t i = 0; i < rows; ++i) {
      const uint8_t* x = x_rows.data() + i * row_bytes;
      for (uint64_t j = 0; j < n_w; ++j) {
        sum += masked_hits(x, w_rows.data() + j * row_bytes, mask.data(), row_bytes, form);
      }
    }
  }
  return sum;
}

int64_t saops_bench_run(std::span<const uint8_t> x_rows, std::span<const uint8_t> w_rows,
                        std::span<const uint8_t> mask, uint64_t n_x, uint64_t n_w, uint64_t row_bytes, uint64_t reps,
                        uint64_t cores, const ThreadOps& ops, Form form) {
  if (n_x == 0 || n_w == 0 || row_bytes == 0 || mask.size() < row_bytes) return 0;
  if (!holds_rows(x_rows, n_x, row_bytes) || !holds_rows(w_rows, n_w, row_bytes)) return 0;

  // Zero cores count as one, and capping at n_x gives each thread at least one row.
  const uint64_t t = std::min(n_x, std::max<uint64_t>(cores, 1));
  uint64_t total = 0;
  if (t == 1) {
    total = saops_bench_kernel(x_rows, w_rows, mask, n_x, n_w, row_bytes, reps, form);
  } else {
    // Each thread adds its chunk's sum once it is done; no thread reads
    // another's rows or sum.
    std::atomic<uint64_t> sum{0};
    run_scoped_threads(
        t,
        [&](size_t i) {
          // The chunk is derived from the index alone, so threads need no coordination to claim
          // rows. The captured references stay valid because run_scoped_threads joins before it
          // returns.
          const SaopsChunk c = saops_chunk(n_x, t, i);
          const auto rows = x_rows.subspan(c.first_row * row_bytes, c.rows * row_bytes);
          sum.fetch_add(saops_bench_kernel(rows, w_rows, mask, c.rows, n_w, row_bytes, reps, form),
                        std::memory_order_relaxed);
        },
        ops);
    // The joins order this read after the additions, so a relaxed load sees them.
    total = sum.load(std::memory_order_relaxed);
  }
  if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    base::panic("saops_bench: sum beyond the signed 64-bit range");
  }
  return static_cast<int64_t>(total);
}

int64_t saops_bench(std::span<const uint8_t> x_rows, std::span<const uint8_t> w_rows, std::span<const uint8_t> mask,
                    uint64_t n_x, uint64_t n_w, uint64_t row_bytes, uint64_t reps, const ThreadOps& ops) {
  // Read before the argument checks in saops_bench_run, so even a call that returns 0 fills the
  // cached count.
  const uint64_t cores = fan_core_count();
  return saops_bench_run(x_rows, w_rows, mask, n_x, n_w, row_bytes, reps, cores, ops);
}

}  // namespace snn
