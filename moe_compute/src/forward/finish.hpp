// The finish of a pass: the last stream rows of each answered text turned
// into what the host picked: pooled (optionally projected, truncated and
// normalised) embeddings, the logits of chosen ids, or the greedy next
// token. A finish never advances the session and never poisons it.
//
// REQUIRES: the session's state lock held.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/src/result.hpp"
#include "moe_compute/src/forward/session_state.hpp"
#include "moe_compute/src/kernels/fan.hpp"
#include "moe_compute/src/kernels/weight_reader.hpp"

namespace moe_compute::forward {

// The host's pick, decoded by the NIF layer; Invalid carries the refusal
// the decoder made, answered when the finish runs.
struct Pick {
  enum class Kind : uint8_t { Embed, Logits, Sample, Invalid };
  Kind kind = Kind::Invalid;
  uint64_t dims = 0;
  std::vector<uint32_t> ids;
  std::string refusal;
};

struct FinishAnswer {
  enum class Kind : uint8_t { Floats, Ids, Exchange };
  Kind kind = Kind::Floats;
  std::vector<float> floats;
  std::vector<uint32_t> ids;
  StepAnswer exchange;
};

base::Result<FinishAnswer> finish_pick(kernels::fan::Fan& fan, SessionState& s, const kernels::WeightReader& reader, const Pick& pick);

base::Result<std::vector<float>> finish_pooled(kernels::fan::Fan& fan, SessionState& s, const kernels::WeightReader& reader,
                                               uint64_t dims);

// Per answered text the logits of this rank's kept ids among `ids` (or of
// its vocabulary slice when ids is null), and the kept ids.
struct HeadRows {
  Rows rows;
  std::vector<uint32_t> ids;
};
base::Result<HeadRows> finish_compute(kernels::fan::Fan& fan, SessionState& s, const kernels::WeightReader& reader,
                                      const std::vector<uint32_t>* ids);

// Per row the first maximum and base + its index; a NaN is refused.
base::Result<std::vector<std::pair<float, uint32_t>>> argmax_rows(const Rows& rows, uint64_t base);

}  // namespace moe_compute::forward
