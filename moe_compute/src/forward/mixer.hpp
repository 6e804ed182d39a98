// The mixer half of one layer step: the layer's input rows (input norm,
// depth attention, or the hyper-connection read and the n-gram block), the
// token mixer (grouped-query attention with rope and a KV cache, the delta
// rule, or latent attention), the output projection, and the hand-off to the
// MLP half (one rank) or the attention exchange (several).
//
// REQUIRES: the session's state lock held.
#pragma once

#include <cstdint>

#include "base/src/result.hpp"
#include "moe_compute/src/forward/session_state.hpp"
#include "moe_compute/src/kernels/fan.hpp"
#include "moe_compute/src/kernels/weight_reader.hpp"

namespace moe_compute::forward {

// The guarded layer step: width hint, order checks, and the poisoned mark
// when the mixer or the MLP half fails.
base::Result<StepAnswer> layer_mixer_step(kernels::fan::Fan& fan, SessionState& s, uint64_t layer, const kernels::WeightReader& reader);

base::Result<StepAnswer> layer_mixer(kernels::fan::Fan& fan, SessionState& s, uint64_t layer, const kernels::WeightReader& reader);

}  // namespace moe_compute::forward
