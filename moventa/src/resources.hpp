// The payloads of moventa's five resource types. The VM owns every resource
// and calls the payload's destructor when the last reference goes, on
// whichever thread drops it.
#pragma once

#include <memory>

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

// A counted reference to a parsed model spec, a forward session and a
// prefix snapshot. Their state arrives with the forward entries; until then
// the types are opened at load and no entry makes one.
struct FwdSpecRes {};
struct FwdSessRes {};
struct FwdPrefixRes {};

}  // namespace fwd_nif
}  // namespace moventa
