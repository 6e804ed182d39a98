// Tensor names: the per-family weight-name tables the readers store in the
// spec, and the tensors (with their rows) each stage of a pass reads on one
// rank of a tensor-parallel group. Pure functions of the spec.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "moe_compute/src/spec/fwd_spec.hpp"

namespace moe_compute::spec {

// "{}layers.{}." and "{}layers.{}.{}".
std::string layer_stem(std::string_view prefix, uint64_t layer);
std::string layer_tensor_name(std::string_view prefix, uint64_t layer, std::string_view suffix);
// "{}#g{:04}".
std::string row_group_name(std::string_view name, uint64_t group);

MoeNames gemma4_moe_names(const std::string& stem);
MoeNames kimi_moe_names(const std::string& stem);
// The "{}mlp.{}" tables of mistral4 (shared experts when asked) and qwen4_exp.
MoeNames mistral_moe_names(const std::string& stem, bool shared);
MoeNames qwen4_exp_moe_names(const std::string& stem);
PleNames gemma_ple_names();
PleNames embedding_gemma_ple_names();

// One entry of a MoE layer's tensor list with its row extent.
struct MoeTensor {
  enum class Extent : uint8_t { Whole, Rows, Cols };
  std::string name;
  Extent extent = Extent::Whole;
  uint64_t count = 0;
};
std::vector<MoeTensor> moe_layer_tensors(const MoeNames& names, const MoeSpec& spec);

// The rank share of k units among n ranks: [k*r/n, k*(r+1)/n).
struct Share {
  uint64_t first = 0, end = 0;
};
Share rank_share(uint64_t units, uint64_t r, uint64_t n);

// The ids of `ids` that rank r of n owns, ascending without repeats.
std::vector<uint32_t> tp_owner(uint64_t vocab, bool cut, uint64_t r, uint64_t n, std::span<const uint32_t> ids);

// unit, total, [first, end), axis (1 output rows, 0 input columns, 2 not cut).
struct TpCut {
  uint64_t unit = 0, total = 0, first = 0, end = 0;
  uint8_t axis = 2;
};
TpCut tp_tensor_rows(const FwdSpec& spec, size_t layer, std::string_view name, uint64_t r, uint64_t n);

std::vector<std::string> mla_layer_names(bool q_low_rank, bool output_gate, std::string_view prefix);
std::vector<std::string> delta_layer_names(uint32_t gate_kind, bool full_gate, std::string_view prefix);
std::vector<std::string> hyper_layer_names(std::string_view prefix, bool inject);
std::vector<std::string> ple_weight_names(std::string_view prefix);

// The stage a name query asks about.
struct FwdStage {
  enum class Kind : uint8_t { Begin, BeginIds, Layer, Finish, FinishIds };
  Kind kind = Kind::Begin;
  uint64_t layer = 0;
  std::vector<uint32_t> ids;
};

// Rows of a TensorNeed: the whole tensor, the step's token ids, or a list.
struct WholeRows {};
struct CallIds {};
using TensorRows = std::variant<WholeRows, CallIds, std::vector<uint32_t>>;

struct TensorNeed {
  std::string name;
  TensorRows rows;
};

// REQUIRES: r < n, and a Layer stage's index below the layer count.
std::vector<TensorNeed> model_tensor_names(const FwdSpec& spec, const FwdStage& stage, uint64_t r, uint64_t n);
uint64_t model_name_count(const FwdSpec& spec, uint64_t r, uint64_t n);

}  // namespace moe_compute::spec
