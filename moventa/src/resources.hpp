// The payloads of moventa's five resource types. The VM owns every resource
// and calls the payload's destructor when the last reference goes, on
// whichever thread drops it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "moe_compute/src/kernels/coaccess_fold.hpp"
#include "moe_compute/src/forward/session.hpp"
#include "moe_compute/src/spec/fwd_spec.hpp"
#include "moe_compute/src/gemma/gemma_steps.hpp"
#include "moe_compute/src/tokenizer/hf_bpe.hpp"

namespace moventa {

// One tokenizer, built once and shared read-only by every call that holds
// the resource; the destructor frees it with all its tables.
struct TokRes {
  explicit TokRes(std::unique_ptr<moe_compute::tokenizer::BpeTokenizer> t) noexcept : tokenizer(std::move(t)) {}
  std::unique_ptr<moe_compute::tokenizer::BpeTokenizer> tokenizer;
};

// One Gemma window session: the running state of one token stream behind
// the stage lock, the co-access fold behind the fold lock. Lock order: stage
// then fold; the take holds the fold lock alone. A panic inside a step
// releases the lock it held (scoped guards), so it never poisons the session.
struct WcSessionRes {
  explicit WcSessionRes(moe_compute::kernels::CoaccessFold f) : fold(std::move(f)) {}
  std::mutex stage_mu;
  moe_compute::gemma::WcStage stage;  // GUARDED_BY(stage_mu)
  std::mutex fold_mu;
  std::optional<moe_compute::kernels::CoaccessFold> fold;  // GUARDED_BY(fold_mu); absent after the take
};

namespace fwd_nif {

// One counted reference to an immutable model spec; every session made from
// it holds a reference of its own, so the spec goes with the last of them.
struct FwdSpecRes {
  explicit FwdSpecRes(std::shared_ptr<const moe_compute::spec::FwdSpec> s) noexcept : spec(std::move(s)) {}
  std::shared_ptr<const moe_compute::spec::FwdSpec> spec;
};

// One forward session (its locks, state, lend and window: FwdSession). The
// destructor gives back every lease the session still holds.
struct FwdSessRes {
  FwdSessRes(std::shared_ptr<const moe_compute::spec::FwdSpec> spec, uint64_t texts, uint64_t rank, uint64_t size)
      : session(std::move(spec), texts, rank, size) {}
  moe_compute::forward::FwdSession session;
};

// One immutable prefix snapshot; its caches are shared with every session
// text that continues from it.
struct FwdPrefixRes {
  explicit FwdPrefixRes(std::shared_ptr<const moe_compute::forward::Prefix> p) noexcept : prefix(std::move(p)) {}
  std::shared_ptr<const moe_compute::forward::Prefix> prefix;
};

}  // namespace fwd_nif
}  // namespace moventa
