// The family readers behind model_spec_read: each checks that a parsed
// config.json is one the forward pass implements and fills one FwdSpec, or
// answers a refusal text that begins "MODEL_RED". They keep no state.
#pragma once

#include <optional>
#include <string>

#include "moe_compute/src/spec/fwd_spec.hpp"

// Binds `var` to the value of a Fallible expression, or answers its refusal.
#define SPEC_TRY(var, expr)                                \
  auto var##_r = (expr);                                   \
  if (!var##_r.ok()) return json::err(var##_r.take_error()); \
  const auto var = var##_r.value()

namespace moe_compute::spec {

using Prefix = std::optional<std::string>;

json::Fallible<FwdSpec> qwen3_read(const json::JsonValue& root, const std::optional<PoolingSpec>& pooling, const Prefix& prefix);
json::Fallible<FwdSpec> qwen4_exp_read(const json::JsonValue& root, const Prefix& prefix);
json::Fallible<FwdSpec> gemma4_read(const json::JsonValue& root, const Prefix& prefix);
json::Fallible<FwdSpec> embedding_gemma2_read(const json::JsonValue& root, const std::optional<PoolingSpec>& pooling,
                                        const Prefix& prefix);
json::Fallible<FwdSpec> mistral_read(const json::JsonValue& root, const Prefix& prefix);
json::Fallible<FwdSpec> kimi_read(const json::JsonValue& root, const Prefix& prefix);

// One divisor per rotary pair of a YaRN rope.
std::vector<float> yarn_freq_factors(uint64_t d, bool truncate, double base, double factor, double beta_fast,
                                     double beta_slow, double original_max_position);

// n copies of one layer, for the uniform decoders.
std::vector<LayerSpec> layers_from_template(const LayerSpec& layer, uint64_t n);

// The refusal of a model whose sizes multiply past 64 bits (the vocabulary
// shown once it has been read), and the check a uniform reader makes before
// it builds n copies of its layer.
json::Err sizes_refusal(uint64_t layers, uint64_t hidden, std::optional<uint64_t> vocab);
json::Status uniform_layers_fit(const LayerSpec& layer, uint64_t layers, uint64_t hidden, uint64_t vocab);

// The text config of the readers that fall back to the root: the root's
// `text_config` when it is an object, else the root.
const json::JsonValue& text_config_or_root(const json::JsonValue& root, bool& wrapped);

inline NormSettings plain_norm(float eps, float offset = 0.0f) { return NormSettings{0, eps, offset}; }

}  // namespace moe_compute::spec
