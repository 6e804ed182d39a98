// Multi-head latent attention: per text and position the cache keeps one
// normalised latent (kv_lora floats) and one roped key (r floats); each
// head's query is absorbed into latent space, attends over the cached
// latents, and the latent result is projected per head to values after.
// Here: the per-row preparation, the per-head absorbed GEMMs, the latent
// attention of one (span, head) item and the regrouping between them.
//
// Items and rows write only their own results and read shared caches,
// queries and settings; the mixer appends to the caches between the absorb
// and the attention, never while jobs run.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/src/result.hpp"
#include "moe_compute/src/kernels/call_spans.hpp"
#include "moe_compute/src/kernels/fan.hpp"
#include "moe_compute/src/kernels/gemm_tile.hpp"
#include "moe_compute/src/kernels/norms.hpp"

namespace moe_compute::kernels {

class WeightReader;

struct MlaSettings {
  uint64_t heads = 0;  // local heads H
  uint64_t nope = 0, rope = 0, kv_lora = 0, v = 0;
  uint64_t q_head = 0;  // query head width G = nope + rope
  bool rope_on = false, rope_interleave = false;
  float theta = 10000.0f;
  std::optional<std::vector<float>> factors;
  bool pos_scaling = false;
  float beta = 0.0f, span = 1.0f;
  float scale = 1.0f;
  spec::NormSettings kv_norm;
  std::vector<float> kv_norm_w;
};

struct MlaRowPrep {
  fan::F32Row latent, k_pe, q_nope, q_pe;
};

// One call row: its query row (H x G) and its kv_a row (kv_lora + r).
MlaRowPrep mla_row_prep(const MlaSettings& s, std::span<const float> q_row, std::span<const float> kv_a_row,
                        uint32_t pos);
// Every call row as Fan row bands, results in row order.
std::vector<MlaRowPrep> mla_row_prep_rows(fan::Fan& fan, const MlaSettings& s, const fan::F32Rows& q_rows,
                                          const fan::F32Rows& kv_a_rows, std::span<const uint32_t> positions);
// rms_norm_row of every row (the q_a_proj outputs), as a Fan row map.
fan::F32Rows mla_norm_rows(fan::Fan& fan, const spec::NormSettings& s, std::span<const float> weight,
                           const fan::F32Rows& rows);

// Per head j in [first, end): every call row's q_nope slice of head j.
std::vector<ActRows> mla_head_slices(const std::vector<MlaRowPrep>& preps, uint64_t first, uint64_t end,
                                     uint64_t nope);

// One request per local head n: rows [a (first + n), a (first + n + 1)) of
// `name` (group first + n of it when the store is cut), all in one Fan pass.
base::Result<std::vector<fan::F32Rows>> mla_head_gemms(fan::Fan& fan, const WeightReader& reader,
                                                       uint64_t first_head, bool cut, const std::string& name,
                                                       uint64_t a, uint64_t in_width,
                                                       const std::vector<ActRows>& per_head, uint64_t heads);

// A text's latent cache: an optional shared prefix, then its own rows.
struct LatentCache {
  std::span<const float> pre_latent, pre_kpe;
  std::vector<float> latent, kpe;
};

struct MlaItem {
  std::vector<float> out;  // span rows x kv_lora, zeroed
  uint64_t span = 0;
};

// What every item of one step reads.
struct MlaAttnInputs {
  const MlaSettings* s = nullptr;
  std::span<const CallSpan> spans;
  std::vector<const LatentCache*> caches;        // per span
  const std::vector<fan::F32Rows>* latent_q = nullptr;  // per head, per call row
  const std::vector<MlaRowPrep>* preps = nullptr;        // per call row
};

void mla_latent_attention(const MlaAttnInputs& in, uint64_t index, MlaItem& item);
// Items span-major (head = index mod H), run as Fan bands.
std::vector<MlaItem> mla_attention_items(fan::Fan& fan, const MlaAttnInputs& in);

// Per local head, over all call rows: the item slice of that row.
std::vector<ActRows> mla_out_slices(const std::vector<MlaItem>& items, std::span<const CallSpan> spans, uint64_t rows,
                                    uint64_t heads, uint64_t kv_lora);

}  // namespace moe_compute::kernels
