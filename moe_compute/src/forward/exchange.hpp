// The tensor-parallel exchanges of a forward session: how many floats each
// rank owes the exchange a step left pending, the resume that checks the
// ranks' parts, combines them the way the exchange's kind needs and hands
// the result to the step that continues, and the loop that carries a step's
// exchanges through a window until the step answers done or need.
//
// REQUIRES: the session's state lock held (the state passed by reference).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/src/result.hpp"
#include "moe_compute/src/forward/session_state.hpp"
#include "moe_compute/src/kernels/fan.hpp"
#include "moe_compute/src/kernels/weight_reader.hpp"

namespace moe_compute::forward {

using Parts = std::vector<std::vector<float>>;

// What a window offers the exchange loop: its rank count, and one exchange
// (this rank's part out, every rank's part back in rank order, or the
// window's failure text). The engine never sees the window itself.
struct TpWindowOps {
  std::function<uint64_t()> ranks;
  std::function<base::Result<Parts>(ExchangeKind, uint64_t layer, std::span<const float> own,
                                    const std::vector<uint64_t>& lens)>
      exchange;
};

// A session without a window: one rank, and an exchange that refuses.
TpWindowOps no_window_ops();

// Whether rank u of n holds a share of layer l's attention output (Attn) or
// of its dense MLP output (Mlp): a rank that holds none sends an empty part.
base::Result<bool> layer_part_owned(const spec::FwdSpec& spec, uint64_t layer, ExchangeKind kind, uint64_t u, uint64_t n);

// Floats owed by rank u for the pending exchange (a state with nothing
// pending is a fault).
base::Result<uint64_t> exchange_part_floats(const SessionState& s, uint64_t u);
// The same for every rank, or "fwd_order: no exchange is pending".
base::Result<std::vector<uint64_t>> pending_exchange_parts(const SessionState& s);

// The element-wise sum of the parts in rank order, cut into rows of `width`
// (the first non-empty part sets the shape; empty parts add nothing).
Rows parts_sum_rows(const Parts& parts, uint64_t width);

// Checks the parts against the pending exchange (a refusal leaves it
// pending), takes it out, combines and continues; a failed continuation
// poisons the session.
base::Result<StepAnswer> fwd_resume_step(kernels::fan::Fan& fan, SessionState& s, ExchangeKind kind, uint64_t layer,
                                         Parts parts, const kernels::WeightReader& reader);

// Carries an Exchange answer through the window ops until the step answers
// Done or Need; any other answer is returned unchanged.
base::Result<StepAnswer> tp_exchange_step(kernels::fan::Fan& fan, SessionState& s, StepAnswer answer,
                                          const kernels::WeightReader& reader, const TpWindowOps& ops);

}  // namespace moe_compute::forward
