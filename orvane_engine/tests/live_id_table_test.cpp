#include "orvane_engine/src/store/live_id_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>

namespace store = orvane_engine::store;

namespace {

std::map<uint64_t, store::LiveIdValue> contents(const store::LiveIdTable& t) {
  std::map<uint64_t, store::LiveIdValue> m;
  for (const auto& [id, v] : t) EXPECT_TRUE(m.emplace(id, v).second) << "id " << id << " listed twice";
  return m;
}

// Random inserts, overwrites and removals against an ordered map, across many
// growths and shrinks; ids include 0 and ~0 and clustered runs that share
// probe chains.
TEST(LiveIdTable, AgreesWithAnOrderedMapThroughGrowthAndRemoval) {
  std::mt19937_64 rng(11);
  store::LiveIdTable t;
  std::map<uint64_t, store::LiveIdValue> want;
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 20000; ++i) {
      const uint64_t pick = rng() % 4;
      const uint64_t id = pick == 0 ? rng() : pick == 1 ? rng() % 3000 : pick == 2 ? ~uint64_t{0} - rng() % 4 : rng() % 4;
      const store::LiveIdValue v{rng(), static_cast<uint32_t>(rng()), static_cast<uint8_t>(rng() & 3)};
      const auto [it, fresh] = t.try_emplace(id, v);
      const auto [wit, wfresh] = want.try_emplace(id, v);
      ASSERT_EQ(fresh, wfresh);
      ASSERT_EQ(it->first, id);
      ASSERT_EQ(it->second, wit->second);
      if (!fresh && (rng() & 1) != 0) it->second = wit->second = v;
    }
    ASSERT_EQ(t.size(), want.size());
    ASSERT_EQ(contents(t), want);
    for (const auto& [id, v] : want) ASSERT_EQ(*t.find(id), v);
    for (int k = 0; k < 100; ++k) {
      const uint64_t absent = rng();
      if (want.count(absent) == 0) {
        ASSERT_EQ(t.find(absent), nullptr);
      }
    }
    const uint64_t cut = rng();
    const size_t removed = t.remove_if([cut, round](const auto& kv) { return round % 3 == 2 || kv.second.offset < cut; });
    const size_t before = want.size();
    std::erase_if(want, [cut, round](const auto& kv) { return round % 3 == 2 || kv.second.offset < cut; });
    ASSERT_EQ(removed, before - want.size());
    ASSERT_EQ(contents(t), want);
    for (const auto& [id, v] : want) ASSERT_EQ(*t.find(id), v);
  }
}

// Small tables, filled to their limit, lose random subsets: their chains
// wrap past the end of the array, where a deletion moves entries from the
// array's start to its end.
TEST(LiveIdTable, RemovalsInSmallFullTablesKeepEveryChainFindable) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 3000; ++round) {
    store::LiveIdTable t;
    std::map<uint64_t, store::LiveIdValue> want;
    const size_t n = 1 + rng() % 48;
    while (want.size() < n) {
      const uint64_t id = rng() % 200;
      const store::LiveIdValue v{rng(), 1, 0};
      t.try_emplace(id, v);
      want.try_emplace(id, v);
    }
    const uint64_t cut = rng();
    const auto pred = [cut](const auto& kv) { return (kv.first * 0x9e3779b97f4a7c15ULL ^ cut) % 3 == 0; };
    const size_t before = want.size();
    std::map<uint64_t, int> asked;
    const size_t removed = t.remove_if([&](const auto& kv) {
      ++asked[kv.first];
      return pred(kv);
    });
    EXPECT_EQ(asked.size(), before) << "every entry is asked about";
    for (const auto& [id, n] : asked) ASSERT_EQ(n, 1) << "id " << id << " asked " << n << " times";
    std::erase_if(want, pred);
    ASSERT_EQ(removed, before - want.size());
    ASSERT_EQ(t.size(), want.size());
    ASSERT_EQ(contents(t), want);
    for (const auto& [id, v] : want) ASSERT_NE(t.find(id), nullptr) << "round " << round << " id " << id;
    for (uint64_t id = 0; id < 200; ++id) {
      if (want.count(id) == 0) {
        ASSERT_EQ(t.find(id), nullptr) << "round " << round << " id " << id;
      }
    }
  }
}

// Runs of consecutive ids as appends make them (neighbours share a home
// stretch): runs of every length from one id up, starting on and off group
// bounds and at the top of the id space, through growth and the removal of
// every other run.
TEST(LiveIdTable, RunsOfConsecutiveIdsStayFindableThroughGrowthAndRemoval) {
  struct Case {
    const char* name;
    uint64_t first;
    uint64_t length;
  };
  const Case cases[] = {
      {"one id", 1000, 1},
      {"inside one group", 64, 5},
      {"across a group bound", 61, 7},
      {"many groups", 4096, 5000},
      {"at the top of the id space", ~uint64_t{0} - 40, 41},
      {"from id 0", 0, 300},
  };
  store::LiveIdTable t;
  std::map<uint64_t, store::LiveIdValue> want;
  uint64_t offset = 0;
  for (int pass = 0; pass < 3; ++pass) {
    for (const Case& c : cases) {
      for (uint64_t k = 0; k < c.length; ++k) {
        const store::LiveIdValue v{offset += 64, static_cast<uint32_t>(pass + 1), 0};
        const auto [it, fresh] = t.try_emplace(c.first + k, v);
        if (!fresh) it->second = v;
        want[c.first + k] = v;
      }
    }
    ASSERT_EQ(contents(t), want) << "pass " << pass;
    // Every other run goes, by the pass it was written in (as a prune by
    // watermark drops what an image took).
    const auto doomed = [&cases, pass](const auto& kv) {
      for (size_t i = 0; i < std::size(cases); ++i) {
        const uint64_t from = kv.first - cases[i].first;
        if (from < cases[i].length) return (i + static_cast<size_t>(pass)) % 2 == 0;
      }
      return false;
    };
    t.remove_if(doomed);
    std::erase_if(want, doomed);
    ASSERT_EQ(contents(t), want) << "pass " << pass;
    for (const Case& c : cases) {
      for (uint64_t k = 0; k < c.length; ++k) {
        const auto it = want.find(c.first + k);
        const store::LiveIdHit got = t.find(c.first + k);
        if (it == want.end()) {
          ASSERT_EQ(got, nullptr) << c.name << " id " << c.first + k;
        } else {
          ASSERT_NE(got, nullptr) << c.name << " id " << c.first + k;
          ASSERT_EQ(*got, it->second);
        }
      }
    }
  }
}

// The catch-up's way in: enter() and enter_run() with runs of consecutive
// ids at consecutive offsets (held by group entries), rewrites that break a run's
// pattern, older versions refused, singletons, try_emplace over ids a group
// holds, prunes by offset and copies, each step checked against an ordered
// map judged by the same precedence.
TEST(LiveIdTable, RunsEnteredByPrecedenceAgreeWithAnOrderedMap) {
  struct Case {
    const char* name;
    uint64_t id_span;   // ids are drawn from [base, base + id_span)
    uint64_t base;
    uint64_t max_run;   // longest run of consecutive ids
    int rewrites;       // out of 8: how often a run rewrites ids already there
  };
  const Case cases[] = {
      {"fresh runs, aligned and not", 1 << 18, 0, 1000, 0},
      {"rewrites of a small range", 400, 100, 130, 6},
      {"runs and singletons mixed", 5000, 1ull << 40, 70, 3},
      {"at the top of the id space", 3000, ~uint64_t{0} - 2999, 200, 4},
  };
  const auto newer = [](const store::LiveIdValue& a, const store::LiveIdValue& b) {
    return a.generation > b.generation || (a.generation == b.generation && a.offset > b.offset);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(c.max_run);
    store::LiveIdTable t;
    std::map<uint64_t, store::LiveIdValue> want;
    uint64_t offset = 4096;
    for (int round = 0; round < 14; ++round) {
      for (int batch = 0; batch < 20; ++batch) {
        const uint64_t len = 1 + rng() % c.max_run;
        uint64_t first = c.base + rng() % c.id_span;
        if (static_cast<int>(rng() % 8) >= c.rewrites) first = c.base + (first - c.base + c.id_span / 2) % c.id_span;
        const uint32_t gen = 1 + static_cast<uint32_t>(rng() % 3);
        const uint8_t flags = static_cast<uint8_t>(rng() % 4 == 0 ? 1 : 0);
        const bool run = rng() % 4 != 0;
        uint64_t n = 0;
        while (n < len && first + n >= first && first + n < c.base + c.id_span) ++n;
        // Half the runs go in whole, as the catch-up enters a run of a batch.
        const bool whole = run && n > 1 && rng() % 2 == 0;
        uint64_t absent = 0;
        for (uint64_t k = 0; k < n; ++k) {
          const uint64_t id = first + k;
          const store::LiveIdValue v{offset + 64 * (k + 1), gen, flags};
          const auto it = want.find(id);
          if (it == want.end()) ++absent;
          if (!whole) {
            const auto replace = [&](const store::LiveIdValue& old) { return !newer(old, v); };
            ASSERT_EQ(t.enter(id, v, run && n > 1, replace), it == want.end()) << "id " << id;
          }
          if (it == want.end()) {
            want.emplace(id, v);
          } else if (!newer(it->second, v)) {
            it->second = v;
          }
        }
        if (whole) {
          const auto replace = [&](uint64_t, const store::LiveIdValue& v, const store::LiveIdValue& old) {
            return !newer(old, v);
          };
          ASSERT_EQ(t.enter_run(first, n, offset + 64, gen, flags, replace), absent) << "run from " << first;
        }
        offset += 64 * n;
        if (rng() % 5 == 0) {
          // A per-id caller over whatever holds the id.
          const uint64_t id = c.base + rng() % c.id_span;
          const store::LiveIdValue v{offset += 64, 9, 0};
          const auto [it, fresh] = t.try_emplace(id, v);
          const auto [wit, wfresh] = want.try_emplace(id, v);
          ASSERT_EQ(fresh, wfresh);
          ASSERT_EQ(it->second, wit->second);
          it->second = wit->second = v;
        }
      }
      ASSERT_EQ(t.size(), want.size()) << "round " << round;
      ASSERT_EQ(contents(t), want) << "round " << round;
      for (const auto& [id, v] : want) ASSERT_EQ(*t.find(id), v) << "id " << id;
      for (int k = 0; k < 200; ++k) {
        const uint64_t id = c.base + rng() % c.id_span;
        ASSERT_EQ(t.find(id) == nullptr, want.count(id) == 0) << "id " << id;
      }
      if (round % 7 == 6) {
        store::LiveIdTable copy = t;
        copy.clear();
        ASSERT_EQ(contents(t), want) << "a copy's clear leaves the source";
      }
      // A prune by watermark, as a refresh drops what its image took: asked
      // entry by entry, or by offset alone on odd rounds.
      const uint64_t cut = 4096 + (offset - 4096) * (rng() % 4) / 4;
      const auto doomed = [cut](const auto& kv) { return kv.second.offset < cut; };
      size_t removed = 0;
      if (round % 2 == 0) {
        std::map<uint64_t, int> asked;
        removed = t.remove_if([&](const auto& kv) {
          ++asked[kv.first];
          return doomed(kv);
        });
        ASSERT_EQ(asked.size(), want.size()) << "every entry is asked about once";
        for (const auto& [id, n] : asked) ASSERT_EQ(n, 1) << "id " << id;
      } else {
        removed = t.remove_offsets_below(cut);
      }
      ASSERT_EQ(removed, std::erase_if(want, doomed));
      ASSERT_EQ(t.size(), want.size());
      ASSERT_EQ(contents(t), want) << "round " << round << " after the prune";
    }
  }
}

// A prune by offset alone drops what remove_if(offset < end) drops, at cuts
// inside a group's run, on its bounds, below and above everything, and for
// runs whose pattern places the group's first id below offset 0.
TEST(LiveIdTable, PruneByOffsetDropsWhatAskingEachEntryDrops) {
  struct Run {
    uint64_t first, count, offset;
    uint32_t generation;
  };
  const Run runs[] = {
      {0, 300, 4096, 1},        // whole groups and a partial last one
      {1000, 50, 64, 1},        // the group's first id would lie below 0
      {1010, 20, 90000, 2},     // a rewrite inside it: a second pattern
      {5000, 3, 7 * 64, 1},     // a short run
      {~uint64_t{0} - 20, 21, 200000, 1},
  };
  const auto newer = [](uint64_t, const store::LiveIdValue& v, const store::LiveIdValue& old) {
    return old.generation < v.generation || (old.generation == v.generation && old.offset < v.offset);
  };
  store::LiveIdTable base;
  for (const Run& r : runs) base.enter_run(r.first, r.count, r.offset, r.generation, 0, newer);
  for (uint64_t id : {7000ull, 7001ull, 9ull << 40}) base.try_emplace(id, store::LiveIdValue{id % 5000 * 64, 1, 0});
  const uint64_t cuts[] = {0, 1, 64, 65, 128, 4096, 4096 + 64 * 63, 4096 + 64 * 64 + 1, 4096 + 64 * 299,
                           90000 + 64 * 7, 200000 + 64 * 20, 200000 + 64 * 21, ~uint64_t{0}};
  for (const uint64_t cut : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    store::LiveIdTable asked = base, by_offset = base;
    const size_t want = asked.remove_if([cut](const auto& kv) { return kv.second.offset < cut; });
    EXPECT_EQ(by_offset.remove_offsets_below(cut), want);
    EXPECT_EQ(contents(by_offset), contents(asked));
    for (const auto& [id, v] : contents(asked)) {
      const store::LiveIdHit got = by_offset.find(id);
      ASSERT_NE(got, nullptr) << "id " << id;
      EXPECT_EQ(*got, v) << "id " << id;
    }
  }
}

TEST(LiveIdTable, ACopyIsIndependentOfItsSource) {
  store::LiveIdTable a;
  for (uint64_t id = 0; id < 1000; ++id) a[id] = {id * 64, 1, 0};
  store::LiveIdTable b = a;
  b[5] = {1, 9, 1};
  b.remove_if([](const auto& kv) { return kv.first >= 500; });
  EXPECT_EQ(a.size(), 1000u);
  EXPECT_EQ(a.find(5)->offset, 320u);
  EXPECT_NE(a.find(700), nullptr);
  EXPECT_EQ(b.size(), 500u);
  EXPECT_EQ(b.find(5)->generation, 9u);
  EXPECT_EQ(b.find(700), nullptr);
}

TEST(LiveIdTable, AnEmptyTableFindsNothingAndIteratesNothing) {
  store::LiveIdTable t;
  EXPECT_EQ(t.find(0), nullptr);
  EXPECT_EQ(t.begin(), t.end());
  EXPECT_EQ(t.remove_if([](const auto&) { return true; }), 0u);
  t[0] = {1, 1, 0};
  t.clear();
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.find(0), nullptr);
  EXPECT_EQ(t.begin(), t.end());
}

}  // namespace

// Runs entered with a stretch judge against the same runs asked id by id:
// the same precedence calls in the same order, the same contents, and the
// same layout (the walk lists per-id slots before group entries, so an id
// left in a slot by one side and in a group by the other shows). Rewrites
// of whole and partial groups, in both patterns, refused and equal ones,
// a pattern beside that fits or does not, and offsets at the top of the
// range, where a stretch's offsets wrap and must be asked id by id.
TEST(LiveIdTable, AStretchJudgedWholeLeavesWhatAskingEachIdLeaves) {
  struct Run {
    uint64_t first;
    uint64_t count;
    uint64_t offset;
    uint32_t generation;
    uint8_t flags;
  };
  struct Case {
    const char* name;
    std::vector<Run> runs;
    bool judged_whole;  // some stretch is judged whole
  };
  constexpr uint64_t kTop = ~uint64_t{0} - 64 * 200 + 1;
  const Case cases[] = {
      {"the same ids rewritten again and again", {{64, 256, 4096, 1, 0}, {64, 256, 1 << 20, 1, 0}, {64, 256, 2 << 20, 1, 0},
                                                    {64, 256, 3 << 20, 1, 0}}, true},
      {"unaligned runs over parts of groups", {{70, 100, 4096, 1, 0}, {75, 30, 1 << 20, 1, 0}, {100, 90, 2 << 20, 1, 0},
                                               {70, 100, 3 << 20, 1, 0}, {71, 2, 4 << 20, 1, 0}}, true},
      {"an older generation and an equal rewrite", {{0, 128, 1 << 20, 5, 0}, {0, 128, 2 << 20, 4, 0},
                                                    {0, 128, 1 << 20, 5, 0}, {10, 60, 3 << 20, 5, 0}}, true},
      {"a later generation at a lower offset", {{128, 64, 8 << 20, 1, 0}, {128, 64, 4096, 2, 0}, {130, 20, 8192, 2, 0}}, true},
      {"the other pattern holds ids that do not fit", {{192, 32, 4096, 1, 0}, {224, 32, 1 << 20, 1, 0},
                                                       {192, 32, 2 << 20, 1, 0}, {200, 50, 3 << 20, 1, 0}}, false},
      {"the other pattern fits the rewrite", {{256, 20, 4096, 1, 0}, {276, 44, 1 << 20, 1, 0},
                                              {256, 20, (1 << 20) - 64 * 20, 1, 0}}, true},
      {"flags change", {{320, 64, 4096, 1, 0}, {320, 64, 1 << 20, 1, 1}, {330, 10, 2 << 20, 1, 0}}, true},
      {"offsets at the top of the range", {{0, 64, 4096, 1, 0}, {0, 64, kTop, 1, 0}, {0, 64, kTop + 64 * 10, 1, 0},
                                           {64, 64, kTop - 64 * 70, 1, 0}, {64, 64, kTop + 64 * 100, 1, 0}}, true},
      {"offsets that wrap inside a stretch", {{0, 64, 4096, 1, 0}, {0, 64, ~uint64_t{0} - 64 * 9 + 1, 1, 0},
                                              {0, 64, ~uint64_t{0} - 64 * 39 + 1, 1, 0}, {0, 64, 1 << 20, 1, 0}}, false},
      {"singletons beside the runs", {{400, 1, 4096, 1, 0}, {384, 64, 1 << 20, 1, 0}, {400, 1, 2 << 20, 1, 0},
                                      {384, 64, 3 << 20, 1, 0}}, false},
  };
  const auto newer = [](const store::LiveIdValue& a, const store::LiveIdValue& b) {
    return a.generation > b.generation || (a.generation == b.generation && a.offset > b.offset);
  };
  struct Asked {
    uint64_t id;
    store::LiveIdValue old;
    store::LiveIdValue v;
    bool operator==(const Asked&) const = default;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::LiveIdTable judged;
    store::LiveIdTable each;
    std::vector<Asked> judged_asked;
    std::vector<Asked> each_asked;
    uint64_t stretches = 0;
    for (const Run& r : c.runs) {
      const auto ask_each = [&](uint64_t id, const store::LiveIdValue& v, const store::LiveIdValue& old) {
        each_asked.push_back({id, old, v});
        return !newer(old, v);
      };
      const auto ask_judged = [&](uint64_t id, const store::LiveIdValue& v, const store::LiveIdValue& old) {
        judged_asked.push_back({id, old, v});
        return !newer(old, v);
      };
      uint64_t at = 0;  // the stretch's first id, found from its offset
      const auto judge = [&](const store::LiveIdValue& old, const store::LiveIdValue& v,
                             uint64_t n) -> std::optional<bool> {
        ++stretches;
        at = r.first + (v.offset - r.offset) / 64;
        for (uint64_t k = 0; k < n; ++k) {
          judged_asked.push_back({at + k, {old.offset + 64 * k, old.generation, old.flags},
                                  {v.offset + 64 * k, v.generation, v.flags}});
        }
        return !newer(old, v);
      };
      const uint64_t a = judged.enter_run(r.first, r.count, r.offset, r.generation, r.flags, ask_judged, judge);
      const uint64_t b = each.enter_run(r.first, r.count, r.offset, r.generation, r.flags, ask_each);
      ASSERT_EQ(a, b) << "run from " << r.first;
      ASSERT_EQ(judged_asked, each_asked) << "run from " << r.first;
      ASSERT_EQ(judged.size(), each.size());
      std::vector<std::pair<uint64_t, store::LiveIdValue>> walk_judged;
      std::vector<std::pair<uint64_t, store::LiveIdValue>> walk_each;
      for (const auto& kv : judged) walk_judged.push_back(kv);
      for (const auto& kv : each) walk_each.push_back(kv);
      ASSERT_EQ(walk_judged, walk_each) << "run from " << r.first;
      for (uint64_t id = 0; id < 520; ++id) {
        const store::LiveIdHit x = judged.find(id);
        const store::LiveIdHit y = each.find(id);
        ASSERT_EQ(x == nullptr, y == nullptr) << id;
        if (x) {
          ASSERT_EQ(*x, *y) << id;
        }
      }
    }
    EXPECT_EQ(stretches > 0, c.judged_whole);
  }
}
