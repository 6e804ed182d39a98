/*
 * Finds needle occurrences that run across chained pieces, in two passes and a join. Checking a
 * piece appends flat records to a collection: a seam for the heads it ends with, a candidate for
 * each tail or middle. The first pass's records name the neighbouring pieces worth a look at full
 * length, and a second collect with those wants, sealed beforehand, records them. The join then
 * follows the chains from each head through middles to a tail. Collections that share a budget
 * draw their room from it in chunks.
 */
#include "orvane_engine/src/scan/pattern/pattern_seams.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvane_engine::scan {
namespace {

uint64_t u64_at(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
uint32_t u32_at(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
// Little-endian on the machines this builds for: the bytes of v as they lie
// in memory.
void put(std::vector<uint8_t>& out, uint64_t v, int width) {
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(width));
  std::memcpy(out.data() + at, &v, static_cast<size_t>(width));
}

void sort_unique(std::vector<uint64_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

struct PairHash {
  size_t operator()(const std::pair<uint64_t, uint32_t>& k) const {
    // The multiplication spreads a small offset over the whole word, so that it does not merely
    // flip the id's low bits.
    return runtime::KeyedU64Hash{}(k.first ^ (static_cast<uint64_t>(k.second) * 0x9E3779B97F4A7C15ull));
  }
};

}  // namespace

// Decides whether one more record fits; the caller raises held itself. Without a budget the limit
// is final. Each refusal counts one dropped record and sets over_cap, which stays set.
bool PatternCollection::admit() {
  if (held < limit) return true;
  if (!budget) {
    over_cap = true;
    ++dropped;
    return false;
  }
  uint64_t r = budget->remaining.load();
  // A failed exchange reloads r, so after the loop r is what remained just before this claim. A
  // rest smaller than a chunk is taken whole, and 0 means nothing was left.
  while (!budget->remaining.compare_exchange_weak(r, r < kBudgetChunk ? 0 : r - kBudgetChunk)) {
  }
  if (r == 0) {
    over_cap = true;
    ++dropped;
    return false;
  }
  limit += std::min(r, kBudgetChunk);
  return true;
}

void PatternCollection::push_seam(uint64_t next, uint32_t mask) {
  if (!admit()) return;
  ++held;
  put(seams, next, 8);
  put(seams, mask, 4);
}

// The layout is fixed: id at byte 0, next at 8, offset at 16, kind at 20 (1 for a tail, 0 for a
// middle). The readers below use these positions directly.
void PatternCollection::push_candidate(uint64_t id, uint64_t next, uint32_t offset, uint8_t kind) {
  if (!admit()) return;
  ++held;
  put(candidates, id, 8);
  put(candidates, next, 8);
  put(candidates, offset, 4);
  candidates.push_back(kind);
}

// Never refuses: the records were admitted when they were pushed. The limit is not raised, so
// later pushes here are measured against the summed held.
void PatternCollection::merge(PatternCollection&& from) {
  seams.insert(seams.end(), from.seams.begin(), from.seams.end());
  candidates.insert(candidates.end(), from.candidates.begin(), from.candidates.end());
  held += from.held;
  dropped += from.dropped;
  over_cap = over_cap || from.over_cap;
  from.budget.reset();
}

void pattern_piece_check(const PatternMatcher& m, const uint8_t* piece, uint32_t head_mask, uint32_t tail_mask,
                         bool middles, PatternCollection& target) {
  const uint64_t id = u64_at(piece + 8);
  const uint64_t next = u64_at(piece + 52);
  const uint8_t* text = piece + 32;
  const uint8_t* needle = m.needle.data();
  const uint32_t n = m.n;

  if (next != 0) {
    uint32_t kept = 0;
    for (uint32_t h = head_mask & m.prefix[text[kPieceText - 1]]; h != 0; h &= h - 1) {
      // Bit k is a head of k + 1 bytes that ends the text; k = 4 starts at text byte 15.
      const uint32_t k = static_cast<uint32_t>(std::countr_zero(h));
      // The head's first byte before the whole compare: in text most last
      // bytes that fit a needle byte start no head of it.
      const uint8_t* head = text + (kPieceText - 1 - k);
      if (head[0] == needle[0] && std::memcmp(head, needle, k + 1) == 0) kept |= 1u << k;
    }
    // A container that holds the whole needle is already a direct match.
    if (kept != 0 && !needle_in_container(m.needle, piece)) target.push_seam(next, kept);
  }

  // A piece with a next one counts as full; the last piece of a chain carries its own length,
  // capped at 20. Tails longer than e would match bytes that are not text.
  const uint64_t e = next != 0 ? kPieceText : std::min<uint64_t>(u64_at(piece + 24), kPieceText);
  for (uint32_t t = tail_mask & m.suffix[text[0]]; t != 0; t &= t - 1) {
    const uint32_t i = static_cast<uint32_t>(std::countr_zero(t)) + 1;
    if (i <= e && text[i - 1] == needle[n - 1] && std::memcmp(text, needle + (n - i), i) == 0) {
      target.push_candidate(id, next, n - i, 1);
    }
  }

  if (next != 0 && middles && !m.windows.empty()) {
    const auto it = m.windows.find(u64_at(text));
    if (it == m.windows.end()) return;
    for (uint32_t o : it->second) {
      if (std::memcmp(text, needle + o, kPieceText) == 0) target.push_candidate(id, next, o, 0);
    }
  }
}

void pattern_piece_collect(const PatternMatcher& m, const PatternWants* wants, const uint8_t* run, uint64_t len,
                           PatternCollection& target) {
  for (uint64_t i = 0; i + 64 <= len; i += 64) {
    const uint8_t* c = run + i;
    if (!is_value_piece(c)) continue;
    if (wants == nullptr) {
      // Most pieces end with no byte a head may end with and begin with no
      // byte a tail may begin with: those are left here, without the call.
      const uint8_t* text = c + 32;
      if ((m.head_mask & m.prefix[text[kPieceText - 1]]) == 0 && (m.tail_mask & m.suffix[text[0]]) == 0 &&
          m.windows.empty()) {
        continue;
      }
      pattern_piece_check(m, c, m.head_mask, m.tail_mask, true, target);
      continue;
    }
    const uint64_t next = u64_at(c + 52);
    const uint64_t id = u64_at(c + 8);
    const bool head = !wants->head_next.empty() && wants->may_be_head_next(next) && wants->head_next.count(next) != 0;
    const bool own = !wants->tail.empty() && wants->may_be_tail(id) && wants->tail.count(id) != 0;
    if (!head && !own) continue;
    // All-ones masks lift the split, because the prefix and suffix tables hold only lengths up to
    // c anyway. A piece wanted only for its heads gives no candidates, and the reverse.
    pattern_piece_check(m, c, head ? ~0u : 0u, own ? ~0u : 0u, own, target);
  }
}

void PatternWants::seal() {
  auto build = [](const std::unordered_set<uint64_t, runtime::KeyedU64Hash>& set, std::vector<uint64_t>& sketch) {
    sketch.assign((uint64_t{1} << kSketchBits) / 64, 0);
    for (uint64_t id : set) {
      // Several ids may share a slot, so a set bit means only "perhaps" while a clear bit rules
      // the id out. Ids added after sealing are not in the sketch, so the sets must be complete
      // first.
      const uint64_t s = sketch_slot(id);
      sketch[s >> 6] |= uint64_t{1} << (s & 63);
    }
  };
  build(tail, tail_sketch_);
  build(head_next, head_sketch_);
}

SeamWants seam_wants(uint64_t n, std::span<const uint8_t> seams, std::span<const uint8_t> candidates) {
  const uint32_t s = static_cast<uint32_t>(needle_split(n));
  SeamWants w;
  for (size_t i = 0; i + kSeamRecordBytes <= seams.size(); i += kSeamRecordBytes) {
    // The piece after a head may hold a tail too short for the first pass's mask, so it is looked
    // at again.
    w.tail_ids.push_back(u64_at(seams.data() + i));
  }
  for (size_t i = 0; i + kSeamCandidateBytes <= candidates.size(); i += kSeamCandidateBytes) {
    const uint8_t* r = candidates.data() + i;
    if (r[20] != 0) {
      w.head_next_ids.push_back(u64_at(r));
    } else {
      w.tail_ids.push_back(u64_at(r + 8));
      // The piece before a middle at offset o ends with the needle's first o bytes. For n = 30 (s
      // = 15) and o = 9 that is a 9-byte head the first pass skipped. An o of s or more occurs
      // only from n = 42 on, where s is at least 21, so the piece before is itself a middle,
      // already recorded.
      if (u32_at(r + 16) < s) w.head_next_ids.push_back(u64_at(r));
    }
  }
  sort_unique(w.tail_ids);
  sort_unique(w.head_next_ids);
  return w;
}

std::vector<uint8_t> seam_tails(std::span<const uint8_t> needle, std::span<const uint8_t> containers) {
  const std::optional<PatternMatcher> m = pattern_matcher(needle);
  if (!m) return {};
  PatternCollection out = PatternCollection::limited(UINT64_MAX);
  for (size_t i = 0; i + 64 <= containers.size(); i += 64) {
    const uint8_t* c = containers.data() + i;
    if (is_value_piece(c)) pattern_piece_check(*m, c, 0, ~0u, true, out);
  }
  return std::move(out.candidates);
}

namespace {

// The candidates of a join by (piece, needle offset), the later of two
// records with one key replacing the earlier: one open-addressed table of
// flat slots, where a node per candidate cost an allocation each.
class CandidateTable {
 public:
  struct Slot {
    uint64_t piece = 0;
    uint64_t next = 0;
    uint32_t offset = 0;
    uint8_t used = 0;
    uint8_t tail = 0;
  };
  // At least twice as many slots as candidates, so a free slot always ends a probe: n = 9 gives 32
  // slots. No more than n keys may be put, as the table never grows.
  explicit CandidateTable(size_t n) : mask_(std::bit_ceil(std::max<size_t>(2 * n, 16)) - 1), slots_(mask_ + 1) {}
  void put(uint64_t piece, uint32_t offset, bool tail, uint64_t next) {
    Slot& s = probe(piece, offset);
    s = Slot{piece, next, offset, 1, static_cast<uint8_t>(tail ? 1 : 0)};
  }
  // The slot of the key, or nullptr.
  const Slot* find(uint64_t piece, uint32_t offset) const {
    const Slot& s = const_cast<CandidateTable*>(this)->probe(piece, offset);
    return s.used != 0 ? &s : nullptr;
  }

 private:
  // The key's slot, or the free one where it would go.
  Slot& probe(uint64_t piece, uint32_t offset) {
    for (size_t i = PairHash{}({piece, offset}) & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.used == 0 || (s.piece == piece && s.offset == offset)) return s;
    }
  }
  // Must stay declared before slots_, whose size is computed from it.
  size_t mask_;
  std::vector<Slot> slots_;
};

}  // namespace

// Counts the distinct pieces following a head from which a chain reaches a tail. Several heads
// before the same piece count once, and without seams or candidates the answer is 0.
uint64_t seam_join(std::span<const uint8_t> seams, std::span<const uint8_t> candidates) {
  if (seams.size() < kSeamRecordBytes || candidates.size() < kSeamCandidateBytes) return 0;
  const size_t n_cands = candidates.size() / kSeamCandidateBytes;
  CandidateTable cands(n_cands);
  size_t distinct = 0;
  for (size_t i = 0; i + kSeamCandidateBytes <= candidates.size(); i += kSeamCandidateBytes) {
    const uint8_t* r = candidates.data() + i;
    const uint64_t piece = u64_at(r);
    const uint32_t offset = u32_at(r + 16);
    if (cands.find(piece, offset) == nullptr) ++distinct;
    cands.put(piece, offset, r[20] != 0, u64_at(r + 8));
  }
  // The heads by first piece, their masks joined: sorted, then each run of
  // one piece folded.
  std::vector<std::pair<uint64_t, uint32_t>> heads;
  heads.reserve(seams.size() / kSeamRecordBytes);
  for (size_t i = 0; i + kSeamRecordBytes <= seams.size(); i += kSeamRecordBytes) {
    heads.emplace_back(u64_at(seams.data() + i), u32_at(seams.data() + i + 8));
  }
  std::sort(heads.begin(), heads.end());
  uint64_t joined = 0;
  for (size_t h = 0; h < heads.size();) {
    const uint64_t first = heads[h].first;
    uint32_t mask = 0;
    for (; h < heads.size() && heads[h].first == first; ++h) mask |= heads[h].second;
    bool matched = false;
    for (uint32_t f = mask; f != 0 && !matched; f &= f - 1) {
      uint64_t piece = first;
      // The head's length is the needle offset where the next piece must go on. For n = 30, bit 4
      // gives offset 5; a middle there leads to offset 25 in its next piece, where a 5-byte tail
      // completes the match.
      uint32_t offset = static_cast<uint32_t>(std::countr_zero(f)) + 1;
      // Each step moves 20 bytes on in the needle, so a chain visits each
      // candidate at most once.
      for (size_t steps = 0; steps <= distinct; ++steps) {
        const CandidateTable::Slot* c = cands.find(piece, offset);
        if (c == nullptr) break;
        if (c->tail != 0) {
          matched = true;
          break;
        }
        piece = c->next;
        if (piece == 0) break;
        offset += kPieceText;
      }
    }
    if (matched) ++joined;
  }
  return joined;
}

// Each record of b cancels at most one equal record of a, the earliest first, and the rest keep
// their order: X X Y minus X Z leaves X Y and answers 1. An incomplete record at the end of a is
// not kept, but r = 0 leaves a untouched.
uint64_t record_multiset_subtract(std::vector<uint8_t>& a, std::span<const uint8_t> b, uint64_t r) {
  if (r == 0) return 0;
  std::unordered_map<std::string_view, uint64_t> counts;
  for (size_t i = 0; i + r <= b.size(); i += r) {
    ++counts[std::string_view(reinterpret_cast<const char*>(b.data() + i), r)];
  }
  std::vector<uint8_t> kept;
  kept.reserve(a.size());
  uint64_t removed = 0;
  for (size_t i = 0; i + r <= a.size(); i += r) {
    const auto it = counts.find(std::string_view(reinterpret_cast<const char*>(a.data() + i), r));
    if (it != counts.end() && it->second > 0) {
      --it->second;
      ++removed;
      continue;
    }
    kept.insert(kept.end(), a.begin() + static_cast<std::ptrdiff_t>(i), a.begin() + static_cast<std::ptrdiff_t>(i + r));
  }
  a = std::move(kept);
  return removed;
}

}  // namespace orvane_engine::scan
