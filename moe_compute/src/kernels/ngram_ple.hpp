// The hashed n-gram per-layer embeddings of one layer: every new token's
// n-grams hash into embedding ids, whose rows (fetched once per distinct id
// from sharded bf16 tables) are projected to one key per residual stream
// and one shared value; the value is gated per stream by the agreement of
// the stream with its key, normed, smoothed by a short dilated causal
// convolution over the text's positions, and answered as one row of stream
// floats per token. The per-text state (the last tokens, the convolution
// history, the position) advances only when a call succeeds.
//
// Fan jobs write only their own results; the states are read before and
// written after the Fan work, on the calling thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/src/result.hpp"
#include "moe_compute/src/kernels/call_spans.hpp"
#include "moe_compute/src/kernels/fan.hpp"
#include "moe_compute/src/spec/fwd_spec.hpp"

namespace moe_compute::kernels {

class WeightReader;

struct NgramTables {
  std::vector<uint64_t> multipliers;  // at least N
  std::vector<int64_t> vocab_sizes;   // (N - 1) x K, order-major
  std::vector<int64_t> offsets;       // running sums of the sizes
  uint64_t total_rows = 0;
};

// The tables a spec derives: table i takes the (a n + i)-th prime at or
// above base; odd multipliers from SplitMix64 of the seed.
NgramTables ngram_hash_params(const spec::NgramPleSpec& s);

// For every token from index N - 1 on: (N - 1) x K ids, order-major, head
// minor. `tokens` are the N - 1 kept tokens then the new ones. Short tables,
// a vocab size of 0, or -1 with the most negative hash panic.
std::vector<int32_t> ngram_ids(const spec::NgramPleSpec& s, const NgramTables& t, std::span<const uint32_t> tokens);

struct NgramState {
  std::vector<uint32_t> tokens;  // exactly N - 1
  fan::F32Rows history;          // at most (C - 1) x N rows of S x D floats
  int32_t position = 0;
};

std::vector<std::string> ple_weight_names(const std::string& prefix);

// The three model buffers against the tables.
base::Status ngram_buffers_check(const NgramTables& t, const std::string& prefix, const WeightReader& reader);

// One output row of S x D floats per call row, or a refusal; on success
// every spanned text's state advances.
base::Result<fan::F32Rows> ngram_ple_block(fan::Fan& fan, const spec::NgramPleSpec& s, const NgramTables& t,
                                           const std::string& prefix, std::vector<NgramState>& states,
                                           std::span<const CallSpan> spans, std::span<const uint32_t> token_ids,
                                           const fan::F32Rows& stream_rows, const WeightReader& reader);

}  // namespace moe_compute::kernels
