// The saops workload: masked bit agreement repeated as often as the caller
// asks, on the calling thread (saops_run) or spread over one scoped thread per
// physical core (saops_bench). Neither measures time nor keeps results.
//
// Thread-safety: the bodies only read their inputs. The one process-wide
// state is fan_core_count(), computed on first use and never changed.
// saops_bench's threads are unnamed, unpinned, have a 2 MiB stack and are all
// joined before it returns, also when one of them fails.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "snn_forward/src/bits.hpp"

namespace snn {

// Thread creation and joining, so a test can count threads or refuse one.
struct ThreadOps {
  int (*create)(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg);
  int (*join)(pthread_t thread, void** result);
};

// pthread_create and pthread_join.
const ThreadOps& kernel_thread_ops() noexcept;

// --- NIF bodies -------------------------------------------------------------
// Both answer a plain integer and refuse nothing: every badarg of the two
// NIFs is a term that does not decode. Aborts are thrown (std::runtime_error,
// or std::bad_alloc from an allocation); the NIF layer raises them as
// nif_panicked.

// saops_run/4: reps x masked_agreement(x, w, mask, L) with L the smallest
// length, each repetition computed afresh; 0 when reps <= 0. Aborts with
// "saops_run: sum beyond the signed 64-bit range" when the sum overflows.
int64_t saops_run(std::span<const uint8_t> x, std::span<const uint8_t> w, std::span<const uint8_t> mask,
                  int64_t reps, Form form = active_form());

// saops_bench/7: computes fan_core_count() on first call (before looking at
// the arguments), then saops_bench_run with it.
int64_t saops_bench(std::span<const uint8_t> x_rows, std::span<const uint8_t> w_rows, std::span<const uint8_t> mask,
                    uint64_t n_x, uint64_t n_w, uint64_t row_bytes, uint64_t reps,
                    const ThreadOps& ops = kernel_thread_ops());

// --- Parts ---------------------------------------------------------------

// The process-wide core count of saops_bench: KORVEL_FAN_CORES when it
// parses, else the physical cores of /sys, else the CPUs the process may use.
// Computed once (two first callers may both compute it, alike); at least 1.
uint64_t fan_core_count();

inline constexpr size_t kBenchStackBytes = size_t{2} << 20;

// Runs body(0) .. body(count - 1), each on its own thread created through
// `ops` in index order with a stack of kBenchStackBytes (at least the
// platform's minimum), and joins them all in index order before it returns.
// Then, in this order: a thread that could not be created throws
// "failed to spawn thread" (no further thread is created after it), a thread
// that could not be joined throws "failed to join thread", and the exception
// of the lowest-numbered body that threw is rethrown.
void run_scoped_threads(size_t count, const std::function<void(size_t)>& body, const ThreadOps& ops);

// Chunk i of n_x rows over T = min(n_x, cores) chunks: floor(n_x / T) rows,
// one more while i < n_x mod T, in order. Empty when n_x or cores is 0.
struct SaopsChunk {
  uint64_t first_row;
  uint64_t rows;
};
// Chunk i of t = min(n_x, cores) chunks (0 < t, i < t).
SaopsChunk saops_chunk(uint64_t n_x, uint64_t t, uint64_t i) noexcept;
// All chunks, in order.
std::vector<SaopsChunk> saops_chunks(uint64_t n_x, uint64_t cores);

// The body of saops_bench/7 for a given core count: 0 unless x_rows holds
// n_x rows, w_rows n_w rows of row_bytes bytes, mask at least row_bytes bytes
// and n_x, n_w, row_bytes are all >= 1 (a product past 64 bits does not fit);
// otherwise the sum over reps, x rows and w rows of the set bits of
// mask & ~(x ^ w), with x rows split over min(n_x, cores) threads (the
// calling thread when that is 1). Aborts with "saops_bench: sum beyond the
// signed 64-bit range" when the sum does not fit an int64_t.
int64_t saops_bench_run(std::span<const uint8_t> x_rows, std::span<const uint8_t> w_rows,
                        std::span<const uint8_t> mask, uint64_t n_x, uint64_t n_w, uint64_t row_bytes, uint64_t reps,
                        uint64_t cores, const ThreadOps& ops = kernel_thread_ops(), Form form = active_form());

// One chunk: the sum over reps, its `rows` x rows and the n_w w rows of the
// set bits of mask & ~(x ^ w) over row_bytes bytes; 0 when a buffer is too
// short or a count is 0.
uint64_t saops_bench_kernel(std::span<const uint8_t> x_rows, std::span<const uint8_t> w_rows,
                            std::span<const uint8_t> mask, uint64_t rows, uint64_t n_w, uint64_t row_bytes,
                            uint64_t reps, Form form = active_form());

}  // namespace snn
