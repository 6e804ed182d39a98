// The MLP half of a layer step: the residual of the mixer's rows, the
// feed-forward input (post-attention norm, depth attention, or the
// hyper-connection read), the dense MLP or the MoE route, the output added
// back, and the layer tail (the per-layer-embedding block and the layer
// scalar), which alone replaces the stream rows and advances the layer.
// Also the experts step of a MoE layer parked for its experts.
//
// REQUIRES: the session's state lock held.
#pragma once

#include <cstdint>

#include "base/src/result.hpp"
#include "moe_compute/src/forward/moe.hpp"
#include "moe_compute/src/forward/session_state.hpp"
#include "moe_compute/src/kernels/fan.hpp"
#include "moe_compute/src/kernels/weight_reader.hpp"

namespace moe_compute::forward {

base::Result<StepAnswer> layer_mlp_step(kernels::fan::Fan& fan, SessionState& s, uint64_t layer, Rows mixer_rows,
                                        const kernels::WeightReader& reader);

base::Result<StepAnswer> dense_mlp_finish(kernels::fan::Fan& fan, SessionState& s, uint64_t layer, Rows h, const Rows& d,
                                          const kernels::WeightReader& reader);

// The tensors of a MoE layer, besides its experts, that the experts step
// reads on rank r of n (the combine's per-expert scale, the shared expert,
// the dense branch and output norms, the latent up projection, the layer
// tail), each with its rows: the experts step's need list names them after
// the experts, so that a host which supplies exactly that list runs the step.
std::vector<NeedEntry> experts_step_layer_needs(const spec::FwdSpec& spec, uint64_t layer, uint64_t r, uint64_t n);

base::Result<StepAnswer> moe_outcome_step(kernels::fan::Fan& fan, SessionState& s, uint64_t layer, Rows h, Routed routed,
                                          const kernels::WeightReader& reader);

base::Status layer_tail(kernels::fan::Fan& fan, SessionState& s, uint64_t layer, Rows h, const kernels::WeightReader& reader);

// The experts step: order checks, the kept experts over their rows, the
// finish of the MoE; a failure from the taking of the waiting layer on
// poisons the session. `batched` picks the expert form (the step NIF passes
// the Fan's width >= 2).
base::Result<StepAnswer> fwd_experts_step(kernels::fan::Fan& fan, SessionState& s, uint64_t layer, const kernels::WeightReader& reader);
base::Result<StepAnswer> fwd_experts_step(kernels::fan::Fan& fan, SessionState& s, uint64_t layer, const kernels::WeightReader& reader,
                                          bool batched);

// The MoE arguments of a layer step of this session.
MoeArgs moe_args(const SessionState& s, const spec::MoeSpec& moe, uint64_t layer, const kernels::WeightReader& reader, uint64_t parts);

}  // namespace moe_compute::forward
