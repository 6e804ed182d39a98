// Pattern seams: the evidence a needle occurrence that runs across the pieces
// of a stored value leaves in single pieces, kept as small records that a
// caller can gather from several shards and join in one place.
//
// Value piece: a container of kind 0x10 whose u64 at 16 is 1: u64 id at 8,
// u64 text length at 24 (read for the last piece only), 20 text bytes at 32,
// u64 next-piece id at 52 (0 for the last piece). Its text is all 20 bytes
// when a next piece follows, else min(length, 20).
//
// Records, packed little-endian, appended back to back:
//   SeamRecord (12 bytes): u64 next-piece id, u32 mask; bit k set when the
//     piece before that id ends with needle bytes 0 .. k (a head).
//   SeamCandidate (21 bytes): u64 piece id, u64 next-piece id, u32 needle
//     offset o, u8 kind: 1 tail (the piece's text begins with needle bytes
//     o .. n - 1), 0 middle (its 20 bytes equal needle bytes o .. o + 19).
//
// The protocol: a first pass records heads and tails from the split on and
// every middle; seam_wants names the pieces next to the recorded ones; a
// second pass tests those at every length; seam_join follows each head
// through the middles to a tail and counts each seam once.
//
// Thread-safety: the record functions are pure; a collection belongs to one
// task, except its CandidateBudget, which is shared through atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orvane_engine/src/runtime/keyed_hash.hpp"
#include "orvane_engine/src/scan/pattern/pattern_matcher.hpp"

namespace orvane_engine::scan {

inline constexpr uint64_t kSeamRecordBytes = 12;
inline constexpr uint64_t kSeamCandidateBytes = 21;
// The records one pass may hold.
inline constexpr uint64_t kSeamRecordLimit = 262144;
// What a collection takes from a shared budget at a time.
inline constexpr uint64_t kBudgetChunk = 4096;

inline bool is_value_piece(const uint8_t* c) {
  uint64_t code;
  __builtin_memcpy(&code, c + 16, 8);
  return c[0] == 0x10 && code == 1;
}

// The records still to hand out to the collections of one parallel scan.
struct CandidateBudget {
  explicit CandidateBudget(uint64_t records) : remaining(records) {}
  std::atomic<uint64_t> remaining;
};

// What one scan, task or overlay gathers.
struct PatternCollection {
  std::vector<uint8_t> seams;
  std::vector<uint8_t> candidates;
  uint64_t held = 0;
  uint64_t limit = 0;
  std::shared_ptr<CandidateBudget> budget;
  bool over_cap = false;
  // Records refused for want of room (counted, not kept).
  uint64_t dropped = 0;

  static PatternCollection limited(uint64_t limit) {
    PatternCollection c;
    c.limit = limit;
    return c;
  }
  bool empty() const { return seams.empty() && candidates.empty(); }
  // The record push: false (and over_cap set) when neither the limit nor the
  // budget leaves room for one more record.
  bool admit();
  void push_seam(uint64_t next, uint32_t mask);
  void push_candidate(uint64_t id, uint64_t next, uint32_t offset, uint8_t kind);
  // pattern_collection_merge: appends from's records, adds held and dropped,
  // ORs over_cap and releases from's budget handle.
  void merge(PatternCollection&& from);
};

// The pieces a second pass tests: by own id (tails and middles) and by
// next-piece id (heads).
struct PatternWants {
  std::unordered_set<uint64_t, runtime::KeyedU64Hash> tail;
  std::unordered_set<uint64_t, runtime::KeyedU64Hash> head_next;

  // One bit per hashed id of each set, so that a sweep asks a set only about
  // the few pieces that may be in it (a set lookup per piece costs more than
  // reading the piece). seal() builds them once the sets are filled; before
  // that every id may be in a set.
  void seal();
  bool may_be_tail(uint64_t id) const { return may_be(tail_sketch_, id); }
  bool may_be_head_next(uint64_t id) const { return may_be(head_sketch_, id); }

 private:
  static constexpr unsigned kSketchBits = 21;
  static uint64_t sketch_slot(uint64_t id) { return (id * 0x9E3779B97F4A7C15ull) >> (64 - kSketchBits); }
  static bool may_be(const std::vector<uint64_t>& sketch, uint64_t id) {
    if (sketch.empty()) return true;
    const uint64_t s = sketch_slot(id);
    return (sketch[s >> 6] >> (s & 63)) & 1;
  }
  std::vector<uint64_t> tail_sketch_;
  std::vector<uint64_t> head_sketch_;
};

// Records what one value piece shows. head_mask and tail_mask choose the
// lengths looked for (bit k: k + 1 bytes), middles whether middles are.
void pattern_piece_check(const PatternMatcher& m, const uint8_t* piece, uint32_t head_mask, uint32_t tail_mask,
                         bool middles, PatternCollection& target);

// pattern_piece_collect: every value piece of a run of whole containers to
// pattern_piece_check, with the first-pass masks without wants, else only the
// wanted pieces with full masks.
void pattern_piece_collect(const PatternMatcher& m, const PatternWants* wants, const uint8_t* run, uint64_t len,
                           PatternCollection& target);

struct SeamWants {
  std::vector<uint64_t> tail_ids;       // ascending, distinct
  std::vector<uint64_t> head_next_ids;  // ascending, distinct
};
SeamWants seam_wants(uint64_t n, std::span<const uint8_t> seams, std::span<const uint8_t> candidates);
// The candidates of the value pieces among whole 64-byte containers: all
// tails and the middles, no heads, no limit.
std::vector<uint8_t> seam_tails(std::span<const uint8_t> needle, std::span<const uint8_t> containers);
// The seams whose heads reach a tail through the candidates, each counted
// once.
uint64_t seam_join(std::span<const uint8_t> seams, std::span<const uint8_t> candidates);

// Removes from `a` one record for each equal record of `b` (r-byte records;
// trailing pieces of either shorter than r are dropped); answers the number
// removed.
uint64_t record_multiset_subtract(std::vector<uint8_t>& a, std::span<const uint8_t> b, uint64_t r);

}  // namespace orvane_engine::scan
