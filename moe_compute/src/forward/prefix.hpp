// Snapshots of one text's caches and the sessions that continue from them.
// A snapshot freezes a text's K/V (or latent/rope) positions into a shared,
// immutable KvBase; every text that continues from it reads the base and
// appends its own rows after it, so a shared prompt is run once.
//
// REQUIRES: the state passed by reference is under its session's state lock
// (or not yet in a session). A Prefix is immutable once made.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/src/result.hpp"
#include "moe_compute/src/forward/session_state.hpp"

namespace moe_compute::forward {

struct PrefixEntry {
  LayerTag tag = LayerTag::None;
  std::shared_ptr<const KvBase> base;  // Kv, Mla
  kernels::DeltaState delta;                    // Delta
  // The layer's cache geometry in the model it was cut from: values per
  // position (K, V) for Kv and Mla, the conv and state sizes for Delta.
  uint64_t width_a = 0, width_b = 0;
};

struct Prefix {
  std::vector<PrefixEntry> entries;
  uint32_t position = 0;
  uint64_t rank = 0, size = 1;
};

base::Result<std::shared_ptr<const Prefix>> session_snapshot(const SessionState& s, uint64_t text);

// A prefix session's state before its prefixes are installed: a finished
// pass of `count` texts that have fed nothing.
base::Result<SessionState> session_from_prefixes(std::shared_ptr<const spec::FwdSpec> spec, uint64_t count, uint64_t rank,
                                                 uint64_t size);

base::Status prefix_install(SessionState& s, uint64_t text, const Prefix& prefix);

}  // namespace moe_compute::forward
