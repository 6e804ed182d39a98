/*
 * Collects expert pairs into an ordered set, so a pair seen again adds nothing, and writes that
 * set out as bytes. Successive folds depend on each other, because each one keeps its ids for
 * pairing with the next layer's. Taking the result goes in a fixed order: size, allocate, write,
 * then empty the slot.
 */
#include "moe_compute/src/kernels/coaccess_fold.hpp"

#include <algorithm>
#include <string>

namespace moe_compute::kernels {

void CoaccessFold::fold(uint64_t layer, std::span<const uint64_t> experts) {
  if (!on) return;
  current.clear();
  for (uint64_t e : experts) {
    if (e < per_layer) {
      current.push_back(base + item_base + per_layer * layer + e);
    } else {
      ++dropped;
    }
  }
  for (size_t k = 0; k < current.size(); ++k) {
    const uint64_t d = current[k];
    for (size_t l = k + 1; l < current.size(); ++l) {
      // Ordering the two ids makes the pair the same triple whichever expert was routed first.
      set.insert({std::min(d, current[l]), std::max(d, current[l]), 4});
    }
    if (anchor6) set.insert({*anchor6, d, 6});
    if (anchor7) set.insert({*anchor7, d, 7});
  }
  // A jump back to an earlier layer, as from 5 to 0, fails this test and pairs nothing.
  if (previous_layer && layer == *previous_layer + 1) {
    const size_t n = std::min(previous.size(), current.size());
    for (size_t i = 0; i < n; ++i) set.insert({previous[i], current[i], 5});
  }
  std::swap(previous, current);
  previous_layer = layer;
}

void CoaccessFold::write_records(uint8_t* out) const {
  for (const CoaccessTriple& t : set) {
    const uint64_t w[3] = {t.a, t.b, t.kind};
    for (uint64_t v : w) {
      for (int i = 0; i < 8; ++i) *out++ = static_cast<uint8_t>(v >> (8 * i));
    }
  }
}

base::Result<uint64_t> coaccess_take(std::optional<CoaccessFold>& slot, const std::function<uint8_t*(uint64_t)>& alloc) {
  const uint64_t bytes = slot ? slot->record_bytes() : 0;
  uint8_t* out = alloc(bytes);
  if (out == nullptr) return base::error("coaccess_take: alloc " + std::to_string(bytes) + " B");
  if (!slot) return uint64_t{0};
  slot->write_records(out);
  const uint64_t dropped = slot->dropped;
  slot.reset();
  return dropped;
}

}  // namespace moe_compute::kernels
