// A trace path: a list of steps, each three u64, a u16 and two u8, packed
// on the wire to 28 bytes (all little-endian, fields in that order). No
// operation makes one yet; the reader NIFs answer what a path holds.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace orvane_engine::graph {

struct TraceStep {
  uint64_t a = 0, b = 0, c = 0;
  uint16_t d = 0;
  uint8_t e = 0, f = 0;
};

inline constexpr size_t kTraceStepBytes = 28;

// The first min(n, steps) steps, packed.
std::vector<uint8_t> trace_steps_pack(std::span<const TraceStep> steps, uint64_t n);

}  // namespace orvane_engine::graph
