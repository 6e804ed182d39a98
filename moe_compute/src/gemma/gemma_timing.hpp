// Stage timing of the Gemma cell path: a switch read once per process from
// KORVEL_TIMING (on exactly for "1"), nine process-wide nanosecond counters
// that the steps add to, and the take that reads and resets them.
//
// Thread-safety: the switch is a one-time cell; the counters are atomics,
// each taken with one exchange so no addition is lost.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace moe_compute::gemma {

enum Stage : size_t {
  kAttnNs, kDenseNs, kGlueNs, kHeadNs, kHeadViewNs, kMoeRouterNs, kMoeViewNs, kMoeComputeNs, kMoeCombineNs, kStages
};
inline constexpr std::array<std::string_view, kStages> kStageNames = {
    "attn_ns", "dense_ns", "glue_ns", "head_ns", "head_view_ns", "moe_router_ns", "moe_view_ns", "moe_compute_ns",
    "moe_combine_ns"};

// Whether timing is on; the first call reads the environment.
bool timing_on();

// The monotonic clock in nanoseconds.
uint64_t stage_clock();
// now - since, 0 when the clock would run backwards.
uint64_t elapsed_since(uint64_t since);

void stage_add(Stage s, uint64_t ns);
// Every counter in table order, each reset to 0 as it is read.
std::array<uint64_t, kStages> stages_take();

}  // namespace moe_compute::gemma
