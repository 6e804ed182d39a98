/*
 * Collects the nearest candidates of a search in a bounded heap and merges finished lists into
 * one. candidate_insert fills a CandidateList, take_sorted empties it in ascending order, and
 * top_k_select relies on that order in its inputs. Past 32 entries, ids_ counts the held copies of
 * each id and must stay in step with the heap.
 */
#include "orvane_engine/src/vectors/candidates.hpp"

#include <algorithm>
#include <queue>
#include <unordered_set>

namespace orvane_engine::vectors {

namespace {

// Lists up to this size find a held id by walking the heap.
constexpr size_t kLinearIds = 32;

// Max-heap on the candidate order: the worst candidate at the front.
bool heap_less(const Candidate& a, const Candidate& b) noexcept { return candidate_before(a, b); }

}  // namespace

std::vector<Candidate> CandidateList::take_sorted() {
  std::vector<Candidate> out = std::move(heap_);
  heap_.clear();
  ids_.clear();
  sort_candidates_by_distance(out);
  return out;
}

void candidate_insert(CandidateList& list, uint64_t id, uint64_t capacity, bool repeated_id, float distance) {
  if (capacity == 0) return;
  std::vector<Candidate>& heap = list.heap_;
  const Candidate offer{distance, id};
  const bool full = heap.size() >= capacity;
  // A full list takes only what beats its worst; a held copy of the id is
  // then no worse than that worst, so this test comes first in both modes.
  if (full && !candidate_before(offer, heap.front())) return;
  if (repeated_id) {
    const bool held = heap.size() > kLinearIds ? list.ids_.count(id) != 0
                              : std::any_of(heap.begin(), heap.end(), [&](const Candidate& c) { return c.id == id; });
    if (held) {
      const auto it = std::find_if(heap.begin(), heap.end(), [&](const Candidate& c) { return c.id == id; });
      // Compares keys, not floats: a held +0 has key 0 and an offered -0 key -1, so the offer
      // wins.
      if (!(total_order_key(distance) < total_order_key(it->distance))) return;
      it->distance = distance;
      // The lowered entry may sit anywhere in the heap, so the whole order is rebuilt; the id
      // stays, so ids_ needs no change.
      std::make_heap(heap.begin(), heap.end(), heap_less);
      return;
    }
  }
  const bool tracked = heap.size() > kLinearIds;
  if (full) {
    std::pop_heap(heap.begin(), heap.end(), heap_less);
    if (tracked) {
      // pop_heap has moved the evicted worst to the back; its id stays counted while another copy
      // is held.
      const auto it = list.ids_.find(heap.back().id);
      if (it != list.ids_.end() && --it->second == 0) list.ids_.erase(it);
    }
    heap.back() = offer;
  } else {
    heap.push_back(offer);
  }
  std::push_heap(heap.begin(), heap.end(), heap_less);
  if (heap.size() > kLinearIds) {
    if (!tracked) {
      // Growing from 32 to 33 entries counts all 33, the new offer included; later inserts add
      // just their own id.
      for (const Candidate& c : heap) ++list.ids_[c.id];
    } else {
      ++list.ids_[id];
    }
  }
}

std::vector<Candidate> top_k_select(std::span<const std::vector<Candidate>> lists, uint64_t k) {
  std::vector<Candidate> out;
  if (k == 0) return out;
  uint64_t total = 0;
  for (const auto& l : lists) total += l.size();
  out.reserve(static_cast<size_t>(std::min(total, k)));
  struct Head {
    Candidate c;
    size_t list;
    size_t at;
  };
  auto later = [](const Head& a, const Head& b) {
    if (candidate_before(b.c, a.c)) return true;
    if (candidate_before(a.c, b.c)) return false;
    return a.list > b.list;
  };
  std::priority_queue<Head, std::vector<Head>, decltype(later)> heads(later);
  for (size_t i = 0; i < lists.size(); ++i) {
    if (!lists[i].empty()) heads.push({lists[i][0], i, 0});
  }
  std::unordered_set<uint64_t> taken;
  while (!heads.empty() && out.size() < k) {
    const Head h = heads.top();
    heads.pop();
    // The first copy of an id is its nearest: with lists (1.0, 7), (3.0, 9) and (2.0, 7) and k =
    // 2, (2.0, 7) is skipped and (3.0, 9) comes second.
    if (taken.insert(h.c.id).second) out.push_back(h.c);
    if (h.at + 1 < lists[h.list].size()) heads.push({lists[h.list][h.at + 1], h.list, h.at + 1});
  }
  return out;
}

void sort_candidates_by_distance(std::vector<Candidate>& list) {
  std::sort(list.begin(), list.end(), candidate_before);
}

}  // namespace orvane_engine::vectors
