// The begin and the continuation of a forward session: one step row per new
// token of every text, its embedding row, the per-layer inputs of models
// with per-layer embeddings, each row's text and position, and the n-gram
// table rows the step will need.
//
// REQUIRES: the session's state lock held (the state passed by reference).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/src/result.hpp"
#include "moe_compute/src/forward/session_state.hpp"
#include "moe_compute/src/kernels/fan.hpp"
#include "moe_compute/src/kernels/weight_reader.hpp"

namespace moe_compute::forward {

using Texts = std::vector<std::vector<uint32_t>>;

struct Begun {
  SessionState state;
  StepAnswer answer;
};

// A new state with the texts' rows fed, or the refusal (nothing is made).
base::Result<Begun> session_begin(kernels::fan::Fan& fan, std::shared_ptr<const spec::FwdSpec> spec, const Texts& texts,
                                  const kernels::WeightReader& reader, uint64_t rank, uint64_t size);

// The next pass over further tokens of the same texts; a refusal leaves the
// state as it was (but for an untaken head answer, which is gone).
base::Result<StepAnswer> session_continue(kernels::fan::Fan& fan, SessionState& s, const Texts& texts, uint64_t count,
                                          const kernels::WeightReader& reader);

base::Result<StepAnswer> begin_rows(kernels::fan::Fan& fan, SessionState& s, const Texts& texts, const kernels::WeightReader& reader);

// Completes the step from the full embedding rows, one per step row.
base::Status embed_rows_finish(kernels::fan::Fan& fan, SessionState& s, const Texts& texts, Rows rows,
                               const kernels::WeightReader& reader);

// The n-gram table rows the step's tokens hash to, as need entries.
base::Result<std::vector<NeedEntry>> ngram_needs(const SessionState& s, const Texts& texts);

// Whether the reader already holds every tensor of a need list.
bool need_held(const kernels::WeightReader& reader, const std::vector<NeedEntry>& entries);

// The number of tokens in the texts, refused when the count or the rows it
// sizes would pass what memory can hold.
base::Result<uint64_t> token_count(const Texts& texts);

}  // namespace moe_compute::forward
