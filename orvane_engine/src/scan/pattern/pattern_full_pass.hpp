// The seam pass folded into the first pass, for a count joined within one
// shard.
//
// The seam pass reads the whole shard again only to look at full length at
// the pieces next to what the first pass recorded. A first pass that also
// records every piece at full length into a second collection holds, for
// any wants, exactly what the seam pass would record: a piece's records
// depend on the piece alone, and the wants only choose which pieces give
// them (seams by their next-piece id, tails and middles by their own id).
// The first pass's own records stay what they were, so its refusal and the
// wants drawn from it are unchanged.
//
// Thread-safety: as pattern_seams.hpp; the full collections of one pass share
// one CandidateBudget.
#pragma once

#include <cstdint>
#include <vector>

#include "orvane_engine/src/scan/pattern/pattern_seams.hpp"

namespace orvane_engine::scan {

// The full-length records one first pass may hold; past it the caller runs
// the seam pass instead.
inline constexpr uint64_t kFullRecordLimit = 16 * kSeamRecordLimit;

// pattern_piece_check twice in one look: into `split` with the first pass's
// masks (heads from the split on, tails above n - s, every middle), into
// `full` with every length, as the seam pass records a wanted piece.
void pattern_piece_check_full(const PatternMatcher& m, const uint8_t* piece, PatternCollection& split,
                              PatternCollection& full);

// The first-pass pattern_piece_collect (no wants) with the full-length
// records beside it.
void pattern_piece_collect_full(const PatternMatcher& m, const uint8_t* run, uint64_t len, PatternCollection& split,
                                PatternCollection& full);

// The records of `full` that a seam pass for `wants` records: seams whose
// next-piece id is a head_next id, candidates whose own id is a tail id, in
// the order `full` holds them. Answers how many it appended.
uint64_t pattern_records_wanted(const PatternCollection& full, const PatternWants& wants, std::vector<uint8_t>& seams,
                                std::vector<uint8_t>& candidates);
// The same over the records of `full` split into pieces of about `width`
// equal parts, each piece filtered by its own task on the worker pool and
// the pieces' records appended in order: the same bytes in the same order.
uint64_t pattern_records_wanted_pooled(const PatternCollection& full, const PatternWants& wants, uint64_t width,
                                       std::vector<uint8_t>& seams, std::vector<uint8_t>& candidates);

}  // namespace orvane_engine::scan
