// The mixture-of-experts half of a layer: the route step (router scores,
// the optional latent rows, the routing of every row to its top experts and
// the expert weights it needs), the experts step (every kept expert over its
// rows, combined per row with the route weights) and the run after the
// experts (the latent path back to the hidden width, the shared expert, the
// dense branch and the output norms).
//
// Stateless between calls: what a layer keeps between its steps is its
// MoeLayerState, which the session parks. Row work and products run on the
// Fan; results never depend on the Fan's width.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/src/result.hpp"
#include "moe_compute/src/forward/session_state.hpp"
#include "moe_compute/src/kernels/fan.hpp"
#include "moe_compute/src/kernels/weight_reader.hpp"

namespace moe_compute::forward {

// What every MoE operation of one step reads.
struct MoeArgs {
  const kernels::WeightReader& reader;
  uint64_t expert_first = 0, expert_end = 0;  // expert_in_range
  uint64_t rank = 0, ranks = 1, layer = 0, parts = 1;
  bool cut = false;
  bool owns(uint64_t e) const { return e >= expert_first && e < expert_end; }
};

// What a MoE stage answers: the experts it needs, an exchange, or the
// layer's output rows.
struct MoeOutcome {
  enum class Kind : uint8_t { Need, Exchange, Rows };
  Kind kind = Kind::Rows;
  std::vector<NeedEntry> need;
  StepAnswer exchange;
  Rows rows;
};

struct Routed {
  MoeLayerState state;
  MoeOutcome outcome;
};

struct TopK {
  std::vector<uint64_t> ids;
  std::vector<float> weights;
};

// One row's experts and weights; a NaN compared by the sort panics.
base::Result<TopK> router_top_k(std::span<const float> scores, uint64_t k, spec::Gating gating, bool renormalize,
                                float route_scale, const std::optional<std::vector<float>>& bias);

// FNV-1a over every row's selected ids, 0xff after each row.
uint32_t route_hash(const std::vector<std::vector<uint64_t>>& ids);

// The names of expert e's tensors, with the row-group suffix of group g for
// the row-cut layouts.
std::vector<std::string> expert_tensor_names(const spec::ExpertLayout& layout, uint64_t e, uint64_t g);

// The expert range of the layer for this rank (whole experts per rank on a
// cut store whose experts are not in row groups; all experts otherwise).
std::pair<uint64_t, uint64_t> expert_range(const spec::MoeSpec& moe, bool cut, uint64_t rank, uint64_t ranks);

base::Result<Routed> moe_route_step(kernels::fan::Fan& fan, const MoeArgs& args, const spec::MoeSpec& moe, const Rows& rows);

base::Result<Routed> moe_route(kernels::fan::Fan& fan, const MoeArgs& args, const spec::MoeSpec& moe, MoeLayerState state,
                               const Rows& scores, std::optional<Rows> latent);

// Runs the kept experts of a layer waiting in AwaitExperts and finishes the
// MoE; `batched` picks the multi-matrix form (the per-unit form otherwise).
base::Result<Routed> moe_experts(kernels::fan::Fan& fan, const MoeArgs& args, const spec::MoeSpec& moe, MoeLayerState state,
                                 bool batched, uint64_t& routed_pairs);

base::Result<Routed> moe_experts_run(kernels::fan::Fan& fan, const MoeArgs& args, const spec::MoeSpec& moe, MoeLayerState state,
                                     Rows routed);

// The floats per row rank u of n sends in a route exchange: its 128-row
// groups of the latent rows, then of the router scores (none for a router
// every rank computes whole).
std::pair<uint64_t, uint64_t> route_part_widths(const spec::MoeSpec& moe, uint64_t u, uint64_t n);

// Continues a MoE layer parked in AwaitRoute, AwaitLatent or AwaitMlp with
// every rank's part of its exchange (rank order).
base::Result<Routed> moe_exchange_resume(kernels::fan::Fan& fan, const MoeArgs& args, const spec::MoeSpec& moe, MoeLayerState state,
                                         ExchangeKind kind, uint64_t layer,
                                         const std::vector<std::vector<float>>& parts);

// down(act(gate(x)) * up(x)) of every row, `width` wide; on a cut store over
// this rank's 128-row blocks of the intermediate (a last partial block
// included), a partial sum over them.
base::Result<Rows> mlp_rows_run(kernels::fan::Fan& fan, const MoeArgs& a, const spec::ActSettings& act, uint64_t intermediate,
                                uint64_t width, const std::string& gate, const std::string& up,
                                const std::string& down, const Rows& rows);

// The rows through the optional MoE norm (eps 1e-6 whatever the model's).
base::Result<Rows> rows_norm_opt(kernels::fan::Fan& fan, const Rows& rows, const std::optional<std::string>& name,
                                 uint64_t width, const kernels::WeightReader& reader);

}  // namespace moe_compute::forward
