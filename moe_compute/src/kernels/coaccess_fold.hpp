// The expert co-access fold: which experts a token stream routes together,
// as a set of (a, b, kind) triples over global expert ids (base + the
// expert's cell item). Kind 4: two experts of one layer for one token; 5:
// the experts at one routing position in consecutive layers; 6 and 7: an
// anchor id and a routed expert.
//
// Not thread-safe: the window session keeps it behind its fold lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <vector>

#include "base/src/result.hpp"

namespace moe_compute::kernels {

struct CoaccessTriple {
  uint64_t a = 0, b = 0, kind = 0;
  auto operator<=>(const CoaccessTriple&) const = default;
};

struct CoaccessFold {
  std::optional<uint64_t> anchor7, anchor6;
  uint64_t base = 0;
  uint64_t item_base = 0;
  uint64_t per_layer = 0;
  bool on = false;
  std::optional<uint64_t> previous_layer;
  std::vector<uint64_t> previous, current;
  std::set<CoaccessTriple> set;  // ordered by (a, b, kind)
  uint64_t dropped = 0;

  // Folds the routed experts of one layer; expert numbers past the layer's
  // count only raise `dropped`.
  void fold(uint64_t layer, std::span<const uint64_t> experts);

  // Bytes of the take: 24 per triple.
  uint64_t record_bytes() const { return set.size() * 24; }
  // The triples ascending, a, b, kind as little-endian u64 each, into out
  // (record_bytes() long).
  void write_records(uint8_t* out) const;
};

// The take: the buffer for the records comes from alloc(bytes) first (null
// when it cannot be had), and only then does the fold leave `slot`, so a
// refused allocation keeps the fold for a later take. Answers the fold's
// dropped count; an absent fold answers 0 records and 0.
// REQUIRES: the caller holds the fold lock.
base::Result<uint64_t> coaccess_take(std::optional<CoaccessFold>& slot, const std::function<uint8_t*(uint64_t)>& alloc);

}  // namespace moe_compute::kernels
