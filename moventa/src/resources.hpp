// The payloads of moventa's five resource types. The VM owns every resource
// and calls the payload's destructor when the last reference goes, on
// whichever thread drops it.
#pragma once

#include <memory>

#include "moe_compute/src/fwd_spec.hpp"
#include "moe_compute/src/hf_bpe.hpp"

namespace moventa {

// One tokenizer, built once and shared read-only by every call that holds
// the resource; the destructor frees it with all its tables.
struct TokRes {
  explicit TokRes(std::unique_ptr<moe_compute::BpeTokenizer> t) noexcept : tokenizer(std::move(t)) {}
  std::unique_ptr<moe_compute::BpeTokenizer> tokenizer;
};

// One Gemma window session. The session state arrives with the Gemma cell
// entries; until then the type is opened at load and no entry makes one.
struct WcSessionRes {};

namespace fwd_nif {

// One counted reference to an immutable model spec; every session made from
// it holds a reference of its own, so the spec goes with the last of them.
struct FwdSpecRes {
  explicit FwdSpecRes(std::shared_ptr<const moe_compute::FwdSpec> s) noexcept : spec(std::move(s)) {}
  std::shared_ptr<const moe_compute::FwdSpec> spec;
};

// A forward session and a prefix snapshot. Their state arrives with the
// session entries; until then the types are opened at load and no entry
// makes one.
struct FwdSessRes {};
struct FwdPrefixRes {};

}  // namespace fwd_nif
}  // namespace moventa
