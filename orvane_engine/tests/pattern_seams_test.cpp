// The needle matcher's tables, the piece check, the wants, the tails and the
// join of the pattern seams, from records and pieces laid out by hand.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "orvane_engine/src/scan/pattern/pattern_matcher.hpp"
#include "orvane_engine/src/scan/pattern/pattern_seams.hpp"

namespace {

namespace scan = orvane_engine::scan;
using Bytes = std::vector<uint8_t>;

// Checks how a needle is found when it runs across linked value pieces of at most 20 text bytes
// each. A matcher built from the needle drives a first pass that records heads as seams, and
// middles and tails as candidates. The wants drawn from those records name the neighbours to look
// at again, and the join follows each seam through its candidates. The builders below write these
// layouts byte by byte, so a change of layout must be made there too.
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

void put_le(uint8_t* p, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A value piece: id, next-piece id, text (at most 20 bytes; length field =
// its size).
std::array<uint8_t, 64> piece(uint64_t id, uint64_t next, const std::string& text) {
  std::array<uint8_t, 64> c{};
  c[0] = 0x10;
  put_le(c.data() + 8, id, 8);
  put_le(c.data() + 16, 1, 8);
  put_le(c.data() + 24, text.size(), 8);
  // The copy stops at 20 bytes because the next-piece id starts at byte 52, right behind the text
  // field. A longer text would still put its full size in the length field.
  std::memcpy(c.data() + 32, text.data(), std::min<size_t>(text.size(), 20));
  put_le(c.data() + 52, next, 8);
  return c;
}

// A seam record takes 12 bytes: the id of the following piece, then a mask with bit k - 1 set when
// the piece before it ends with the first k needle bytes. seam(2, 1u << 2) says that a 3-byte head
// continues in piece 2.
Bytes seam(uint64_t next, uint32_t mask) {
  Bytes b(12);
  put_le(b.data(), next, 8);
  put_le(b.data() + 8, mask, 4);
  return b;
}
// A candidate record takes 21 bytes. o is the needle offset at which the piece's text starts to
// match; kind 1 means the needle ends in this piece, kind 0 that it fills the piece and goes on in
// next.
Bytes cand(uint64_t id, uint64_t next, uint32_t o, uint8_t kind) {
  Bytes b(21);
  put_le(b.data(), id, 8);
  put_le(b.data() + 8, next, 8);
  put_le(b.data() + 16, o, 4);
  b[20] = kind;
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

uint32_t bits(uint32_t lo, uint32_t hi) {  // bits lo-1 .. hi-1 (lengths lo to hi)
  uint32_t m = 0;
  for (uint32_t i = lo; i <= hi; ++i) m |= 1u << (i - 1);
  return m;
}

// The two masks share out the two-piece splits so that each is recorded from one side. Heads run
// from split to n - 1 and tails start above n - split, both capped at 20. For n = 8 and split 3,
// heads of 3 to 7 bytes cover 3+5 up to 7+1, and tails of 6 and 7 cover 2+6 and 1+7.
TEST(PatternMatcher, SplitsMasksAndWindowsFollowTheTable) {
  struct Case {
    size_t n;
    uint64_t split;
    uint32_t head, tail;
    // A full 20-byte piece must leave at least one needle byte before it and one after, so there
    // are n - 21 offsets: 1 for n = 22, 20 for n = 41.
    size_t windows;  // window offsets 1 .. windows
  };
  for (const Case& c : {Case{2, 1, bits(1, 1), 0, 0}, Case{3, 2, bits(2, 2), bits(2, 2), 0},
                        Case{7, 4, bits(4, 6), bits(4, 6), 0}, Case{8, 3, bits(3, 7), bits(6, 7), 0},
                        Case{9, 4, bits(4, 8), bits(6, 8), 0}, Case{10, 5, bits(5, 9), bits(6, 9), 0},
                        Case{21, 11, bits(11, 20), bits(11, 20), 0}, Case{22, 11, bits(11, 20), bits(12, 20), 1},
                        Case{30, 15, bits(15, 20), bits(16, 20), 9}, Case{41, 21, 0, 0, 20},
                        Case{65, 33, 0, 0, 44}}) {
    std::string needle;
    for (size_t i = 0; i < c.n; ++i) needle.push_back(static_cast<char>('A' + i % 50));
    const Bytes nb = bytes_of(needle);
    auto m = scan::pattern_matcher(nb);
    ASSERT_TRUE(m) << c.n;
    EXPECT_EQ(m->split, c.split) << c.n;
    EXPECT_EQ(m->head_mask, c.head) << c.n;
    EXPECT_EQ(m->tail_mask, c.tail) << c.n;
    size_t offsets = 0;
    for (const auto& [key, list] : m->windows) offsets += list.size();
    EXPECT_EQ(offsets, c.windows) << c.n;
    if (c.windows > 0) {
      uint64_t key;
      std::memcpy(&key, nb.data() + 1, 8);
      ASSERT_EQ(m->windows.count(key), 1u);
      EXPECT_EQ(m->windows.at(key).front(), 1u);
    }
  }
  // A single byte cannot lie across two pieces, so neither it nor an empty needle gets a matcher;
  // the result must be tested before use.
  EXPECT_FALSE(scan::pattern_matcher(bytes_of("x")));
  EXPECT_FALSE(scan::pattern_matcher(Bytes{}));
}

TEST(PatternMatcher, RepeatedBytesSetSeveralBitsAndRepeatedWindowsListEveryOffset) {
  auto m = scan::pattern_matcher(bytes_of("aaa"));
  // A mask bit stands for a length short of the whole needle: 'a' gets bits for lengths 1 and 2,
  // and none for 3. In "ab" the 'b' sits at the full length, so prefix['b'] stays 0.
  EXPECT_EQ(m->prefix['a'], 0b11u);
  EXPECT_EQ(m->suffix['a'], 0b11u);
  auto two = scan::pattern_matcher(bytes_of("ab"));
  EXPECT_EQ(two->prefix['a'], 1u);
  EXPECT_EQ(two->suffix['b'], 1u);
  EXPECT_EQ(two->prefix['b'], 0u);
  const std::string rep(30, 'z');
  auto r = scan::pattern_matcher(bytes_of(rep));
  ASSERT_EQ(r->windows.size(), 1u);
  EXPECT_EQ(r->windows.begin()->second, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(PatternMatcher, DirectMatchesHaveNoPositionPastSixtyFourBytes) {
  std::array<uint8_t, 64> c{};
  for (int i = 0; i < 64; ++i) c[i] = static_cast<uint8_t>(i);
  EXPECT_TRUE(scan::needle_in_container(Bytes{60, 61, 62, 63}, c.data()));
  EXPECT_TRUE(scan::needle_in_container(Bytes(c.begin(), c.end()), c.data()));
  Bytes longer(c.begin(), c.end());
  longer.push_back(0);
  EXPECT_FALSE(scan::needle_in_container(longer, c.data()));
  EXPECT_FALSE(scan::needle_in_container(Bytes(1000, 7), c.data()));
  EXPECT_TRUE(scan::needle_in_container(Bytes{}, c.data()));
}

// What the first pass records for one piece.
scan::PatternCollection first_pass(const std::string& needle, const std::array<uint8_t, 64>& p) {
  const Bytes nb = bytes_of(needle);
  auto m = scan::pattern_matcher(nb);
  scan::PatternCollection out = scan::PatternCollection::limited(1000);
  // A null wants pointer selects the first pass, in which heads and tails are limited to the
  // lengths in the matcher's masks.
  scan::pattern_piece_collect(*m, nullptr, p.data(), 64, out);
  return out;
}

// Takes one needle through both routes: at 3+5 the head is found first and the tail is fetched by
// id, at 2+6 the tail is found first and the head needs a second pass. Both must join to 1.
TEST(PatternSeams, EightByteNeedleThreePlusFiveIsAHeadTwoPlusSixATail) {
  const std::string needle = "ABCDEFGH";
  // 3 + 5: the first piece ends with ABC (3 = the split): a seam record.
  auto a = first_pass(needle, piece(1, 2, "xxxxxxxxxxxxxxxxxABC"));
  EXPECT_EQ(a.seams, seam(2, 1u << 2));
  EXPECT_TRUE(a.candidates.empty());
  auto a2 = first_pass(needle, piece(2, 0, "DEFGHyy"));
  EXPECT_TRUE(a2.empty()) << "a 5-byte tail is not above 8 - 3";
  auto w = scan::seam_wants(8, a.seams, {});
  EXPECT_EQ(w.tail_ids, std::vector<uint64_t>{2});
  EXPECT_TRUE(w.head_next_ids.empty());
  const auto second = piece(2, 0, "DEFGHyy");
  const Bytes tails = scan::seam_tails(bytes_of(needle), Bytes(second.begin(), second.end()));
  EXPECT_EQ(tails, cand(2, 0, 3, 1));
  EXPECT_EQ(scan::seam_join(a.seams, tails), 1u);

  // 2 + 6: the second piece begins with CDEFGH (6 > 8 - 3): a tail record.
  auto b1 = first_pass(needle, piece(5, 6, "xxxxxxxxxxxxxxxxxxAB"));
  EXPECT_TRUE(b1.empty());
  auto b2 = first_pass(needle, piece(6, 0, "CDEFGHzz"));
  EXPECT_EQ(b2.candidates, cand(6, 0, 2, 1));
  auto wb = scan::seam_wants(8, {}, b2.candidates);
  EXPECT_TRUE(wb.tail_ids.empty());
  EXPECT_EQ(wb.head_next_ids, std::vector<uint64_t>{6});
  scan::PatternWants wants;
  // head_next holds ids of following pieces, not of the pieces to read: piece 5 qualifies because
  // its next id is 6. Its 2-byte head, below the split of 3, is now recorded as bit 1.
  wants.head_next.insert(6);
  const Bytes nb = bytes_of(needle);
  auto m = scan::pattern_matcher(nb);
  scan::PatternCollection second_pass = scan::PatternCollection::limited(1000);
  const auto p5 = piece(5, 6, "xxxxxxxxxxxxxxxxxxAB");
  scan::pattern_piece_collect(*m, &wants, p5.data(), 64, second_pass);
  EXPECT_EQ(second_pass.seams, seam(6, 1u << 1));
  EXPECT_EQ(scan::seam_join(second_pass.seams, b2.candidates), 1u);
}

TEST(PatternSeams, APieceHoldingTheWholeNeedleRecordsNoHeadUnlessTheNeedleIsLongerThanAContainer) {
  // "AB" occurs inside the piece and the piece also ends with "A".
  auto a = first_pass("AB", piece(1, 2, "xxABxxxxxxxxxxxxxxxA"));
  EXPECT_TRUE(a.seams.empty());
  auto b = first_pass("AB", piece(1, 2, "xxxxxxxxxxxxxxxxxxxA"));
  EXPECT_EQ(b.seams, seam(2, 1));
  // 65 bytes: no direct position, so a head is recorded (in a second pass,
  // every length is looked for).
  std::string needle(65, 'q');
  for (size_t i = 0; i < needle.size(); ++i) needle[i] = static_cast<char>('a' + i % 26);
  const Bytes nb = bytes_of(needle);
  auto m = scan::pattern_matcher(nb);
  scan::PatternWants wants;
  // The split of a 65-byte needle is 33, more than a piece can hold, so its head mask is empty and
  // the 20-byte head is recorded only because piece 2 is wanted.
  wants.head_next.insert(2);
  scan::PatternCollection out = scan::PatternCollection::limited(1000);
  const auto p = piece(1, 2, needle.substr(0, 20));
  scan::pattern_piece_collect(*m, &wants, p.data(), 64, out);
  EXPECT_EQ(out.seams, seam(2, 1u << 19));
}

TEST(PatternSeams, LastPiecesTestTailsOnTheirTextOnlyAndRowsAreNeverExamined) {
  // A last piece of 3 stored bytes: the 4-byte tail "FGH?" cannot be found.
  auto a = first_pass("ABCDEFGH", piece(1, 0, "FGH"));
  EXPECT_TRUE(a.candidates.empty());
  auto b = first_pass("ABCDEFGH", piece(1, 0, "CDEFGH"));
  EXPECT_EQ(b.candidates, cand(1, 0, 2, 1));
  // A last piece never yields a head.
  auto c = first_pass("ABCDEFGH", piece(1, 0, "xxxxxxxxxxxxxxxxxABC"));
  EXPECT_TRUE(c.empty());
  // Kind 0x10 with a code other than 1 is a row, not a piece.
  auto row = piece(1, 2, "xxxxxxxxxxxxxxxxxABC");
  row[16] = 2;
  EXPECT_TRUE(first_pass("ABCDEFGH", row).empty());
}

TEST(PatternSeams, MiddlesOfLongNeedlesAndTheirWants) {
  std::string needle;
  for (int i = 0; i < 41; ++i) needle.push_back(static_cast<char>('A' + i % 26));
  // Needle bytes 1..20 fill a whole piece: a middle at offset 1.
  auto a = first_pass(needle, piece(7, 8, needle.substr(1, 20)));
  EXPECT_EQ(a.candidates, cand(7, 8, 1, 0));
  EXPECT_TRUE(a.seams.empty()) << "41 bytes: no first-pass heads";
  // seam_wants: a middle names its next piece as a tail id, and its own id as
  // head-next only below the split (21).
  auto w = scan::seam_wants(41, {}, cat({cand(7, 8, 1, 0), cand(9, 10, 21, 0)}));
  EXPECT_EQ(w.tail_ids, (std::vector<uint64_t>{8, 10}));
  EXPECT_EQ(w.head_next_ids, std::vector<uint64_t>{7});
  // Trailing bytes of a binary are ignored.
  Bytes s = seam(3, 1);
  s.resize(s.size() + 11, 0xFF);
  EXPECT_EQ(scan::seam_wants(8, s, {}).tail_ids, std::vector<uint64_t>{3});
}

// seam(2, 4) has bit 2 set, a head of 3 bytes, so the join looks for piece 2 at offset 3. In the
// three-piece case the head has 5 bytes, and the middle at offset 5 leads to piece 3 at 5 + 20 =
// 25, where the tail ends the chain. Counting goes by next id, so several records naming the same
// one add at most 1.
TEST(PatternSeams, JoinCountsEachSeamOnceAndFollowsMiddles) {
  struct Case {
    const char* what;
    Bytes seams, cands;
    uint64_t want;
  };
  const std::vector<Case> cases = {
      {"empty seams", {}, cand(2, 0, 3, 1), 0},
      {"empty candidates", seam(2, 4), {}, 0},
      {"no partner", seam(2, 4), cand(9, 0, 3, 1), 0},
      {"offset must match the head's length", seam(2, 4), cand(2, 0, 2, 1), 0},
      {"two records on one seam count once", cat({seam(2, 4), seam(2, 2)}), cat({cand(2, 0, 3, 1), cand(2, 0, 2, 1)}), 1},
      {"the same occurrence seen twice counts once", cat({seam(2, 4), seam(2, 4)}), cat({cand(2, 0, 3, 1), cand(2, 0, 3, 1)}), 1},
      {"three pieces: head, middle, tail", seam(2, 1u << 4), cat({cand(2, 3, 5, 0), cand(3, 0, 25, 1)}), 1},
      {"a middle whose next id is 0 ends the chain", seam(2, 1u << 4), cat({cand(2, 0, 5, 0), cand(0, 0, 25, 1)}), 0},
      {"a later candidate with the same key wins", seam(2, 4), cat({cand(2, 0, 3, 1), cand(2, 0, 3, 0)}), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(scan::seam_join(c.seams, c.cands), c.want) << c.what;
}

// The join as a map per candidate key and a map per head, the form the flat
// tables must count alike.
uint64_t join_by_maps(const Bytes& seams, const Bytes& candidates) {
  const auto u64 = [](const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  const auto u32 = [](const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  };
  if (seams.size() < 12 || candidates.size() < 21) return 0;
  std::map<std::pair<uint64_t, uint32_t>, std::pair<bool, uint64_t>> cands;
  for (size_t i = 0; i + 21 <= candidates.size(); i += 21) {
    cands[{u64(&candidates[i]), u32(&candidates[i + 16])}] = {candidates[i + 20] != 0, u64(&candidates[i + 8])};
  }
  std::map<uint64_t, uint32_t> heads;
  for (size_t i = 0; i + 12 <= seams.size(); i += 12) heads[u64(&seams[i])] |= u32(&seams[i + 8]);
  uint64_t joined = 0;
  for (const auto& [first, mask] : heads) {
    bool matched = false;
    for (uint32_t f = mask; f != 0 && !matched; f &= f - 1) {
      uint64_t piece = first;
      uint32_t offset = static_cast<uint32_t>(__builtin_ctz(f)) + 1;
      // The offset grows by 20 with each hop, so a chain does not meet the same key again even if
      // pieces link in a circle, and cands.size() hits are the most it can have.
      for (size_t steps = 0; steps <= cands.size(); ++steps) {
        const auto it = cands.find({piece, offset});
        if (it == cands.end()) break;
        if (it->second.first) {
          matched = true;
          break;
        }
        piece = it->second.second;
        if (piece == 0) break;
        offset += 20;
      }
    }
    joined += matched ? 1 : 0;
  }
  return joined;
}

TEST(PatternSeams, TheJoinCountsAsOneMapPerKeyDoes) {
  std::mt19937_64 rng(52);
  // Few pieces and offsets, so that keys repeat, chains form and later
  // candidates replace earlier ones; a trailing part of a record is ignored.
  for (const uint64_t pieces : {3, 40, 2000}) {
    for (int round = 0; round < 20; ++round) {
      Bytes seams, cands;
      const size_t n_seams = rng() % (4 * pieces), n_cands = rng() % (8 * pieces);
      for (size_t i = 0; i < n_seams; ++i) {
        const Bytes s = seam(1 + rng() % pieces, static_cast<uint32_t>(rng()) & ((1u << 20) - 1) & static_cast<uint32_t>(rng()));
        seams.insert(seams.end(), s.begin(), s.end());
      }
      for (size_t i = 0; i < n_cands; ++i) {
        // Offsets fall in 1 to 60. The three bands lie 20 apart, the step between linked pieces,
        // so chains of up to three candidates can form.
        const uint32_t offset = 1 + static_cast<uint32_t>(rng() % 3) * 20 + static_cast<uint32_t>(rng() % 20);
        const Bytes c = cand(1 + rng() % pieces, rng() % 5 == 0 ? 0 : 1 + rng() % pieces, offset, rng() % 3 == 0);
        cands.insert(cands.end(), c.begin(), c.end());
      }
      if (round % 5 == 4) {
        seams.resize(seams.size() + 7, 0xAB);
        cands.resize(cands.size() + 20, 0xCD);
      }
      EXPECT_EQ(scan::seam_join(seams, cands), join_by_maps(seams, cands))
          << pieces << " pieces, " << n_seams << " seams, " << n_cands << " candidates";
    }
  }
}

// A collection claims budget in blocks of 4096 records and keeps what it has not used. The 4097th
// push of a takes the last 904 for a single record, so b finds nothing, sets over_cap and stores
// nothing.
TEST(PatternSeams, RecordPushDrawsOnTheSharedBudgetInChunks) {
  auto budget = std::make_shared<scan::CandidateBudget>(5000);
  scan::PatternCollection a = scan::PatternCollection::limited(0), b = scan::PatternCollection::limited(0);
  a.budget = budget;
  b.budget = budget;
  for (int i = 0; i < 4097; ++i) a.push_seam(1, 1);
  EXPECT_EQ(a.held, 4097u);
  EXPECT_FALSE(a.over_cap);
  EXPECT_EQ(budget->remaining.load(), 0u) << "4096, then the 904 left";
  b.push_seam(1, 1);
  EXPECT_TRUE(b.over_cap);
  EXPECT_EQ(b.held, 0u);
  scan::PatternCollection c = scan::PatternCollection::limited(2);
  c.push_candidate(1, 2, 3, 1);
  c.push_candidate(1, 2, 3, 1);
  EXPECT_FALSE(c.over_cap);
  c.push_seam(1, 1);
  EXPECT_TRUE(c.over_cap);
  EXPECT_EQ(c.candidates.size(), 42u);
  a.merge(std::move(c));
  EXPECT_TRUE(a.over_cap);
  // Merging adds the counts, 4097 + 2, and carries over_cap along, so an incomplete collection
  // stays marked.
  EXPECT_EQ(a.held, 4099u);
}

// Each record to subtract cancels at most one equal record, the first one, and the rest keep their
// order. The second call brings three x against two held, so one x removes nothing and the result
// is 2 + 1 = 3.
TEST(PatternSeams, MultisetSubtractRemovesOneRecordPerEqualRecord) {
  const Bytes x = seam(1, 1), y = seam(2, 1);
  Bytes a = cat({x, y, x});
  EXPECT_EQ(scan::record_multiset_subtract(a, x, 12), 1u);
  EXPECT_EQ(a, cat({y, x}));
  Bytes b = cat({x, y, x});
  b.push_back(9);  // a trailing piece is dropped
  EXPECT_EQ(scan::record_multiset_subtract(b, cat({x, x, x, y}), 12), 3u);
  EXPECT_TRUE(b.empty());
}

}  // namespace
