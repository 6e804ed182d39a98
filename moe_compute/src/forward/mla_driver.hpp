// The latent-attention mixer of one layer step: the query and joint latent
// projections, the per-head absorbed query, the append of the new latents
// and rope keys to each text's cache, the latent attention, the per-head
// value expansion and the output projection.
//
// REQUIRES: the session's state lock held.
#pragma once

#include <cstdint>

#include "base/src/result.hpp"
#include "moe_compute/src/forward/session_state.hpp"
#include "moe_compute/src/kernels/fan.hpp"
#include "moe_compute/src/kernels/weight_reader.hpp"

namespace moe_compute::forward {

// The mixer's output rows (hidden wide) for the normalised input rows x.
base::Result<Rows> mla_mixer(kernels::fan::Fan& fan, SessionState& s, uint64_t layer, const spec::MlaSpec& m, const Rows& x,
                             const kernels::WeightReader& reader);

}  // namespace moe_compute::forward
