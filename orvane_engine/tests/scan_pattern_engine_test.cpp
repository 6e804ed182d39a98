// The pattern scan, the edge scans, the join count and read_containers_at
// over real engines: the two pattern paths answer alike, the record limit
// over parallel tasks, the edge scans' answer independent of their task
// split and of the relocation of an edge, and the ids the by-id readers note
// in the access log.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "orvane_engine/src/scan/edge/edge_dst_counts.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/scan/edge/value_histogram.hpp"
#include "orvane_engine/src/scan/join_count.hpp"
#include "orvane_engine/src/scan/pattern/scan_pattern.hpp"
#include "orvane_engine/src/scan/read_containers.hpp"
#include "orvane_engine/src/scan/scan_cmp.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/opening/checkpoint.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/src/write/append.hpp"
#include "orvane_engine/tests/shard_log_builder.hpp"

namespace {

namespace scan = orvane_engine::scan;
namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;
using orvane_engine::testing::TempLog;
using C = std::array<uint8_t, 64>;
using Bytes = std::vector<uint8_t>;

void put_le(uint8_t* p, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

C piece(uint64_t id, uint64_t next, const std::string& text) {
  C c{};
  c[0] = 0x10;
  put_le(c.data() + 2, 1, 4);
  put_le(c.data() + 8, id, 8);
  put_le(c.data() + 16, 1, 8);
  put_le(c.data() + 24, text.size(), 8);
  std::memcpy(c.data() + 32, text.data(), std::min<size_t>(text.size(), 20));
  put_le(c.data() + 52, next, 8);
  return c;
}
C edge(uint64_t id, uint64_t src, uint64_t dst, uint64_t rel, uint64_t value, uint32_t gen = 1) {
  C c{};
  c[0] = 0x20;
  put_le(c.data() + 2, gen, 4);
  put_le(c.data() + 8, id, 8);
  put_le(c.data() + 16, src, 8);
  put_le(c.data() + 24, dst, 8);
  put_le(c.data() + 32, rel, 8);
  put_le(c.data() + 40, value, 8);
  return c;
}
C plain(uint8_t kind, uint32_t gen, uint64_t id, uint64_t field = 0) {
  C c{};
  c[0] = kind;
  put_le(c.data() + 2, gen, 4);
  put_le(c.data() + 8, id, 8);
  put_le(c.data() + 16, field, 8);
  return c;
}

class Engine {
 public:
  explicit Engine(bool lock_free_append = true) {
    auto opened = opening::shard_open_body(log_.path(), lock_free_append, std::nullopt, false, lifecycle::LockWait{});
    if (!opened.ok()) ADD_FAILURE() << opened.error().text();
    engine_ = std::move(opened.value());
  }
  ~Engine() { lifecycle::shard_engine_drop(std::move(engine_)); }
  store::ShardEngine& operator*() { return *engine_; }
  store::ShardEngine* operator->() { return engine_.get(); }
  void append(const std::vector<C>& batch) {
    Bytes raw;
    for (const C& c : batch) raw.insert(raw.end(), c.begin(), c.end());
    auto r = orvane_engine::write::shard_append_body(*engine_, raw.data(), raw.size());
    ASSERT_TRUE(r.ok()) << r.error();
  }
  void checkpoint() { ASSERT_TRUE(opening::shard_checkpoint_body(*engine_).ok()); }

 private:
  TempLog log_{"scan_pattern"};
  std::unique_ptr<store::ShardEngine> engine_;
};

// KORVEL_URING_QD for one scope (read at every use).
class QueueDepth {
 public:
  explicit QueueDepth(const char* v) { ::setenv("KORVEL_URING_QD", v, 1); }
  ~QueueDepth() { ::unsetenv("KORVEL_URING_QD"); }
};

Bytes needle_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::vector<Bytes> records(const Bytes& a, size_t r) {
  std::vector<Bytes> out;
  for (size_t i = 0; i + r <= a.size(); i += r) out.emplace_back(a.begin() + i, a.begin() + i + r);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PatternScanPaths, TheLogAndTheImagePathAnswerAlike) {
  Engine e;
  std::vector<C> batch;
  std::mt19937_64 rng(29);
  for (uint64_t v = 0; v < 200; ++v) {
    std::string text;
    for (int i = 0; i < 60; ++i) text.push_back("abc"[rng() % 3]);
    for (uint64_t k = 0; k < 3; ++k) {
      batch.push_back(piece(1000 * (v + 1) + k, k < 2 ? 1000 * (v + 1) + k + 1 : 0, text.substr(20 * k, 20)));
    }
  }
  // A container below 0x10 carrying a needle: looked at, never matched.
  C below = plain(0x02, 0, 77);
  std::memcpy(below.data() + 20, "abcab", 5);
  batch.push_back(below);
  e.append(batch);
  for (int stage = 0; stage < 2; ++stage) {
    if (stage == 1) e.checkpoint();
    for (const char* n : {"abcab", "ab", "cabbac", "abcabcabcabcabcabcabcab", "abcabcabcabcabcabcabcabcabcabcabcabcabcab"}) {
      const Bytes needle = needle_of(n);
      auto log = scan::scan_pattern(*e, needle, nullptr, true, scan::PatternPath::kLog);
      auto image = scan::scan_pattern(*e, needle, nullptr, true, scan::PatternPath::kImage);
      auto one = scan::scan_pattern(*e, needle, nullptr, false, scan::PatternPath::kImage);
      ASSERT_TRUE(log.ok() && image.ok() && one.ok());
      for (const scan::PatternPartial* p : {&image.value(), &one.value()}) {
        EXPECT_EQ(p->matches, log.value().matches) << n << " stage " << stage;
        EXPECT_EQ(p->containers, log.value().containers) << n;
        EXPECT_EQ(p->bytes, log.value().bytes) << n;
        EXPECT_EQ(records(p->records.seams, 12), records(log.value().records.seams, 12)) << n;
        EXPECT_EQ(records(p->records.candidates, 21), records(log.value().records.candidates, 21)) << n;
      }
    }
  }
}

TEST(PatternScanLimits, OneRecordPastTheLimitIsRefusedOverParallelTasks) {
  QueueDepth qd("1");  // 1 MiB per sweep task, so the image is swept by several
  for (uint64_t n : {scan::kSeamRecordLimit, scan::kSeamRecordLimit + 1}) {
    Engine e;
    // Each piece ends with "a" and goes on: one head of "ab" each, nothing
    // else ("ab" occurs whole in no container: the ids' low bytes are even).
    std::vector<C> batch;
    for (uint64_t i = 0; i < n; ++i) batch.push_back(piece(4 * i + 2, 1, "xxxxxxxxxxxxxxxxxxxa"));
    e.append(batch);
    e.checkpoint();
    const Bytes needle = needle_of("ab");
    for (scan::PatternPath path : {scan::PatternPath::kLog, scan::PatternPath::kImage}) {
      for (bool pool : {false, true}) {
        auto r = scan::scan_pattern(*e, needle, nullptr, pool, path);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value().records.over_cap, n > scan::kSeamRecordLimit) << n << " pool " << pool;
        if (n == scan::kSeamRecordLimit) {
          EXPECT_EQ(r.value().records.seams.size(), 12 * n);
        }
      }
    }
    auto first = scan::scan_pattern_first(*e, needle);
    if (n > scan::kSeamRecordLimit) {
      ASSERT_FALSE(first.ok());
      EXPECT_EQ(first.error().text(), scan::seam_over_cap_text());
      EXPECT_NE(first.error().text().find("more than 262144 candidates"), std::string::npos);
    } else {
      EXPECT_TRUE(first.ok());
    }
  }
}

// The model of the edge scans: every edge container of the log, judged by
// the tombstones and re-creations written around it.
struct EdgeModel {
  struct Seen {
    C c;
    uint64_t offset;
  };
  struct Version {
    uint32_t gen = 0;
    uint64_t offset = 0;
    bool set = false;
  };
  std::vector<Seen> all;
  std::map<uint64_t, Version> tombs, back;

  static uint64_t u64(const C& c, int at) {
    uint64_t v;
    std::memcpy(&v, c.data() + at, 8);
    return v;
  }
  static uint32_t gen(const C& c) { return static_cast<uint32_t>(c[2] | c[3] << 8 | c[4] << 16 | c[5] << 24); }
  static bool newer(uint32_t g1, uint64_t o1, const Version& v) { return g1 > v.gen || (g1 == v.gen && o1 > v.offset); }
  static void keep(Version& v, uint32_t g, uint64_t o) {
    if (!v.set || newer(g, o, v)) v = {g, o, true};
  }
  // The newest tombstone and the newest even family-1 container of each id.
  void index() {
    tombs.clear();
    back.clear();
    for (const Seen& s : all) {
      if ((s.c[0] & 0xF1) == 0x01) keep(tombs[u64(s.c, 8)], gen(s.c), s.offset);
      if ((s.c[0] >> 4) == 1 && (s.c[0] & 1) == 0) keep(back[u64(s.c, 8)], gen(s.c), s.offset);
    }
  }
  bool live(const Seen& e) const {
    const auto own = tombs.find(u64(e.c, 8));
    if (own != tombs.end() && newer(own->second.gen, own->second.offset, Version{gen(e.c), e.offset, true})) return false;
    const auto src = tombs.find(u64(e.c, 16));
    if (src == tombs.end()) return true;
    const auto b = back.find(u64(e.c, 16));
    if (b == back.end() || newer(src->second.gen, src->second.offset, b->second)) return false;
    return e.offset >= src->second.offset;
  }
};

TEST(EdgeScans, AnswersDoNotDependOnTheTaskSplitAndARelocatedEdgeCountsOnce) {
  QueueDepth qd("1");
  Engine e;
  EdgeModel model;
  std::mt19937_64 rng(2026);
  uint64_t offset = 0;
  auto write = [&](const std::vector<C>& batch) {
    e.append(batch);
    for (const C& c : batch) {
      model.all.push_back({c, offset});
      offset += 64;
    }
    offset = (offset + 4095) & ~uint64_t{4095};  // each append fills its last page with pads
    ASSERT_EQ(e->durable_end.load(), offset);
  };
  for (int round = 0; round < 6; ++round) {
    std::vector<C> batch;
    for (int i = 0; i < 12000; ++i) {
      const uint64_t roll = rng() % 100;
      const uint64_t src = 1 + rng() % 500;
      if (roll < 90) {
        batch.push_back(edge(1 + rng() % 40000, src, 1 + rng() % 300, rng() % 3, rng() >> (rng() % 64),
                             1 + static_cast<uint32_t>(rng() % 3)));
      } else if (roll < 95) {
        batch.push_back(plain(0x01, 1 + static_cast<uint32_t>(rng() % 3), roll < 93 ? src : 1 + rng() % 40000));
      } else {
        batch.push_back(plain(0x10, 1 + static_cast<uint32_t>(rng() % 4), src));
      }
    }
    write(batch);
  }
  ASSERT_GT(offset, 3u << 20) << "enough log for several 1 MiB tasks";

  // A relocation: the first edge copied to the tail, its old slot marked.
  const C moved = model.all.front().c;
  write({moved});
  {
    auto mask = std::make_shared<store::LiveSnapshot>();
    mask->masks[0] = 1;
    e->store->live.replace_snapshot(mask);
  }
  model.all.erase(model.all.begin());
  model.index();

  for (uint64_t rel = 0; rel < 3; ++rel) {
    std::map<uint64_t, uint64_t> want;
    for (const auto& s : model.all) {
      uint64_t r, dst;
      std::memcpy(&r, s.c.data() + 32, 8);
      std::memcpy(&dst, s.c.data() + 24, 8);
      if ((s.c[0] & 0xF1) == 0x20 && r == rel && model.live(s)) ++want[dst];
    }
    auto one = scan::edge_dst_counts(*e, rel, 1, 1ull << 32, 0);
    auto many = scan::edge_dst_counts(*e, rel, 8, 1ull << 32, 0);
    ASSERT_TRUE(one.ok() && many.ok());
    const std::vector<std::pair<uint64_t, uint64_t>> want_pairs(want.begin(), want.end());
    EXPECT_EQ(one.value().pairs, want_pairs) << rel;
    EXPECT_EQ(many.value().pairs, one.value().pairs);
    EXPECT_EQ(one.value().stats[0], 3u);
  }
  std::vector<uint64_t> hist(21, 0);
  for (const auto& s : model.all) {
    uint64_t v;
    std::memcpy(&v, s.c.data() + 40, 8);
    if ((s.c[0] & 0xF1) == 0x20 && model.live(s)) ++hist[scan::value_digit_bucket(v, 21)];
  }
  auto h1 = scan::scan_value_histogram(*e, 40, 21, 1);
  auto h8 = scan::scan_value_histogram(*e, 40, 21, 8);
  ASSERT_TRUE(h1.ok() && h8.ok());
  EXPECT_EQ(h1.value(), hist);
  EXPECT_EQ(h8.value(), hist);
}

// The value histogram read in equal shares cut across its ranges: at every
// queue depth and width the live edges' buckets are the model's, with and
// without tombstones (the tombstoned log runs all three passes over the same
// shares). A share that loses a part, or a part read by two shares, moves
// whole pages of counts.
TEST(ValueHistogram, SharesCutAcrossTheRangesCountEveryLiveEdgeOnce) {
  for (const bool tombstones : {false, true}) {
    Engine e;
    EdgeModel model;
    std::mt19937_64 rng(tombstones ? 5201 : 5202);
    uint64_t offset = 0;
    for (int round = 0; round < 6; ++round) {
      std::vector<C> batch;
      for (int i = 0; i < 26000; ++i) {
        const uint64_t roll = rng() % 1000;
        const uint64_t src = 1 + rng() % 30000;
        if (tombstones && roll < 10) {
          batch.push_back(plain(0x01, 1 + static_cast<uint32_t>(rng() % 2), roll < 5 ? src : 1 + rng() % 160000));
        } else if (tombstones && roll < 14) {
          batch.push_back(plain(0x10, 1 + static_cast<uint32_t>(rng() % 3), src));
        } else {
          batch.push_back(edge(1 + round * 26000 + i, src, 1 + rng() % 500, rng() % 2, rng() >> (rng() % 64)));
        }
      }
      e.append(batch);
      for (const C& c : batch) {
        model.all.push_back({c, offset});
        offset += 64;
      }
      offset = (offset + 4095) & ~uint64_t{4095};
    }
    ASSERT_EQ(e->durable_end.load(), offset);
    ASSERT_GT(offset, 9u << 20) << "room for shares of 4 MiB across several ranges";
    model.index();
    std::vector<uint64_t> hist(21, 0);
    for (const auto& c : model.all) {
      if ((c.c[0] & 0xF1) == 0x20 && model.live(c)) ++hist[scan::value_digit_bucket(EdgeModel::u64(c.c, 40), 21)];
    }
    // Depth 5: 2 ranges under 3 shares; 16: one range cut in 3; 1: ranges
    // only; widths from one task to more tasks than shares.
    for (const char* depth : {"1", "5", "16", "64"}) {
      QueueDepth qd(depth);
      for (const uint64_t width : {1, 2, 3, 8, 15}) {
        auto h = scan::scan_value_histogram(*e, 40, 21, width);
        ASSERT_TRUE(h.ok()) << h.error().text();
        EXPECT_EQ(h.value(), hist) << "tombstones " << tombstones << " depth " << depth << " width " << width;
      }
    }
  }
}

// A rewrite past the image marks its id's older slot relocated, tombstones
// included. The edge scans still judge by every tombstone: an edge written
// before its source (or its own id) was deleted stays dead once a node
// brings the id back.
TEST(EdgeScans, ATombstoneSupersededByARewriteStillKillsTheEdgesWrittenBeforeIt) {
  // Without the live applier the scan's own catch-up records the rewrites'
  // relocations before it takes the mask, so the mask below is the one the
  // scan reads.
  Engine e(/*lock_free_append=*/false);
  const std::vector<C> batch = {
      plain(0x10, 1, 7),         // node 7
      edge(100, 7, 1, 0, 5),     // written before 7 is deleted: dead
      plain(0x01, 1, 7),         // 7 deleted, its slot marked by the next one
      plain(0x10, 2, 7),         // and brought back
      edge(101, 7, 2, 0, 50),    // written after: live
      edge(300, 8, 3, 0, 500),   // its own id is deleted
      plain(0x01, 1, 300),       //   (slot marked by the next one)
      plain(0x10, 2, 300),       //   and then used by a node: still dead
      edge(102, 9, 4, 0, 5000),  // 9 deleted twice and never back: dead
      plain(0x01, 1, 9),
      plain(0x01, 2, 9),
      edge(103, 10, 5, 0, 7),    // untouched: live
  };
  e.append(batch);
  EdgeModel model;
  for (size_t i = 0; i < batch.size(); ++i) model.all.push_back({batch[i], 64 * i});
  model.index();

  const store::LiveSnapshotRef mask = e->store->live.snapshot();
  for (const uint64_t tombstone : {2, 6, 9}) EXPECT_TRUE(mask->relocated(64 * tombstone)) << tombstone;

  std::map<uint64_t, uint64_t> want;
  std::vector<uint64_t> hist(21, 0);
  for (const auto& s : model.all) {
    if ((s.c[0] & 0xF1) != 0x20 || !model.live(s)) continue;
    ++want[EdgeModel::u64(s.c, 24)];
    ++hist[scan::value_digit_bucket(EdgeModel::u64(s.c, 40), 21)];
  }
  ASSERT_EQ(want, (std::map<uint64_t, uint64_t>{{2, 1}, {5, 1}})) << "the model itself";
  for (uint64_t width : {1, 8}) {
    auto counts = scan::edge_dst_counts(*e, 0, width, 1ull << 32, 0);
    ASSERT_TRUE(counts.ok());
    EXPECT_EQ(counts.value().pairs, (std::vector<std::pair<uint64_t, uint64_t>>(want.begin(), want.end()))) << width;
    auto h = scan::scan_value_histogram(*e, 40, 21, width);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h.value(), hist) << width;
  }
}

// The edge counts read in pieces (each range cut so that every worker gets
// one) against the ranges read one task each: the pairs, the stats but the
// times, and for every cap the same refusal or the same peak. With one range
// the ranges' refusal does not depend on timing at any cap; with several,
// whether a cap is refused does not either, but the text of a refusal made
// while several ranges charge at once depends on where the threads are, so
// only its tag is compared there.
std::string edge_outcome(const io_conveyor::IoResult<scan::EdgeDstAnswer>& r) {
  if (!r.ok()) return r.error().text();
  std::string out = "pairs " + std::to_string(r.value().pairs.size());
  for (int i = 0; i < 6; ++i) out += " " + std::to_string(r.value().stats[i]);
  return out;
}

TEST(EdgeScans, PiecesAnswerAsTheRangesForEveryCap) {
  for (const bool tombstones : {false, true}) {
    Engine e;
    std::mt19937_64 rng(tombstones ? 77 : 78);
    for (int round = 0; round < 6; ++round) {
      std::vector<C> batch;
      for (int i = 0; i < 25000; ++i) {
        const uint64_t src = 1 + rng() % 20000;
        const uint64_t roll = rng() % 1000;
        if (tombstones && roll < 10) {
          batch.push_back(plain(0x01, 1 + static_cast<uint32_t>(rng() % 2), roll < 5 ? src : 1 + rng() % 150000));
        } else if (tombstones && roll < 14) {
          batch.push_back(plain(0x10, 1 + static_cast<uint32_t>(rng() % 3), src));
        } else {
          // Destinations both shared across the log and new to each piece,
          // so every map and the total grow through several table sizes.
          const uint64_t dst = rng() % 2 == 0 ? 1 + rng() % 3000 : 1 + rng() % 40000;
          batch.push_back(edge(1 + round * 25000 + i, src, dst, 0, 1));
        }
      }
      e.append(batch);
    }
    ASSERT_GT(e->durable_end.load(), 9u << 20);
    for (const char* depth : {"16", "2", "1"}) {
      QueueDepth qd(depth);
      const bool one_range = std::string(depth) == "16";
      auto unbounded = scan::edge_dst_counts(*e, 0, 8, 1ull << 40, 0, 0);
      auto pieced = scan::edge_dst_counts(*e, 0, 8, 1ull << 40, 0, 1);
      ASSERT_TRUE(unbounded.ok() && pieced.ok()) << tombstones;
      ASSERT_EQ(unbounded.value().pairs, pieced.value().pairs);
      ASSERT_EQ(edge_outcome(unbounded), edge_outcome(pieced));
      ASSERT_EQ(unbounded.value().stats[0], tombstones ? 3u : 1u);
      const uint64_t peak = unbounded.value().stats[5];
      const uint64_t low = one_range ? 0 : peak / 2;
      int refused = 0, answered = 0;
      for (uint64_t cap = low; cap <= peak + 64; cap += (peak - low) / 40 + 1) {
        auto a = scan::edge_dst_counts(*e, 0, 8, cap, 0, 0);
        auto b = scan::edge_dst_counts(*e, 0, 8, cap, 0, 1);
        ASSERT_EQ(a.ok(), b.ok()) << "tombstones " << tombstones << " depth " << depth << " cap " << cap << " " << edge_outcome(a) << " / " << edge_outcome(b);
        // Whatever the cap, an answer is the whole answer: a refusal is never
        // dropped for a count made without what it refused.
        for (const auto* r : {&a, &b}) {
          if (r->ok()) {
            EXPECT_EQ(r->value().pairs, unbounded.value().pairs) << cap;
          }
        }
        if (one_range || a.ok()) {
          EXPECT_EQ(edge_outcome(a), edge_outcome(b)) << "tombstones " << tombstones << " depth " << depth << " cap " << cap;
        } else {
          EXPECT_EQ(b.error().text().rfind("edge_count_over_admission: ", 0), 0u) << b.error().text();
        }
        (a.ok() ? answered : refused) += 1;
      }
      EXPECT_GT(refused, one_range ? 10 : 2) << tombstones << depth;
      EXPECT_GT(answered, 0) << tombstones << depth;
    }
  }
}

// A log of many tombstones and as many destinations, read by a collecting
// sweep (the caps are above its gate): the sweep's range maps and the
// tombstone set on top of them reach past the lower caps, so the pieces
// must refuse where the one range refuses, with the same text, and answer
// the same peak above them, however late the pieces tell what the sweep's
// maps would have held.
TEST(EdgeScans, ACollectingSweepWithManyTombstonesRefusesAsTheRangeDoes) {
  QueueDepth qd("64");
  Engine e;
  std::mt19937_64 rng(5203);
  const uint64_t n = 131072;
  std::vector<C> batch;
  for (uint64_t i = 1; i <= n; ++i) batch.push_back(edge(i, 1 + rng() % 64, i, 0, i));
  e.append(batch);
  batch.clear();
  // One edge in a hundred dies by its own id, one source in 64 dies too.
  for (uint64_t i = 1; i <= n; ++i) batch.push_back(plain(0x01, 2, i % 100 == 0 ? i : n + i));
  batch.push_back(plain(0x01, 2, 7));
  e.append(batch);
  const uint64_t end = e->durable_end.load() & ~uint64_t{4095};
  ASSERT_LT(end, 64u << 20) << "one range";
  const uint64_t width = 2;
  auto unbounded = scan::edge_dst_counts(*e, 0, width, 1ull << 40, 0, 0);
  auto pieced = scan::edge_dst_counts(*e, 0, width, 1ull << 40, 0, 1);
  ASSERT_TRUE(unbounded.ok() && pieced.ok());
  ASSERT_EQ(edge_outcome(unbounded), edge_outcome(pieced));
  ASSERT_EQ(unbounded.value().stats[0], 3u);
  const uint64_t peak = unbounded.value().stats[5];
  // The least cap at which the sweep collects (2 pieces, 32 partitions).
  const uint64_t gate = 4 * (end / 8 + 2 * (32 * scan::DstScatter::kBlockBytes + scan::DstScatter::kFirstSlabBytes));
  ASSERT_LT(gate, peak) << "caps where the collecting sweep refuses";
  int refused = 0, answered = 0;
  for (uint64_t cap = gate; cap <= peak + 64; cap += (peak - gate) / 30 + 1) {
    auto a = scan::edge_dst_counts(*e, 0, width, cap, 0, 0);
    auto b = scan::edge_dst_counts(*e, 0, width, cap, 0, 1);
    ASSERT_EQ(edge_outcome(a), edge_outcome(b)) << "cap " << cap;
    if (b.ok()) {
      EXPECT_EQ(b.value().pairs, unbounded.value().pairs) << cap;
    }
    (a.ok() ? answered : refused) += 1;
  }
  EXPECT_GT(refused, 3);
  EXPECT_GT(answered, 0);
}

// The sweep that keeps what judging its edges needs (one read of the log)
// against the same call reading the log again, on logs built to reach every
// rule of the judgement: sources tombstoned and brought back, edges
// tombstoned and rewritten, versions whose generation and log order
// disagree, tombstones in a later range than the edges they kill, and node
// records of other ids. Every case is also the model's answer, at several
// queue depths (one range to many) and widths.
struct OneReadCase {
  const char* name;
  int tomb_src;      // per mille of the containers: a source tombstone
  int tomb_edge;     // an edge id tombstone
  int node;          // a node record of a source
  int rewrite;       // an edge id written again
  uint32_t gens;     // generations drawn from 1 .. gens
  bool late;         // a last batch of tombstones of ids met early in the log
};

void write_one_read_case(Engine& e, EdgeModel& model, const OneReadCase& k, uint64_t seed) {
  std::mt19937_64 rng(seed);
  uint64_t offset = 0;
  std::vector<uint64_t> early;
  auto write = [&](const std::vector<C>& batch) {
    e.append(batch);
    for (const C& c : batch) {
      model.all.push_back({c, offset});
      offset += 64;
    }
    offset = (offset + 4095) & ~uint64_t{4095};
  };
  uint64_t next_edge = 1;
  for (int round = 0; round < 6; ++round) {
    std::vector<C> batch;
    for (int i = 0; i < 26000; ++i) {
      const int roll = static_cast<int>(rng() % 1000);
      const uint64_t src = 1 + rng() % 3000;
      const uint32_t g = 1 + static_cast<uint32_t>(rng() % k.gens);
      int at = k.tomb_src;
      if (roll < at) {
        batch.push_back(plain(0x01, g, src));
        continue;
      }
      if (roll < (at += k.tomb_edge)) {
        batch.push_back(plain(0x01, g, 1 + rng() % next_edge));
        continue;
      }
      if (roll < (at += k.node)) {
        batch.push_back(plain(0x10, g, src));
        continue;
      }
      const uint64_t id = roll < at + k.rewrite ? 1 + rng() % next_edge : next_edge++;
      // A few destinations shared by many edges and many met once.
      const uint64_t dst = rng() % 2 == 0 ? 1 + rng() % 200 : 1 + rng() % 50000;
      batch.push_back(edge(id, src, dst, rng() % 4 == 0 ? 1 : 0, 1, g));
      if (round == 0 && early.size() < 4000 && rng() % 8 == 0) early.push_back(rng() % 2 == 0 ? id : src);
    }
    write(batch);
  }
  if (k.late) {
    std::vector<C> batch;
    for (uint64_t id : early) batch.push_back(plain(0x01, 1 + static_cast<uint32_t>(rng() % k.gens), id));
    write(batch);
  }
  ASSERT_EQ(e->durable_end.load(), offset);
  model.index();
}

std::vector<std::pair<uint64_t, uint64_t>> model_pairs(const EdgeModel& model, uint64_t rel) {
  std::map<uint64_t, uint64_t> want;
  for (const auto& s : model.all) {
    if ((s.c[0] & 0xF1) == 0x20 && EdgeModel::u64(s.c, 32) == rel && model.live(s)) ++want[EdgeModel::u64(s.c, 24)];
  }
  return {want.begin(), want.end()};
}

TEST(EdgeScans, OneReadJudgesAsTheSecondReadDoes) {
  const OneReadCase cases[] = {
      {"sources tombstoned and brought back", 8, 0, 6, 0, 3, false},
      {"sources tombstoned, never back", 10, 0, 0, 0, 2, false},
      {"edges tombstoned and rewritten", 0, 12, 0, 60, 3, false},
      {"generations against log order", 6, 6, 6, 30, 9, false},
      {"tombstones in a later range", 0, 0, 3, 0, 2, true},
      {"everything at once", 5, 5, 5, 20, 4, true},
  };
  uint64_t seed = 9100;
  for (const OneReadCase& k : cases) {
    Engine e;
    EdgeModel model;
    write_one_read_case(e, model, k, ++seed);
    ASSERT_GT(e->durable_end.load(), 9u << 20) << k.name;
    for (const char* depth : {"1", "4", "64"}) {
      QueueDepth qd(depth);
      for (const uint64_t width : {1, 3, 8}) {
        for (const uint64_t rel : {0, 1}) {
          auto twice = scan::edge_dst_counts(*e, rel, width, 1ull << 40, 0, scan::kEdgeCountPieceMiB, false);
          auto once = scan::edge_dst_counts(*e, rel, width, 1ull << 40, 0);
          ASSERT_TRUE(twice.ok() && once.ok()) << k.name;
          EXPECT_EQ(once.value().pairs, model_pairs(model, rel)) << k.name << " depth " << depth << " width " << width;
          EXPECT_EQ(edge_outcome(once), edge_outcome(twice)) << k.name << " depth " << depth << " width " << width;
          EXPECT_EQ(once.value().stats[0], k.tomb_src + k.tomb_edge > 0 || k.late ? 3u : 1u);
        }
      }
    }
  }
}

// Caps from below the collecting sweep's gate to far above the one read's:
// where the collections do not fit (before the sweep, or a slab refused
// while it reads) the call reads the log again, and every cap answers or
// refuses exactly as the second read does.
TEST(EdgeScans, OneReadFallsBackWhereItsCollectionsDoNotFit) {
  QueueDepth qd("64");
  Engine e;
  EdgeModel model;
  write_one_read_case(e, model, {"dense", 4, 4, 4, 10, 3, true}, 9200);
  const uint64_t end = e->durable_end.load() & ~uint64_t{4095};
  const uint64_t width = 4;
  auto unbounded = scan::edge_dst_counts(*e, 0, width, 1ull << 40, 0);
  ASSERT_TRUE(unbounded.ok());
  ASSERT_EQ(unbounded.value().pairs, model_pairs(model, 0));
  const uint64_t peak = unbounded.value().stats[5];
  std::vector<uint64_t> caps;
  for (uint64_t cap = peak / 2; cap <= peak + 64; cap += peak / 16 + 1) caps.push_back(cap);
  // The scatter's gate is at about half the log, the one read's at about
  // two and a half logs: fine steps across both.
  for (uint64_t cap = end / 4; cap <= 4 * end; cap += end / 32) caps.push_back(cap);
  int refused = 0;
  for (const uint64_t cap : caps) {
    auto twice = scan::edge_dst_counts(*e, 0, width, cap, 0, scan::kEdgeCountPieceMiB, false);
    auto once = scan::edge_dst_counts(*e, 0, width, cap, 0);
    ASSERT_EQ(edge_outcome(once), edge_outcome(twice)) << "cap " << cap;
    if (once.ok()) {
      EXPECT_EQ(once.value().pairs, unbounded.value().pairs) << cap;
    } else {
      ++refused;
    }
  }
  EXPECT_GT(refused, 0);
}

TEST(ByIdReaders, TheJoinCountAndTheContainerReadsNoteTheirIdsInTheAccessLog) {
  Engine e;
  e.append({plain(0x10, 1, 1, 5), plain(0x10, 1, 2, 9), plain(0x20, 1, 3, 9)});
  e->access_log.switch_on(64);
  Bytes ids(8 * 4);
  const uint64_t list[] = {1, 2, 3, 404};
  std::memcpy(ids.data(), list, sizeof list);
  auto n = scan::join_count_cmp(*e, ids, 16, 1, 5);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 2u);
  std::vector<uint64_t> noted = e->access_log.drain();
  std::sort(noted.begin(), noted.end());  // the tasks note their pieces in any order
  EXPECT_EQ(noted, (std::vector<uint64_t>{1, 2, 3, 404}));
  const std::vector<uint64_t> wanted = {2, 404};
  const Bytes got = scan::read_containers_at(*e, wanted);
  ASSERT_EQ(got.size(), 128u);
  EXPECT_EQ(got[8], 2);
  EXPECT_EQ(Bytes(got.begin() + 64, got.end()), Bytes(64, 0)) << "an id the shard lacks reads as zeros";
  EXPECT_EQ(e->access_log.drain(), wanted);
}

}  // namespace

namespace {

TEST(JoinCount, TheRadixSortOrdersAsTheLibrarySortDoes) {
  std::mt19937_64 rng(52);
  std::vector<std::vector<uint64_t>> cases = {{}, {7}, {3, 1, 2}, std::vector<uint64_t>(300, 5)};
  for (size_t n : {255, 256, 4097}) {
    std::vector<uint64_t> wide(n), narrow(n), mixed(n);
    for (size_t i = 0; i < n; ++i) {
      wide[i] = rng();
      narrow[i] = rng() % 1000;
      mixed[i] = i % 3 == 0 ? UINT64_MAX - rng() % 4 : rng() % (uint64_t{1} << 23);
    }
    cases.push_back(wide);
    cases.push_back(narrow);
    cases.push_back(mixed);
  }
  std::vector<uint64_t> falling(5000);
  for (size_t i = 0; i < falling.size(); ++i) falling[i] = falling.size() - i;
  cases.push_back(falling);
  for (const std::vector<uint64_t>& c : cases) {
    std::vector<uint64_t> want = c, got = c;
    std::sort(want.begin(), want.end());
    scan::sort_ids_radix(got);
    EXPECT_EQ(got, want) << c.size() << " ids";
  }
}

// The tasks fetch by shares of the id range, not their own runs of the list:
// whatever the list, the count is the one its ids' current records give,
// read one id at a time.
TEST(JoinCount, EveryListCountsWhatItsIdsCurrentRecordsSay) {
  Engine e;
  std::mt19937_64 rng(2052);
  std::vector<C> batch;
  const uint8_t kinds[] = {0x10, 0x11, 0x16, 0x20, 0x02};
  for (uint64_t id = 1; id <= 4000; ++id) {
    const uint64_t field = rng() % 3 == 0 ? rng() : rng() % 100;
    batch.push_back(kinds[id % 5] == 0x20 ? edge(id, id + 1, id + 2, 1, field) : plain(kinds[id % 5], 1, id, field));
  }
  e.append(batch);
  batch.clear();
  // Newer versions of every 7th id and tombstones of every 11th.
  for (uint64_t id = 7; id <= 4000; id += 7) batch.push_back(plain(0x10, 2, id, rng() % 100));
  for (uint64_t id = 11; id <= 4000; id += 11) batch.push_back(plain(0x01, 3, id));
  e.append(batch);

  std::vector<std::pair<std::string, std::vector<uint64_t>>> lists;
  std::vector<uint64_t> all(4000);
  for (uint64_t i = 0; i < 4000; ++i) all[i] = i + 1;
  lists.emplace_back("ascending", all);
  std::vector<uint64_t> drawn(6000);
  for (uint64_t& id : drawn) id = 1 + rng() % 5000;  // repeats and absent ids
  lists.emplace_back("drawn", drawn);
  std::vector<uint64_t> one(3000, 77);
  one.push_back(78);
  lists.emplace_back("one id over and over", one);
  std::vector<uint64_t> far = {UINT64_MAX, 1ull << 40, 3, 0, 5, UINT64_MAX, 9, 1ull << 33, 12, 4000};
  lists.emplace_back("far ids", far);
  lists.emplace_back("two", std::vector<uint64_t>{5, 3});
  for (const uint64_t id : {5, 7, 11, 4001}) lists.emplace_back("one task", std::vector<uint64_t>{id});
  std::vector<uint64_t> falling(all.rbegin(), all.rend());
  lists.emplace_back("falling", falling);

  // While the tier statistics record, the tasks fetch their own runs as
  // listed instead: the same counts.
  for (int stage = 0; stage < 4; ++stage) {
    if (stage == 2) e.checkpoint();
    e->tier.on.store(stage % 2 == 1);
    for (const auto& [name, list] : lists) {
      const Bytes one_by_one = scan::read_containers_at(*e, list);
      ASSERT_EQ(one_by_one.size(), 64 * list.size());
      Bytes raw(8 * list.size() + 3, 0xEE);  // a trailing part that is no id
      if (!list.empty()) std::memcpy(raw.data(), list.data(), 8 * list.size());
      for (const auto& [op, threshold] : std::vector<std::pair<uint64_t, uint64_t>>{
               {0, 50}, {2, 50}, {4, 7}, {5, 7}, {6, 0}, {9, UINT64_MAX}, {11, 0}}) {
        uint64_t want = 0;
        for (size_t i = 0; i < list.size(); ++i) {
          const uint8_t* c = one_by_one.data() + 64 * i;
          want += (c[0] & 0xF0) == 0x10 && scan::cmp_passes(static_cast<uint8_t>(op), scan::read_u64(c + 16), threshold);
        }
        auto got = scan::join_count_cmp(*e, raw, 16, op, threshold);
        ASSERT_TRUE(got.ok()) << got.error().text();
        EXPECT_EQ(got.value(), want) << name << " op " << op << " stage " << stage;
      }
    }
  }
  e->tier.on.store(false);
}

}  // namespace
