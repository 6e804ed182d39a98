// Which disk of the cluster owns an object of a striped model, and the table
// of the stores this node holds.
//
// Disks are numbered 0 to NStripes - 1. The lead (backbone) ordinals rotate
// over the disks; after them, object m of group g lands on disk
// (g + m) mod NStripes, so the experts of consecutive layers rotate too.
//
// Pure functions.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/src/panic.hpp"

namespace orvane_engine::ingest {

// 0 when stripes <= 1; o mod stripes below the lead; else
// ((o - lead) / group + (o - lead) mod group) mod stripes. A group of 0 past
// the lead is a caller's fault: a panic, never a division by zero.
inline uint64_t stripe_of(uint64_t o, uint64_t lead, uint64_t group, uint64_t stripes) {
  if (stripes <= 1) return 0;
  if (o < lead) return o % stripes;
  if (group == 0) base::panic("stripe_of: ordinal " + std::to_string(o) + " is past the lead " + std::to_string(lead) +
                              " with a group of 0");
  const uint64_t j = o - lead;
  return (j / group + j % group) % stripes;
}

// Slot s holds the store of disk s, or nullptr. A later pair with the same
// slot replaces an earlier one; a slot at or past `stripes` panics. The table
// ends at the last slot the list names: disks past it hold no store here, so
// readers take a slot at or past its size as nullptr, and the stripe count
// alone never sizes it.
template <class Store>
std::vector<Store*> store_slots(const std::vector<std::pair<uint64_t, Store*>>& stores, uint64_t stripes) {
  uint64_t named = 0;
  for (const auto& [slot, store] : stores) {
    if (slot >= stripes) {
      base::panic("store slot " + std::to_string(slot) + " is not below the stripe count " + std::to_string(stripes));
    }
    named = std::max(named, slot + 1);
  }
  std::vector<Store*> slots(named, nullptr);
  for (const auto& [slot, store] : stores) slots[slot] = store;
  return slots;
}

}  // namespace orvane_engine::ingest
