#include "moe_compute/src/tokenizer/bpe_merge.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

namespace moe_compute::tokenizer {

std::optional<MergeRule> merge_lookup(const BpeTokenizer& t, uint32_t left, uint32_t right) {
  if (t.mode == TokMode::Tiktoken && (left >= t.mergeable || right >= t.mergeable)) {
    // A special is no mergeable token, yet its text may still join another
    // into one.
    if (left >= t.id_count() || right >= t.id_count()) return std::nullopt;
    std::string joined;
    joined.reserve(t.id_bytes[left].size() + t.id_bytes[right].size());
    joined.append(t.id_bytes[left]).append(t.id_bytes[right]);
    const std::optional<uint32_t> m = t.vocab.find(joined);
    if (!m) return std::nullopt;
    return MergeRule{*m, *m};
  }
  if (const MergeRule* m = t.merge_ranks.find(left, right)) return *m;
  return std::nullopt;
}

namespace {

constexpr uint32_t kNoRank = 0xFFFFFFFFu;  // above every rank: ranks are merge positions or ids

// Words up to this many ids merge by scanning their pair ranks, which beats
// the heap's bookkeeping on the short words real text is made of.
constexpr size_t kScanMergeMax = 64;

// The lowest-rank adjacent pair, leftmost among equals, merges first, until no
// pair has a rank. Short words: one rank per adjacent pair, rescanned for the
// least after each merge, and only the two pairs beside a merge looked up
// again.
void merge_scan(const BpeTokenizer& t, const uint32_t* in, size_t n, std::vector<uint32_t>& out) {
  uint32_t ids[kScanMergeMax], rank[kScanMergeMax], merged[kScanMergeMax];
  std::memcpy(ids, in, n * sizeof(uint32_t));
  auto look = [&](size_t k) {
    const MergeRule* m = t.merge_ranks.find(ids[k], ids[k + 1]);
    rank[k] = m ? m->rank : kNoRank;
    merged[k] = m ? m->merged : 0;
  };
  for (size_t k = 0; k + 1 < n; ++k) look(k);
  while (n > 1) {
    size_t best = 0;
    for (size_t k = 1; k + 1 < n; ++k) {
      if (rank[k] < rank[best]) best = k;
    }
    if (rank[best] == kNoRank) break;
    ids[best] = merged[best];
    const size_t tail = n - best - 2;  // elements after the removed one
    std::memmove(ids + best + 1, ids + best + 2, tail * sizeof(uint32_t));
    std::memmove(rank + best + 1, rank + best + 2, tail * sizeof(uint32_t));
    std::memmove(merged + best + 1, merged + best + 2, tail * sizeof(uint32_t));
    --n;
    if (best + 1 < n) look(best);
    if (best > 0) look(best - 1);
  }
  out.insert(out.end(), ids, ids + n);
}

// Long words: the merge heap, in place over prev/next links; stale candidates
// are dropped when they come up.
void merge_heap(const BpeTokenizer& t, std::vector<uint32_t>& ids, MergeScratch& s, std::vector<uint32_t>& out) {
  const auto n = static_cast<uint32_t>(ids.size());
  s.next.resize(n);
  s.prev.resize(n);
  s.alive.assign(n, 1);
  for (uint32_t k = 0; k < n; ++k) {
    s.prev[k] = k == 0 ? n : k - 1;
    s.next[k] = k + 1;  // n for the last: none
  }
  auto& heap = s.heap;
  heap.clear();
  const auto push = [&](uint32_t pos, uint32_t a, uint32_t b) {
    if (const MergeRule* m = t.merge_ranks.find(a, b)) {
      heap.push_back({pos, m->rank, a, b, m->merged});
      std::push_heap(heap.begin(), heap.end(), std::greater<>());
    }
  };
  for (uint32_t k = 0; k + 1 < n; ++k) push(k, ids[k], ids[k + 1]);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), std::greater<>());
    const MergeCandidate c = heap.back();
    heap.pop_back();
    const uint32_t p = c.pos;
    if (!s.alive[p] || ids[p] != c.left) continue;
    const uint32_t q = s.next[p];
    if (q >= n || !s.alive[q] || ids[q] != c.right) continue;
    ids[p] = c.merged;
    s.alive[q] = 0;
    s.next[p] = s.next[q];
    if (s.next[p] < n) s.prev[s.next[p]] = p;
    if (s.prev[p] < n) push(s.prev[p], ids[s.prev[p]], ids[p]);
    if (s.next[p] < n) push(p, ids[p], ids[s.next[p]]);
  }
  for (uint32_t k = 0; k < n; k = s.next[k]) out.push_back(ids[k]);
}

}  // namespace

void merge_word(const BpeTokenizer& t, std::vector<uint32_t>& ids, MergeScratch& s, std::vector<uint32_t>& out) {
  const size_t n = ids.size();
  if (n == 0) return;
  if (n == 1) {
    out.push_back(ids[0]);
    return;
  }
  // Specials never reach a word, so the table answers every lookup here.
  if (n <= kScanMergeMax) {
    merge_scan(t, ids.data(), n, out);
  } else {
    merge_heap(t, ids, s, out);
  }
}

void bpe_merge(const BpeTokenizer& t, std::vector<uint32_t>& ids, std::vector<uint32_t>& out) {
  MergeScratch s;
  merge_word(t, ids, s, out);
}

}  // namespace moe_compute::tokenizer
