/*
 * Flattens trace steps into one buffer at a fixed stride, so step i starts at i times
 * kTraceStepBytes.
 */
#include "orvane_engine/src/graph/trace_path.hpp"

#include <algorithm>

#include "orvane_engine/src/store/container.hpp"

namespace orvane_engine::graph {

std::vector<uint8_t> trace_steps_pack(std::span<const TraceStep> steps, uint64_t n) {
  // An n past the list packs the steps there are; 0 gives an empty buffer.
  const size_t k = static_cast<size_t>(std::min<uint64_t>(n, steps.size()));
  std::vector<uint8_t> out(k * kTraceStepBytes);
  for (size_t i = 0; i < k; ++i) {
    uint8_t* p = out.data() + i * kTraceStepBytes;
    orvane_engine::store_le64(p, steps[i].a);
    orvane_engine::store_le64(p + 8, steps[i].b);
    orvane_engine::store_le64(p + 16, steps[i].c);
    // Low byte first: 0x1234 becomes 0x34, 0x12.
    p[24] = static_cast<uint8_t>(steps[i].d);
    p[25] = static_cast<uint8_t>(steps[i].d >> 8);
    p[26] = steps[i].e;
    p[27] = steps[i].f;
  }
  return out;
}

}  // namespace orvane_engine::graph
