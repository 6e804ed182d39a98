/*
 * Turns monotonic clock readings into elapsed nanoseconds, which add up in shared per-stage
 * counters until a take drains them.
 */
#include "moe_compute/src/gemma/gemma_timing.hpp"

#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace moe_compute::gemma {

namespace {
std::array<std::atomic<uint64_t>, kStages> g_counters{};
}

bool timing_on() {
  static const bool on = [] {
    const char* v = std::getenv("KORVEL_TIMING");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  return on;
}

uint64_t stage_clock() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t elapsed_since(uint64_t since) {
  const uint64_t now = stage_clock();
  // The subtraction is unsigned: 5 - 7 would wrap to nearly 2^64 and swamp a counter.
  return now > since ? now - since : 0;
}

void stage_add(Stage s, uint64_t ns) { g_counters[s].fetch_add(ns, std::memory_order_relaxed); }

std::array<uint64_t, kStages> stages_take() {
  std::array<uint64_t, kStages> out{};
  // Stages are drained one after another, so additions running alongside may split between this
  // take and the next.
  for (size_t i = 0; i < kStages; ++i) out[i] = g_counters[i].exchange(0, std::memory_order_relaxed);
  return out;
}

}  // namespace moe_compute::gemma
