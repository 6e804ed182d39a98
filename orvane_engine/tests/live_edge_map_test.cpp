// The live edge map's judgement of edge containers, its charges against an
// allowance, its limit, and the task split and charges of the edge scans.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <unordered_map>
#include <memory>
#include <string>
#include <vector>

#include "orvane_engine/src/scan/edge/edge_dst_counts.hpp"
#include "orvane_engine/src/scan/edge/edge_log_pass.hpp"
#include "orvane_engine/src/scan/edge/live_edge_map.hpp"
#include "orvane_engine/src/scan/edge/value_histogram.hpp"

namespace {

namespace scan = orvane_engine::scan;
using C = std::array<uint8_t, 64>;

// Stores the low `width` bytes of v, least significant first, and drops any higher ones: 0x0102 at
// width 4 becomes 02 01 00 00.
void put_le(uint8_t* p, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Lays out only the header fields these tests need: kind at byte 0, subtype at 1, generation in
// bytes 2 to 5, id in 8 to 15 and source in 16 to 23. The other bytes stay zero. The source
// defaults to 0 because the node-like containers in the cases are told apart by id alone.
C container(uint8_t kind, uint8_t subtype, uint32_t gen, uint64_t id, uint64_t src = 0) {
  C c{};
  c[0] = kind;
  c[1] = subtype;
  put_le(c.data() + 2, gen, 4);
  put_le(c.data() + 8, id, 8);
  put_le(c.data() + 16, src, 8);
  return c;
}

// Each row plays the calls in the order the map needs them: tombstones first, then the containers
// that may bring an id back, gathered in a separate table, then the merge of that table, and only
// then the judgement of one edge.
TEST(LiveEdgeMap, EdgesAreJudgedByTheirOwnAndTheirSourcesTombstones) {
  struct Tomb {
    uint64_t id;
    uint32_t gen;
    uint64_t offset;
  };
  struct Back {  // a node-like container that may bring an id back
    C c;
    uint64_t offset;
  };
  // `offset` is where the edge itself lies in the log and `live` is the expected judgement. The
  // tombstones and recreations carry offsets of their own, so a row can put the edge before or
  // after them.
  struct Case {
    const char* what;
    std::vector<Tomb> tombs;
    std::vector<Back> back;
    C edge;
    uint64_t offset;
    bool live;
  };
  const C e = container(0x20, 0, 3, 100, 7);  // edge 100 of gen 3 from source 7
  // An edge's own tombstone is compared by generation first and offset second: against edge (3,
  // 500), tombstones (3, 600) and (4, 10) kill it while (3, 400) does not. A source's tombstone is
  // not weighed against the edge's generation: (1, 100) on source 7 kills the generation 3 edge.
  // Once a container of sufficient version brings the source back, the edge's offset decides
  // against the tombstone's: with the tombstone at 100, the edge at 500 lives and the one at 50
  // stays dead.
  const std::vector<Case> cases = {
      {"no tombstones", {}, {}, e, 500, true},
      {"not an edge", {}, {}, container(0x10, 0, 1, 100, 7), 500, false},
      {"an odd edge kind", {}, {}, container(0x21, 0, 3, 100, 7), 500, false},
      {"a weighted edge kind counts", {{9, 1, 1}}, {}, container(0x22, 0, 3, 100, 7), 500, true},
      {"own id, same generation, later offset", {{100, 3, 600}}, {}, e, 500, false},
      {"own id, same generation, earlier offset", {{100, 3, 400}}, {}, e, 500, true},
      {"own id, higher generation, earlier offset", {{100, 4, 10}}, {}, e, 500, false},
      {"source tombstoned, never back: also edges written after it", {{7, 1, 100}}, {}, e, 500, false},
      {"source back at its tombstone's version: later edges live", {{7, 2, 100}}, {{container(0x10, 0, 2, 7), 200}}, e, 500, true},
      {"source back: edges written before the tombstone stay dead", {{7, 2, 100}}, {{container(0x10, 0, 2, 7), 200}}, e, 50, false},
      {"a lower generation does not bring the source back", {{7, 2, 100}}, {{container(0x10, 0, 1, 7), 300}}, e, 500, false},
      {"kind 0x48 never brings an id back", {{7, 1, 100}}, {{container(0x48, 0, 1, 7), 300}}, e, 500, false},
      {"an odd kind never brings an id back", {{7, 1, 100}}, {{container(0x11, 0, 1, 7), 300}}, e, 500, false},
      {"a vector piece brings it back", {{7, 1, 100}}, {{container(0x40, 0, 1, 7), 300}}, e, 500, true},
      {"a run header with bit 7 brings it back", {{7, 1, 100}}, {{container(0xE0, 0x80, 1, 7), 300}}, e, 500, true},
      {"a cell-value run header does not", {{7, 1, 100}}, {{container(0xE0, 0x88, 1, 7), 300}}, e, 500, false},
      {"a run header without bit 7 does not", {{7, 1, 100}}, {{container(0xE0, 0x00, 1, 7), 300}}, e, 500, false},
  };
  for (const Case& c : cases) {
    // A fresh map per row keeps one row's tombstones from judging the next row's edge. The null
    // allowance means nothing is charged.
    scan::LiveEdgeMap map("live edge count", nullptr);
    for (const Tomb& t : c.tombs) ASSERT_TRUE(map.note_tombstone("s", t.id, t.gen, t.offset).ok());
    scan::VersionTable table;
    // Whether a container's kind, subtype and version count as a recreation is decided from its
    // bytes, so rows that must not revive the source pass through the same call as those that do.
    for (const Back& b : c.back) map.note_recreation(table, b.c.data(), b.offset);
    map.merge_recreations(std::move(table));
    EXPECT_EQ(map.edge_container_is_live(c.edge.data(), c.offset), c.live) << c.what;
  }
}

// The charge follows the table's buckets, not its ids, at 50 B a bucket. It therefore stays flat
// between growths and doubles at one: the fifth id moves 4 buckets to 8 (200 to 400 B), ids six
// and seven fit there, and the eighth moves to 16 buckets, 800 B.
TEST(LiveEdgeMap, TheTombstoneSetChargesPerBucketAndRefusesPastItsCap) {
  auto allowance = std::make_shared<scan::MemoryAllowance>("edge_count_over_admission", 1 << 20);
  scan::LiveEdgeMap map("live edge count", allowance);
  const std::vector<uint64_t> want = {50, 100, 200, 200, 400, 400, 400, 800};
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_TRUE(map.note_tombstone("s", 10 + i, 1, 64 * i).ok());
    EXPECT_EQ(map.charged_bytes(), want[i]) << i + 1 << " ids";
  }
  // Id 10 went in first in the loop above, so this newer version replaces an entry and the table
  // has no reason to grow.
  ASSERT_TRUE(map.note_tombstone("s", 10, 5, 9999).ok());
  EXPECT_EQ(map.charged_bytes(), 800u) << "an update charges nothing";
  // The map and the allowance must agree on the sum, since the map here is the allowance's only
  // user.
  EXPECT_EQ(allowance->held(), 800u);

  // The first bucket costs 50 B, so a cap of 49 refuses the very first id.
  auto small = std::make_shared<scan::MemoryAllowance>("edge_count_over_admission", 49);
  scan::LiveEdgeMap refused("live edge count", small);
  auto st = refused.note_tombstone("store.log", 1, 1, 0);
  ASSERT_FALSE(st.ok());
  // `rfind` with position 0 can match only at the start of the text, which makes this a prefix
  // test. The rest of the message is left free.
  EXPECT_EQ(st.error().text().rfind("edge_count_over_admission: the tombstone set of store.log at 1 ids needs 50 B", 0),
            0u)
      << st.error().text();
  // A refused id must leave no trace, or the map would judge edges by a tombstone it never paid
  // for.
  EXPECT_FALSE(refused.has_tombstones());

  // With no allowance the same note succeeds and the charge stays at zero.
  scan::LiveEdgeMap free_map("fat image", nullptr);
  ASSERT_TRUE(free_map.note_tombstone("s", 1, 1, 0).ok());
  EXPECT_EQ(free_map.charged_bytes(), 0u);
}

// Fills the map to exactly its limit, so the last accepted id and the first refused one are both
// checked. The limit is 2^23 = 8388608 ids.
TEST(LiveEdgeMap, TheIdAfterTheLimitIsRefusedAndStaysRefused) {
  scan::LiveEdgeMap map("value histogram", nullptr);
  for (uint64_t id = 1; id <= scan::kTombSetMaxIds; ++id) {
    ASSERT_TRUE(map.note_tombstone("s.log", id, 1, 0).ok()) << id;
  }
  // The loop began at 1, so id 0 is new and would be one entry too many.
  auto st = map.note_tombstone("s.log", 0, 1, 0);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), scan::fat_tomb_text("value histogram", "s.log"));
  EXPECT_NE(st.error().text().find("s.log carries more than 8388608 tombstoned ids"), std::string::npos);
  // Id 5 is already held and would need no new entry, yet it is refused too: passing the limit
  // once closes the map to updates as well.
  EXPECT_FALSE(map.note_tombstone("s.log", 5, 2, 0).ok());
}

// Works like the tombstone set but at 34 B a bucket. Fifteen destinations no longer fit 16 buckets
// and take 32, which is 32 * 34 = 1088 B.
TEST(EdgeDstCountTask, TheMapChargesPerBucketAndARefusalStopsItsCounting) {
  auto allowance = std::make_shared<scan::MemoryAllowance>("edge_count_over_admission", 1 << 20);
  scan::EdgeDstCountTask task(allowance);
  const std::vector<std::pair<size_t, uint64_t>> want = {{1, 34}, {2, 68}, {3, 136}, {4, 136},
                                                         {5, 272}, {8, 544}, {15, 1088}};
  // Runs on across the rows, so each row adds only the destinations missing to reach its n, and
  // the growth steps are met in one task.
  size_t added = 0;
  for (const auto& [n, bytes] : want) {
    while (added < n) task.add(1000 + added++, 1);
    EXPECT_EQ(task.charged_bytes(), bytes) << n << " destinations";
  }
  // Destination 1000 is the first one added. The total below is then 15 adds of 1 plus this 5,
  // which is 20.
  task.add(1000, 5);
  EXPECT_EQ(task.charged_bytes(), 1088u) << "a destination already there charges nothing";
  uint64_t total = 0;
  task.counts().for_each([&](uint64_t, uint64_t c) { total += c; });
  EXPECT_EQ(total, 20u);

  // One byte short of the first bucket's 34 B.
  auto small = std::make_shared<scan::MemoryAllowance>("edge_count_over_admission", 33);
  scan::EdgeDstCountTask refused(small);
  refused.add(0, 1);
  // The calls to `add` are not checked one by one. A refusal is left in `error`, which has to be
  // looked at before the counts are used.
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->text().rfind("edge_count_over_admission: the live edge count's map at 1 distinct dsts", 0), 0u);
  // After the refusal further adds are dropped, so the map stays empty instead of holding a
  // partial count.
  refused.add(5, 1);
  EXPECT_EQ(refused.counts().size(), 0u);
}

// Zero and all ones are values a hash table could mistake for its own empty mark, so they go in
// first and must still be found after the table has grown many times.
TEST(DstCountMap, KeysOfEveryKindSurviveGrowth) {
  scan::DstCountMap m;
  const std::vector<uint64_t> keys = {0, 1, ~uint64_t{0}, 1ull << 63, 42};
  // The value is derived from the key, for example 42 gives 47, so a lookup that lands on another
  // key's entry shows up as a wrong value.
  for (uint64_t k : keys) m.insert(k, k ^ 5);
  // These keys run from 1000000 to 80182081 and meet none of the five above, which is why the size
  // must come out at 5 + 10000.
  for (uint64_t i = 0; i < 10000; ++i) m.insert(1000000 + i * 7919, i);
  for (uint64_t k : keys) {
    ASSERT_NE(m.find(k), nullptr) << k;
    EXPECT_EQ(*m.find(k), k ^ 5);
  }
  EXPECT_EQ(m.find(3), nullptr);
  EXPECT_EQ(m.size(), 10005u);
}

// The version table against a node-based map on random ids (0 and 2^64 - 1
// among them, many repeated): what try_emplace answers, every lookup, the
// keep-newer rule, the entries walked, and a table moved or cleared.
TEST(VersionTable, AnswersAsANodeBasedMapThroughGrowth) {
  // The fixed seed replays the same operations on every run, so a failing index can be reproduced.
  std::mt19937_64 rng(61);
  scan::VersionTable table;
  std::unordered_map<uint64_t, scan::IdVersion> want;
  for (int i = 0; i < 200000; ++i) {
    // About a third of the draws fall among 5000 ids and so repeat often. The rest span 64 bits
    // and are nearly always new, which drives the growth.
    uint64_t id = rng() % 3 == 0 ? rng() % 5000 : rng();
    // The two extreme ids enter by different ways: step 5 takes the keep-newer branch and step 6,
    // divisible by 3, goes through `try_emplace`.
    if (i == 5) id = 0;
    if (i == 6) id = ~uint64_t{0};
    // With only four generations, repeated ids often tie on generation and leave the offset to
    // decide which version is newer.
    const scan::IdVersion v{static_cast<uint32_t>(rng() % 4), rng() % 100000};
    // `try_emplace` must leave an existing version untouched even when v is newer. The other
    // branch replaces it, so the two rules are mixed over the same ids.
    if (i % 3 == 0) {
      auto [it, fresh] = table.try_emplace(id, v);
      const bool want_fresh = want.try_emplace(id, v).second;
      ASSERT_EQ(fresh, want_fresh) << i;
      ASSERT_EQ(it->first, id);
      ASSERT_EQ(it->second, want.at(id));
    } else {
      scan::version_table_keep_newer(table, id, v);
      auto [it, fresh] = want.try_emplace(id, v);
      // The model applies the rule by hand: insert when absent, otherwise overwrite only if
      // `version_newer` says so.
      if (!fresh && scan::version_newer(v, it->second)) it->second = v;
    }
    // The probe is drawn apart from the id just written, so it also asks for absent ids and for
    // ones stored long before the last growth.
    const uint64_t probe = rng() % 3 == 0 ? rng() % 5000 : rng();
    const auto found = table.find(probe);
    const auto wanted = want.find(probe);
    ASSERT_EQ(found == table.end(), wanted == want.end()) << probe;
    if (wanted != want.end()) {
      ASSERT_EQ(found->second, wanted->second);
    }
  }
  ASSERT_EQ(table.size(), want.size());
  // The two containers walk their entries in unrelated orders, so both sides are sorted by id
  // before they are compared.
  auto entries = [](const scan::VersionTable& t) {
    std::vector<std::pair<uint64_t, scan::IdVersion>> out(t.begin(), t.end());
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
  };
  std::vector<std::pair<uint64_t, scan::IdVersion>> sorted(want.begin(), want.end());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  EXPECT_EQ(entries(table), sorted);
  scan::VersionTable moved = std::move(table);
  // The moved-from table is read on purpose: it must be left a valid empty table, with nothing to
  // walk.
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(table.begin(), table.end());
  EXPECT_EQ(entries(moved), sorted);
  moved.clear();
  EXPECT_EQ(moved.size(), 0u);
  EXPECT_EQ(moved.find(0), moved.end());
}

// The bucket is the count of decimal digits, with 0 alone in bucket 0, and the last bucket takes
// whatever is longer. With 3 buckets, 100 has 3 digits but lands in bucket 2.
TEST(ValueHistogram, DigitBuckets) {
  struct Case {
    uint64_t v;
    uint64_t bucket;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{9, 1}, Case{10, 2}, Case{99, 2}, Case{100, 3},
                        Case{999999999999999999ull, 18}, Case{1000000000000000000ull, 19},
                        Case{9999999999999999999ull, 19}, Case{10000000000000000000ull, 20},
                        Case{~uint64_t{0}, 20}}) {
    // 21 buckets are just enough for 0 and the 20 digits of 2^64 - 1, so nothing is capped here.
    EXPECT_EQ(scan::value_digit_bucket(c.v, 21), c.bucket) << c.v;
    EXPECT_EQ(scan::value_digit_bucket(c.v, 3), std::min<uint64_t>(c.bucket, 2)) << c.v;
    EXPECT_EQ(scan::value_digit_bucket(c.v, 1), 0u);
  }
  // Checks both sides of each power of ten: at d = 2, p = 10 is in bucket 2 and 9 in bucket 1. The
  // last multiplication gives 10^19, which still fits 64 bits.
  for (uint64_t p = 1, d = 1; d <= 19; p *= 10, ++d) {
    EXPECT_EQ(scan::value_digit_bucket(p, 64), d);
    EXPECT_EQ(scan::value_digit_bucket(p - 1, 64), d - 1);
  }
}

TEST(EdgeLogPass, RangesAreBoundedByQueueDepthWorkersAndPages) {
  using R = scan::LogPassRange;
  EXPECT_TRUE(scan::log_pass_ranges(0, 8, 32).empty());
  EXPECT_EQ(scan::log_pass_ranges(4096, 8, 32), (std::vector<R>{{0, 4096}}));
  // 100 MiB with 32 MiB per ring: 4 ranges of 25 MiB at width 8.
  const uint64_t mib = 1 << 20;
  auto r = scan::log_pass_ranges(100 * mib, 8, 32);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[1], (R{25 * mib, 50 * mib}));
  // Memory per ring would ask for 4 ranges, but there are only two workers to read them.
  EXPECT_EQ(scan::log_pass_ranges(100 * mib, 2, 32).size(), 2u);
  // Three pages at queue depth 1 and width 4: a range per page.
  auto p = scan::log_pass_ranges(3 * 4096, 4, 0);
  EXPECT_EQ(p.size(), 1u) << "3 pages are below one ring's MiB";
  // At depth 1 a ring covers 1 MiB, so 3 MiB give three ranges even though four workers are there.
  auto q = scan::log_pass_ranges(3 * mib, 4, 1);
  EXPECT_EQ(q, (std::vector<R>{{0, mib}, {mib, 2 * mib}, {2 * mib, 3 * mib}}));
}

// A plan's shares tile the log in order, are equal but the last, are at
// most one per least MiB and one per worker, and are cut only where a range
// ends, every part naming its range; a plan whose ranges already give every
// worker one is those ranges, one a share.
TEST(EdgeLogPass, PlansShareTheLogEquallyAndCutOnlyAtRangeBorders) {
  using R = scan::LogPassRange;
  const uint64_t mib = 1 << 20;
  // `shares` counts the units handed to workers and `parts` the pieces they are made of. A share
  // that crosses a range border has more than one part, so parts can outnumber shares.
  struct Case {
    uint64_t end, workers, qd, min_mib, shares, parts, per_worker = 1;
  };
  // For 61 MiB the two ranges meet at 30.5 MiB. Fifteen shares of about 4.07 MiB put that border
  // inside the eighth share, giving 16 parts. Page rounding matters too: 100 MiB over 6 workers is
  // 25600 pages, so a share is 4267 pages and three of them end at page 12801. The border at page
  // 12800 still cuts the third share, and all three borders cost a part: 6 + 3 = 9.
  const Case cases[] = {
      {0, 15, 32, 4, 0, 0},                  // nothing to read
      {4096, 15, 32, 4, 1, 1},               // one page
      {3 * 4096, 15, 32, 1, 1, 1},           // below a least MiB: one share
      {3 * 4096, 15, 1, 0, 1, 1},            // below a MiB at depth 1
      {3 * mib, 15, 32, 1, 3, 3},            // one range cut in 3
      {61 * mib, 15, 32, 4, 15, 16},         // 2 ranges, one share crossing
      {256 * mib, 15, 32, 4, 15, 22},        // 8 ranges: 7 shares cross a border
      {256 * mib + 4096, 15, 32, 4, 15, 23}, // a page more
      {122 * mib, 15, 32, 20, 7, 10},        // the least share bounds them
      {100 * mib, 8, 32, 4, 8, 8},           // 4 ranges under 8 shares, no crossing
      {100 * mib, 6, 32, 4, 6, 9},           // 4 ranges under 6 shares
      {100 * mib, 2, 32, 4, 2, 2},           // no worker to spare: the ranges
      {1000 * mib, 15, 32, 4, 15, 15},       // 15 ranges already
      {61 * mib, 1, 32, 4, 1, 1},            // one worker
      {20 * mib, 15, 4, 8, 5, 5},            // least share above the depth: the ranges
      {244 * mib, 15, 32, 4, 60, 67, 4},     // four shares a worker
      {61 * mib, 15, 32, 4, 15, 16, 4},      // 16 least shares: one round of 15
      {122 * mib, 15, 32, 4, 30, 33, 4},     // 31 least shares: two rounds
      {1000 * mib, 15, 32, 4, 15, 15, 4},    // 15 ranges already
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.end) + " B, " + std::to_string(c.workers) + " workers, depth " +
                 std::to_string(c.qd) + ", least " + std::to_string(c.min_mib) + " MiB, " +
                 std::to_string(c.per_worker) + " a worker");
    const std::vector<R> ranges = scan::log_pass_ranges(c.end, c.workers, c.qd);
    const scan::LogPassPlan plan = scan::log_pass_plan(c.end, c.workers, c.qd, c.min_mib, c.per_worker);
    ASSERT_EQ(plan.share_ends.size(), c.shares);
    ASSERT_EQ(plan.parts.size(), c.parts);
    // With as many shares as ranges, the plan must be the ranges themselves. Share ends are
    // exclusive indexes into `parts`, so one part a share reads 1, 2, 3 and so on. The empty log
    // also ends here.
    if (plan.share_ends.size() == ranges.size()) {
      EXPECT_EQ(plan.parts, ranges);
      for (size_t k = 0; k < plan.share_ends.size(); ++k) EXPECT_EQ(plan.share_ends[k], k + 1);
      continue;
    }
    // `at` is the byte where the next part has to start and `first` the index of the current
    // share's first part. Both carry over from share to share, so a gap or overlap between shares
    // is caught as well.
    uint64_t at = 0;
    size_t first = 0;
    std::vector<uint64_t> share_bytes;
    for (const size_t stop : plan.share_ends) {
      ASSERT_GT(stop, first) << "an empty share";
      uint64_t bytes = 0;
      for (size_t i = first; i < stop; ++i) {
        const R& p = plan.parts[i];
        EXPECT_EQ(p.start, at);
        EXPECT_GT(p.end, p.start);
        EXPECT_EQ(p.start % 4096, 0u);
        // The one range holding the part, named by it.
        const auto r = std::find_if(ranges.begin(), ranges.end(), [&](const R& x) { return x.start <= p.start && p.start < x.end; });
        ASSERT_NE(r, ranges.end());
        EXPECT_LE(p.end, r->end);
        // The admit fields describe the whole range and not the part: in the 61 MiB case every
        // part carries 30.5 MiB, however little it reads itself.
        EXPECT_EQ(p.admit_figure, r->end - r->start);
        EXPECT_EQ(p.admit_end, r->end);
        // A share is cut only at a range's end.
        if (i + 1 < stop) {
          EXPECT_EQ(p.end, r->end);
        }
        bytes += p.end - p.start;
        at = p.end;
      }
      share_bytes.push_back(bytes);
      first = stop;
    }
    // Together with the next check this shows that no part is left outside a share and that the
    // parts reach the log's last byte.
    EXPECT_EQ(first, plan.parts.size());
    EXPECT_EQ(at, c.end);
    // Only the last share may differ, and only by being shorter. Writing `k + 1 < size` avoids an
    // unsigned wrap if the list were empty.
    for (size_t k = 0; k + 1 < share_bytes.size(); ++k) EXPECT_EQ(share_bytes[k], share_bytes[0]) << k;
    EXPECT_LE(share_bytes.back(), share_bytes[0]);
    EXPECT_LE(plan.share_ends.size(), c.workers * c.per_worker);
    // More shares than workers come in full rounds, so no round leaves workers idle: 122 MiB allow
    // 31 least shares, which becomes 30, two rounds of 15.
    if (plan.share_ends.size() > c.workers) {
      EXPECT_EQ(plan.share_ends.size() % c.workers, 0u);
    }
    // The log's size over the least share, rounded up, with a least of 0 counted as 1 MiB. 122 MiB
    // at a least of 20 allow 7 shares.
    EXPECT_LE(plan.share_ends.size(), (c.end + std::max<uint64_t>(c.min_mib, 1) * mib - 1) / (std::max<uint64_t>(c.min_mib, 1) * mib));
  }
}

// Pieces tile each range of log_pass_ranges in order, name the range they
// cut, are no more a range than its least MiB allow, never outnumber the
// workers, and stay whole ranges when every worker already has one.
TEST(EdgeLogPass, PiecesTileTheRangesAndNameTheRangeTheyCut) {
  using R = scan::LogPassRange;
  const uint64_t mib = 1 << 20;
  // `want` is the number of pieces over the whole log. How they spread over the ranges is checked
  // in the loop below.
  struct Case {
    uint64_t end, workers, qd, min_mib, want;
  };
  const Case cases[] = {
      {0, 15, 32, 4, 0},                     // nothing to read
      {4096, 15, 32, 4, 1},                  // one page: one piece
      {3 * 4096, 15, 32, 0, 1},              // below a MiB: one piece
      {3 * mib, 15, 32, 1, 3},               // a piece per least MiB
      {61 * mib, 15, 32, 4, 15},             // 2 ranges: 8 and 7 pieces
      {61 * mib, 15, 32, 16, 4},             // the least piece bounds them
      {10 * mib + 4096, 15, 32, 4, 3},       // a short tail piece
      {122 * mib, 15, 32, 4, 15},            // 4 ranges: 4, 4, 4, 3
      {100 * mib, 8, 32, 4, 8},              // 4 ranges of 2 pieces
      {100 * mib, 2, 32, 4, 2},              // no worker to spare
      {1000 * mib, 15, 32, 4, 15},           // 15 ranges already
      {61 * mib, 1, 32, 4, 1},               // one worker
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.end) + " B, " + std::to_string(c.workers) + " workers, least " +
                 std::to_string(c.min_mib) + " MiB");
    const std::vector<R> ranges = scan::log_pass_ranges(c.end, c.workers, c.qd);
    const std::vector<R> pieces = scan::log_pass_pieces(c.end, c.workers, c.qd, c.min_mib);
    ASSERT_EQ(pieces.size(), c.want);
    // Ranges are cut further only when some worker would otherwise go without one, so 100 MiB at 2
    // workers stays as 2 whole ranges.
    if (ranges.size() >= c.workers || ranges.empty()) {
      EXPECT_EQ(pieces, ranges);
      continue;
    }
    uint64_t at = 0;
    // `k` is not reset between ranges: each range consumes the pieces that start before its end,
    // and the next continues from there.
    size_t k = 0;
    for (const R& r : ranges) {
      uint64_t cut = 0;
      while (k < pieces.size() && pieces[k].start < r.end) {
        const R& p = pieces[k++];
        EXPECT_EQ(p.start, at);
        EXPECT_GT(p.end, p.start);
        EXPECT_LE(p.end, r.end);
        EXPECT_EQ(p.start % 4096, 0u);
        EXPECT_EQ(p.admit_figure, r.end - r.start);
        EXPECT_EQ(p.admit_end, r.end);
        at = p.end;
        ++cut;
      }
      // The pieces must stop exactly at the border, since unlike a share a piece never spans two
      // ranges.
      EXPECT_EQ(at, r.end);
      EXPECT_GE(cut, 1u);
      const uint64_t least = std::max<uint64_t>(c.min_mib, 1) * mib;
      // The bound holds for each range by itself. At 61 MiB and a least of 16, a range of 30.5 MiB
      // allows 2 pieces, which makes the 4 expected.
      EXPECT_LE(cut, (r.end - r.start + least - 1) / least);
    }
    EXPECT_EQ(k, pieces.size());
    EXPECT_EQ(at, c.end);
  }
}

}  // namespace

namespace {

// The tombstone merge as one map noting each task's tombstones in turn,
// each task's map given back once noted.
io_conveyor::IoStatus merge_by_notes(std::vector<std::optional<scan::LiveEdgeMap>*> maps,
                                     scan::LiveEdgeMap& merged, std::string_view subject) {
  // The order of the tasks counts, because charges and a refusal depend on which ids have been
  // noted before. A task without a map is skipped.
  for (std::optional<scan::LiveEdgeMap>* m : maps) {
    if (!m->has_value()) continue;
    for (const auto& [id, v] : (*m)->tomb_versions()) {
      // A refusal ends the merge at once. The merged map then keeps what was noted so far, and the
      // current task's map is not given back.
      if (auto st = merged.note_tombstone(subject, id, v.generation, v.offset); !st.ok()) return st;
    }
    m->reset();
  }
  return {};
}

// Runs the same tasks through `merge_tomb_maps` and through the plain reference above, then
// compares error text, tombstones held, peak charge and final charge.
TEST(LiveEdgeMap, MergingTaskMapsAnswersAndChargesAsNotingEachTombstone) {
  struct Tomb {
    uint64_t id;
    uint32_t gen;
    uint64_t offset;
  };
  using Task = std::vector<Tomb>;
  std::vector<Tomb> many;
  for (uint64_t id = 1; id <= 3000; ++id) many.push_back({id * 7, 1, id * 64});
  struct Case {
    const char* what;
    std::vector<Task> tasks;
    uint64_t cap;
  };
  // In the overlapping row id 5 ends at (2, 0), since a higher generation beats a larger offset,
  // and id 6 keeps (2, 128) over (1, 999). The 3000 ids of `many` need at least 3000 * 50 = 150000
  // B, so caps of 100000 and 120000 run out partway, while 10 cannot pay for the first bucket. The
  // last cap is 204800 + 150000 = 354800 B.
  const std::vector<Case> cases = {
      {"no tombstones", {{}, {}, {}}, 1 << 30},
      {"one task", {{}, many, {}}, 1 << 30},
      {"the first task", {many, {}}, 1 << 30},
      {"overlapping tasks, newer versions later", {{{5, 1, 64}, {6, 2, 128}}, {{5, 2, 0}, {6, 1, 999}, {8, 1, 1}}}, 1 << 30},
      {"refused inside the first map", {{}, many}, 100000},
      {"refused at the first id", {many}, 10},
      {"refused in the second map", {{{1, 1, 1}, {2, 1, 2}}, many}, 120000},
      {"a cap the merge just fits", {many}, 50 * 4096 + 3000 * 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Returns nothing and hands its results out by reference, because the ASSERT macros need a
    // void function. A failed one leaves only this lambda, not the test.
    auto run = [&](bool adopt, std::string& error, std::vector<std::pair<uint64_t, scan::IdVersion>>& held,
                   uint64_t& peak, uint64_t& after) {
      auto allowance = std::make_shared<scan::MemoryAllowance>("edge_count_over_admission", c.cap);
      // Built anew on each run because merging uses the task maps up. The vector has its full size
      // from the start, so the pointers gathered in `maps` stay valid.
      std::vector<std::optional<scan::LiveEdgeMap>> tasks(c.tasks.size());
      std::vector<std::optional<scan::LiveEdgeMap>*> maps;
      for (size_t i = 0; i < c.tasks.size(); ++i) {
        tasks[i].emplace("live edge count", nullptr);  // the tasks' own charges are not what is compared
        for (const Tomb& t : c.tasks[i]) ASSERT_TRUE(tasks[i]->note_tombstone("s.log", t.id, t.gen, t.offset).ok());
        maps.push_back(&tasks[i]);
      }
      scan::LiveEdgeMap merged("live edge count", allowance);
      auto st = adopt ? scan::merge_tomb_maps(maps, merged, "s.log") : merge_by_notes(maps, merged, "s.log");
      error = st.ok() ? "" : st.error().text();
      held.assign(merged.tomb_versions().begin(), merged.tomb_versions().end());
      std::sort(held.begin(), held.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      // Read while `merged` is still alive, so `after` is what the finished merge holds and `peak`
      // also covers passing needs during growth.
      peak = allowance->peak();
      after = allowance->held();
    };
    std::string e1, e2;
    std::vector<std::pair<uint64_t, scan::IdVersion>> h1, h2;
    uint64_t p1 = 0, p2 = 0, a1 = 0, a2 = 0;
    run(true, e1, h1, p1, a1);
    run(false, e2, h2, p2, a2);
    EXPECT_EQ(e1, e2);
    // After a refusal the partly filled maps are not compared. The error text and both charges
    // still have to match.
    if (e2.empty()) {
      EXPECT_TRUE(h1 == h2);
    }
    EXPECT_EQ(p1, p2);
    EXPECT_EQ(a1, a2);
  }
}

}  // namespace
