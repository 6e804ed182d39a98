/*
 * Walks one node record inside a page and sorts its edge destinations into the caller's lists,
 * which accumulate over calls, so one limit bounds them together.
 */
#include "orvane_engine/src/motor/graph_readahead.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace orvane_engine::motor {

namespace {

constexpr uint64_t kContainer = 64;
constexpr uint64_t kLastContainer = 4096 - kContainer;       // 4032
constexpr uint64_t kLastHeaderWithEdge = kLastContainer - kContainer;  // 3968

uint64_t u64_at(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

Gathered gather_node_record(const uint8_t* page, uint64_t id, uint64_t position, size_t limit, DestLists& lists) {
  // Turning away positions past 4032 first keeps the read of the header byte inside the page.
  if (position > kLastContainer) return Gathered::kCrossing;
  if ((page[position] & 0xF0) != 0x10) return Gathered::kNone;
  // A header at 4032 leaves no room for an edge in this page; one at 3968 leaves room for one, at
  // 4032.
  if (position > kLastHeaderWithEdge) return Gathered::kCrossing;
  const size_t before = lists.total();
  for (uint64_t at = position + kContainer; at <= kLastContainer && lists.total() < limit; at += kContainer) {
    const uint8_t* c = page + at;
    const uint8_t kind = c[0];
    // The first container that is not an edge of this id ends the record, whereas self-loops and
    // unusable weights are only stepped over.
    if ((kind & 0xF0) != 0x20 || u64_at(c + 16) != id) break;
    const uint64_t dst = u64_at(c + 24);
    if (dst == id) continue;
    if ((kind & 0x02) == 0) {
      lists.by_class[kPlain].push_back(dst);
      continue;
    }
    float w;
    std::memcpy(&w, c + 40, sizeof w);
    if (!(std::isfinite(w) && w > 0.0f)) continue;
    lists.by_class[w >= 1.0f ? kStrong : kWeak].push_back(dst);
  }
  return lists.total() > before ? Gathered::kTargets : Gathered::kNone;
}

void sort_unique(std::vector<uint64_t>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace orvane_engine::motor
