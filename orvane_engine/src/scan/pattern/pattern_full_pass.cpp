/*
 * Looks at each value piece once and records what it shows of the needle in two collections, one
 * held to the first pass's head and tail masks and one with every length. One vector load of the
 * text and the matcher's tables name the possible heads and tails, and full compares decide what
 * is pushed. Once wants have been drawn from the masked records, the full ones are filtered by id,
 * inline or in pooled tasks, with no second look at the pieces. The filter does not consult
 * over_cap, so its answer is complete only if the full collection dropped nothing.
 */
#include "orvane_engine/src/scan/pattern/pattern_full_pass.hpp"

#include <immintrin.h>

#include <bit>
#include <cstring>
#include <vector>

#include "orvane_engine/src/runtime/worker_pool.hpp"

namespace orvane_engine::scan {
namespace {

uint64_t u64_at(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

bool wanted(const std::unordered_set<uint64_t, runtime::KeyedU64Hash>& set, bool (PatternWants::*may)(uint64_t) const,
            const PatternWants& wants, uint64_t id) {
  // The set decides; the test in front of it spares a hash lookup for ids it can rule out.
  return !set.empty() && (wants.*may)(id) && set.count(id) != 0;
}

constexpr uint32_t kTextBits = (1u << kPieceText) - 1;

// The text positions of a piece equal to the needle's first and last bytes,
// from the one vector of the container's upper half.
struct PieceMarks {
  uint32_t first;
  uint32_t last;
};
PieceMarks piece_marks(const PatternMatcher& m, const uint8_t* piece) {
  const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(piece + 32));
  const __m256i first = _mm256_set1_epi8(static_cast<char>(m.needle[0]));
  const __m256i last = _mm256_set1_epi8(static_cast<char>(m.needle[m.n - 1]));
  // The load covers 32 bytes but only the first 20 are text; the mask drops marks from the 12
  // bytes behind them, where the next id lies.
  return PieceMarks{static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(text, first))) & kTextBits,
                    static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(text, last))) & kTextBits};
}

// `heads`: bit j, a head may start at text byte j; `tails`: bit i - 1, a tail
// of i bytes may begin the text (i within its length).
void check_marked(const PatternMatcher& m, const uint8_t* piece, uint32_t heads, uint32_t tails,
                  PatternCollection& split, PatternCollection& full) {
  const uint64_t id = u64_at(piece + 8);
  const uint64_t next = u64_at(piece + 52);
  const uint8_t* text = piece + 32;
  const uint8_t* needle = m.needle.data();
  const uint32_t n = m.n;

  if (heads != 0) {
    uint32_t kept = 0;
    for (uint32_t h = heads; h != 0; h &= h - 1) {
      const uint32_t j = static_cast<uint32_t>(std::countr_zero(h));
      // A head from byte j to the end of the text has 20 - j bytes, and bit k stands for a head of
      // k + 1 bytes: j = 17 gives k = 2 and a compare of three bytes.
      const uint32_t k = kPieceText - 1 - j;
      if (std::memcmp(text + j, needle, k + 1) == 0) kept |= 1u << k;
    }
    if (kept != 0 && !needle_in_container(m.needle, piece)) {
      // With n = 10 the split is 5, so a 3-byte head (bit 2) goes to the full collection alone,
      // while a 6-byte head (bit 5) goes to both.
      if ((kept & m.head_mask) != 0) split.push_seam(next, kept & m.head_mask);
      full.push_seam(next, kept);
    }
  }

  for (uint32_t t = tails; t != 0; t &= t - 1) {
    const uint32_t bit = static_cast<uint32_t>(std::countr_zero(t));
    const uint32_t i = bit + 1;
    if (std::memcmp(text, needle + (n - i), i) == 0) {
      if ((m.tail_mask >> bit) & 1) split.push_candidate(id, next, n - i, 1);
      full.push_candidate(id, next, n - i, 1);
    }
  }

  // A middle has needle bytes after it, so a next piece is required. The first eight text bytes
  // pick the offsets; the 20-byte compare is still needed, since text and needle may differ after
  // them.
  if (next != 0 && !m.windows.empty()) {
    const auto it = m.windows.find(u64_at(text));
    if (it == m.windows.end()) return;
    for (uint32_t o : it->second) {
      if (std::memcmp(text, needle + o, kPieceText) == 0) {
        split.push_candidate(id, next, o, 0);
        full.push_candidate(id, next, o, 0);
      }
    }
  }
}

struct PieceBits {
  uint32_t heads;
  uint32_t tails;
};
PieceBits piece_bits(const PatternMatcher& m, const uint8_t* piece) {
  const PieceMarks marks = piece_marks(m, piece);
  const uint8_t* text = piece + 32;
  const uint64_t next = u64_at(piece + 52);
  // Heads only where a next piece follows; tails within the text's length.
  const uint64_t e = next != 0 ? kPieceText : std::min<uint64_t>(u64_at(piece + 24), kPieceText);
  // Keeps only tails that end inside the text, so that bytes behind a short text are never
  // matched: e = 3 gives 0xFFFFF >> 17 = 7, which leaves tails of 1 to 3 bytes.
  const uint32_t within = e == 0 ? 0 : kTextBits >> (kPieceText - e);
  // Each AND checks both ends of one position: bit j needs a head's first byte at j and its last
  // at the text's end, bit i - 1 a tail's first byte at the start and its last at i - 1.
  return PieceBits{next != 0 ? m.head_close[text[kPieceText - 1]] & marks.first : 0,
                   m.suffix[text[0]] & marks.last & within};
}

}  // namespace

void pattern_piece_check_full(const PatternMatcher& m, const uint8_t* piece, PatternCollection& split,
                              PatternCollection& full) {
  const PieceBits b = piece_bits(m, piece);
  check_marked(m, piece, b.heads, b.tails, split, full);
}

void pattern_piece_collect_full(const PatternMatcher& m, const uint8_t* run, uint64_t len, PatternCollection& split,
                                PatternCollection& full) {
  const bool middles = !m.windows.empty();
  for (uint64_t i = 0; i + 64 <= len; i += 64) {
    const uint8_t* c = run + i;
    if (!is_value_piece(c)) continue;
    const PieceBits b = piece_bits(m, c);
    // The marks cover only the needle's two end bytes and say nothing of a middle, so a needle
    // with windows sends every value piece on.
    if ((b.heads | b.tails) == 0 && !middles) continue;
    check_marked(m, c, b.heads, b.tails, split, full);
  }
}

namespace {

// The wanted records of [begin, end) of one record list, appended to `out`.
uint64_t records_wanted_in(const std::vector<uint8_t>& list, size_t record, size_t begin, size_t end,
                           const std::unordered_set<uint64_t, runtime::KeyedU64Hash>& set,
                           bool (PatternWants::*may)(uint64_t) const, const PatternWants& wants,
                           std::vector<uint8_t>& out) {
  uint64_t appended = 0;
  for (size_t i = begin; i + record <= end; i += record) {
    const uint8_t* r = list.data() + i;
    // Both record kinds begin with the id they are filtered by: the next piece's id in a seam, the
    // piece's own id in a candidate.
    if (!wanted(set, may, wants, u64_at(r))) continue;
    out.insert(out.end(), r, r + record);
    ++appended;
  }
  return appended;
}

}  // namespace

uint64_t pattern_records_wanted(const PatternCollection& full, const PatternWants& wants, std::vector<uint8_t>& seams,
                                std::vector<uint8_t>& candidates) {
  return records_wanted_in(full.seams, kSeamRecordBytes, 0, full.seams.size(), wants.head_next,
                           &PatternWants::may_be_head_next, wants, seams) +
         records_wanted_in(full.candidates, kSeamCandidateBytes, 0, full.candidates.size(), wants.tail,
                           &PatternWants::may_be_tail, wants, candidates);
}

uint64_t pattern_records_wanted_pooled(const PatternCollection& full, const PatternWants& wants, uint64_t width,
                                       std::vector<uint8_t>& seams, std::vector<uint8_t>& candidates) {
  // Below this many records a piece is not worth a task.
  constexpr size_t kPieceRecords = 8192;
  struct Piece {
    const std::vector<uint8_t>* list;
    size_t record, begin, end;
    bool seam;
    std::vector<uint8_t> out;
    uint64_t appended = 0;
  };
  std::vector<Piece> pieces;
  for (const bool seam : {true, false}) {
    const std::vector<uint8_t>& list = seam ? full.seams : full.candidates;
    const size_t record = seam ? kSeamRecordBytes : kSeamCandidateBytes;
    const size_t n = list.size() / record;
    // Rounds up, takes width 0 as 1 and never goes below kPieceRecords: 20000 records at width 4
    // would make parts of 5000, so per is 8192 and the parts hold 8192, 8192 and 3616.
    const size_t per = std::max<size_t>((n + std::max<uint64_t>(width, 1) - 1) / std::max<uint64_t>(width, 1),
                                        kPieceRecords);
    for (size_t a = 0; a < n; a += per) pieces.push_back({&list, record, a * record, std::min(n, a + per) * record, seam, {}, 0});
  }
  auto run = [&](size_t k) {
    Piece& p = pieces[k];
    p.appended = p.seam ? records_wanted_in(*p.list, p.record, p.begin, p.end, wants.head_next,
                                            &PatternWants::may_be_head_next, wants, p.out)
                        : records_wanted_in(*p.list, p.record, p.begin, p.end, wants.tail, &PatternWants::may_be_tail,
                                            wants, p.out);
  };
  if (pieces.size() < 2) {
    for (size_t k = 0; k < pieces.size(); ++k) run(k);
  } else {
    runtime::Tasks batch;
    // Each task writes only to its own Piece, and the vector must not grow from here on. The tasks
    // refer to locals of this call, so the batch has to end before the merge below.
    for (size_t k = 0; k < pieces.size(); ++k) batch.emplace_back([&run, k] { run(k); });
    runtime::worker_pool_start();
    runtime::run_scoped_or_inline(std::move(batch), 0, 0);
  }
  uint64_t appended = 0;
  for (const Piece& p : pieces) {
    std::vector<uint8_t>& out = p.seam ? seams : candidates;
    out.insert(out.end(), p.out.begin(), p.out.end());
    appended += p.appended;
  }
  return appended;
}

}  // namespace orvane_engine::scan
