/*
 * Lets a close stop the runway writer and holds appends back until the log ahead of them is ready.
 * Both sides poll the atomics of the shared LogRunway between short sleeps; nobody is woken. The
 * `stop` flag raised by runway_stop_wait also ends the first wait in runway_gate, through
 * runway_done. The gate has two stages: a bounded wait for `aged_end` and, if that ended early, a
 * wait without a time limit for an overlapping zero chunk.
 */
#include "orvane_engine/src/upkeep/runway.hpp"

#include <algorithm>
#include <cstdio>

#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/runtime/monotonic_sleep.hpp"

namespace orvane_engine::upkeep {

namespace {

std::atomic<int64_t> g_close_wait_ns{std::chrono::nanoseconds(std::chrono::seconds(60)).count()};
// Shared by all runways of the process, so the message appears once, while gate_timeouts still
// counts each timeout.
std::atomic<bool> g_gate_timeout_told{false};

bool runway_done(const store::LogRunway& r, const std::atomic<bool>& closed) {
  return r.stop.load(std::memory_order_acquire) || r.exited.load(std::memory_order_acquire) ||
         r.failed.load(std::memory_order_acquire) || closed.load(std::memory_order_acquire);
}

// The chunk in flight, if any, overlaps [start, end).
bool zeroing_overlaps(const store::LogRunway& r, uint64_t start, uint64_t end) {
  const uint64_t at = r.zeroing_at.load(std::memory_order_seq_cst);
  // Both ranges are half-open: with a chunk of 100 bytes at 200, an extent starting at 300 is
  // clear of it and one starting at 299 is not.
  return at != UINT64_MAX && at < end && start < at + r.chunk_bytes;
}

}  // namespace

bool runway_stop_wait(store::LogRunway& runway, std::chrono::nanoseconds limit) {
  runway.stop.store(true, std::memory_order_release);
  // A repeated call answers from the present flag, so a writer that exits after it was given up on
  // is still reported as exited.
  if (runway.abandoned.load(std::memory_order_acquire)) return runway.exited.load(std::memory_order_acquire);
  const auto start = std::chrono::steady_clock::now();
  // The flag is tested before the clock, so a writer that has already exited answers true even
  // with a limit of zero.
  while (!runway.exited.load(std::memory_order_acquire)) {
    if (std::chrono::steady_clock::now() - start > limit) {
      std::fputs("[runway] the writer did not exit within 60 s of stop; continuing (a stuck O_DIRECT write)\n",
                 stderr);
      runway.abandoned.store(true, std::memory_order_release);
      return false;
    }
    runtime::sleep_monotonic(std::chrono::milliseconds(1));
  }
  return true;
}

bool runway_stop_wait(store::LogRunway& runway) {
  return runway_stop_wait(runway, std::chrono::nanoseconds(g_close_wait_ns.load(std::memory_order_relaxed)));
}

void set_runway_close_wait(std::chrono::nanoseconds limit) {
  g_close_wait_ns.store(limit.count(), std::memory_order_relaxed);
}

void runway_gate(store::LogRunway& r, uint64_t start, uint64_t end, const std::atomic<bool>& closed) {
  using clock = std::chrono::steady_clock;
  r.gate_calls.fetch_add(1, std::memory_order_relaxed);
  runtime::counter_add(runtime::runway_extra.slot_at(1), 1);
  const auto t0 = clock::now();
  // A margin of 5 s allows a wait of 10.5 s.
  const auto limit = 2 * r.margin + std::chrono::milliseconds(500);
  auto sleep = std::chrono::nanoseconds(std::chrono::microseconds(100));
  bool aged = r.aged_end.load(std::memory_order_acquire) >= end;
  while (!aged) {
    // Tested before the time limit, so leaving because of a stop, exit, failure or close is not
    // counted as a timeout.
    if (runway_done(r, closed)) break;
    const auto waited = clock::now() - t0;
    if (waited >= limit) {
      r.gate_timeouts.fetch_add(1, std::memory_order_relaxed);
      runtime::counter_add(runtime::runway_extra.slot_at(3), 1);
      if (!g_gate_timeout_told.exchange(true)) {
        std::fprintf(stderr,
                     "[runway] gate timeout: an append waited %llu ms for an aged runway to %llu (written_end %llu, "
                     "aged_end %llu); proceeding as an EXTENDING append (counted, loud once)\n",
                     static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()),
                     static_cast<unsigned long long>(end),
                     static_cast<unsigned long long>(r.written_end.load(std::memory_order_relaxed)),
                     static_cast<unsigned long long>(r.aged_end.load(std::memory_order_relaxed)));
      }
      break;
    }
    runtime::sleep_monotonic(sleep);
    // The sleeps run 100, 200, 400, 800 and 1600 us, then stay at 2 ms, which keeps short waits
    // short and long ones cheap.
    sleep = std::min<std::chrono::nanoseconds>(2 * sleep, std::chrono::milliseconds(2));
    aged = r.aged_end.load(std::memory_order_acquire) >= end;
  }
  if (!aged) {
    // Pairs with the writer's fence between announcing a chunk and reading
    // the cursor: either it sees this append's reservation and skips the
    // chunk, or this load sees the chunk and the append waits it out.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    while (zeroing_overlaps(r, start, end)) runtime::sleep_monotonic(std::chrono::microseconds(200));
  }
  // The time spans both stages, including any wait for an overlapping chunk.
  const auto ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - t0).count());
  r.gate_wait_ns.fetch_add(ns, std::memory_order_relaxed);
  runtime::counter_add(runtime::runway_extra.slot_at(2), ns);
}

}  // namespace orvane_engine::upkeep
