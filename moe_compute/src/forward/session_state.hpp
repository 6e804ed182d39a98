// The step state of one forward session: the rows of the current step, the
// per-layer caches by mixer kind, the n-gram state, the exchange a step left
// pending, the MoE layer that waits for its experts, the stage accumulators,
// and the order state every step checks before it touches anything.
//
// Owned by the session's state lock; every operation here runs under it, on
// one thread at a time (the row work of a step fans out and is joined before
// the step goes on).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/result.hpp"
#include "moe_compute/src/forward/step_answer.hpp"
#include "moe_compute/src/kernels/mix_delta.hpp"
#include "moe_compute/src/kernels/mix_mla.hpp"
#include "moe_compute/src/kernels/ngram_ple.hpp"
#include "moe_compute/src/spec/fwd_spec.hpp"

namespace moe_compute::forward {

using Rows = std::vector<std::vector<float>>;

// K and V of a snapshot, shared by every text that continues from it.
struct KvBase {
  std::vector<float> k, v;
};

// One text's own K and V positions after its optional shared base. Grows
// by appending (geometric capacity), never copied.
struct KvText {
  std::vector<float> k, v;
  std::shared_ptr<const KvBase> base;
  // Whole positions of `width` values (base and own).
  uint64_t positions(uint64_t width) const;
};

enum class LayerTag : int8_t { None = -1, Kv = 0, Delta = 1, Mla = 2 };

struct LayerState {
  LayerTag tag = LayerTag::None;
  std::vector<KvText> kv;          // Kv: one per text
  std::vector<kernels::DeltaState> delta;   // Delta: one per text
  std::vector<kernels::LatentCache> mla;    // Mla: one per text
  // Mla: the shared base a text's pre_latent / pre_kpe spans point into
  // (latent in k, rope in v); empty for a text that continues from none.
  std::vector<std::shared_ptr<const KvBase>> mla_base;
};

// One expert and the (row, slot) pairs routed to it, in row order.
struct ExpertRows {
  uint64_t expert = 0;
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
};

enum class MoeWait : uint8_t { AwaitRoute = 0, AwaitExperts = 1, AwaitLatent = 2, AwaitMlp = 3 };
const char* moe_wait_name(MoeWait w);

// What a MoE layer keeps between its route and its experts.
struct MoeLayerState {
  Rows rows;  // the rows the MoE received (the dense branch's input)
  Rows x;     // the MoE input rows
  std::vector<ExpertRows> kept;
  std::optional<Rows> latent;
  std::vector<std::vector<uint64_t>> ids;  // per row, in selection order
  std::vector<std::vector<float>> weights;
  std::optional<Rows> scores;
  uint32_t route_hash = 0;
  MoeWait wait = MoeWait::AwaitRoute;
};

// The MoE layer parked for its experts step.
struct AwaitingExperts {
  Rows h;
  MoeLayerState route;
  uint64_t layer = 0;
};

// The exchange a step left for its resume (several ranks only).
struct PendingExchange {
  ExchangeKind kind = ExchangeKind::Embed;
  uint64_t layer = 0;
  std::vector<uint32_t> ids;                 // Embed: the step's tokens; Head: the asked ids
  std::vector<std::vector<uint32_t>> texts;  // Embed: the texts' token lists
  bool sample = false;                       // Head
  Rows h;                                    // dense or MoE Mlp, Route, Latent
  std::optional<MoeLayerState> route;        // MoE kinds
};

struct HeadAnswer {
  bool sample = false;
  Rows rows;                  // logits: per answered text
  std::vector<uint32_t> ids;  // logits: the ids answered; sample: the sampled ids
};

using StageList = std::vector<std::pair<std::string, uint64_t>>;

struct SessionState {
  std::optional<PendingExchange> pending;
  Rows stream_rows;
  Rows ple_rows;
  std::vector<uint32_t> row_text;
  std::vector<uint32_t> row_pos;
  std::vector<std::pair<uint64_t, uint64_t>> text_rows;
  StageList stage_times;
  StageList stage_bytes;
  std::vector<LayerState> layer_states;
  std::vector<uint32_t> fed;
  std::vector<Rows> block_history;
  std::vector<uint32_t> step_ids;
  std::vector<kernels::NgramState> ngram_texts;
  Rows injections;
  std::optional<AwaitingExperts> awaiting_experts;
  std::optional<kernels::NgramTables> ngram_hash;
  std::optional<HeadAnswer> head_answer;
  std::shared_ptr<const spec::FwdSpec> spec;
  uint64_t next_layer = 0;
  uint64_t rank = 0, size = 1;
  bool poisoned = false;
};

// ---- Texts ------------------------------------------------------------------

inline constexpr std::string_view kPoisonedText = "fwd_poisoned: an earlier step failed; open a new session";

// ---- Building ---------------------------------------------------------------

// A fresh state: per-layer caches empty (delta states zeroed at their size),
// n-gram texts and hash parameters when the model has the n-gram layer.
SessionState state_init(std::shared_ptr<const spec::FwdSpec> spec, uint64_t texts, uint64_t next_layer, uint64_t rank,
                        uint64_t size);

// Whether the session's rank and size can run the model at all.
base::Status tp_spec_check(const spec::FwdSpec& spec, uint64_t rank, uint64_t size);

// Whether a MoE layer's expert row groups can be shared by `ranks` ranks.
base::Status expert_cut_check(uint64_t ranks, const spec::MoeSpec& moe, const spec::MoeNames& names);

// ---- The width hint -----------------------------------------------------------

// KORVEL_DECODE_ROWS, read once per process: 8 when unset or malformed.
uint64_t decode_rows();
// The parse rule, for tests: the value of a set variable.
uint64_t decode_rows_parse(std::string_view text);

// ---- Stage accumulators -------------------------------------------------------

void timing_add(StageList& list, std::string_view name, uint64_t amount);
inline void stage_bytes_add(StageList& list, std::string_view name, uint64_t bytes) { timing_add(list, name, bytes); }

// ---- Order checks ---------------------------------------------------------------

// The kind of the pending exchange as refusal texts print it.
std::string pending_text(const PendingExchange& p);

base::Status finish_order_check(const SessionState& s);
base::Status prefix_order_check(const SessionState& s);

// The row share of a cut of `units` among `ranks` (Rank shares of the model).
std::pair<uint64_t, uint64_t> block_range(uint64_t units, uint64_t rank, uint64_t ranks);

}  // namespace moe_compute::forward
