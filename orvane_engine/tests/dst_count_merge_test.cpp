// The parallel final merge of the edge-destination counts against the
// one-thread merge it stands in for: the same pairs, the same allowance peak,
// and the same refusal at the same step for every cap, over tasks of
// overlapping, disjoint, skewed and empty key sets (key 0 and 2^64 - 1 among
// them).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <random>
#include <string>
#include <vector>

#include "base/src/panic.hpp"
#include "orvane_engine/src/scan/edge/edge_dst_counts.hpp"

namespace {

namespace scan = orvane_engine::scan;
using Tasks = std::vector<std::unique_ptr<scan::EdgeDstCountTask>>;

struct Built {
  std::shared_ptr<scan::MemoryAllowance> allowance;
  Tasks tasks;
};

// `shape`: 0 overlapping uniform keys, 1 disjoint ranges, 2 skewed (a few hot
// keys and a long tail), 3 some tasks empty.
// Key i of task t in one of the shapes the tallies are tried on: 1 each
// task its own keys, 2 a few hot keys among many, else keys all share;
// keys 0 and 2^64 - 1 always appear.
uint64_t shaped_key(int shape, size_t t, uint64_t i, uint64_t per_task, size_t n_tasks, std::mt19937_64& rng) {
  uint64_t key = 0;
  switch (shape) {
    case 1: key = t * per_task * 4 + rng() % (per_task * 4); break;
    case 2: key = rng() % 4 == 0 ? rng() % 16 : rng() % (per_task * n_tasks); break;
    default: key = rng() % (per_task * 3); break;
  }
  if (i == 7) key = 0;
  if (i == 9) key = ~uint64_t{0};
  return key;
}

Built build(int shape, size_t n_tasks, uint64_t per_task, uint64_t cap, uint64_t seed) {
  Built b;
  b.allowance = std::make_shared<scan::MemoryAllowance>("edge_count_over_admission", cap);
  std::mt19937_64 rng(seed);
  for (size_t t = 0; t < n_tasks; ++t) {
    b.tasks.push_back(std::make_unique<scan::EdgeDstCountTask>(b.allowance));
    scan::EdgeDstCountTask& task = *b.tasks.back();
    if (shape == 3 && t % 2 == 1) continue;
    for (uint64_t i = 0; i < per_task; ++i) {
      const uint64_t key = shaped_key(shape, t, i, per_task, n_tasks, rng);
      task.add(key, 1 + rng() % 3);
    }
  }
  return b;
}

std::string outcome(const io_conveyor::IoResult<std::vector<std::pair<uint64_t, uint64_t>>>& r) {
  return r.ok() ? "ok" : r.error().text();
}

TEST(DstCountMerge, EqualsTheOneThreadMergeForEveryShape) {
  for (int shape = 0; shape < 4; ++shape) {
    Built a = build(shape, 6, 40000, uint64_t{1} << 40, 100 + shape);
    Built b = build(shape, 6, 40000, uint64_t{1} << 40, 100 + shape);
    auto serial = scan::dst_counts_merge_serial(a.tasks, a.allowance);
    auto parallel = scan::dst_counts_merge(b.tasks, b.allowance, 6);
    ASSERT_TRUE(serial.ok() && parallel.ok()) << shape;
    EXPECT_EQ(serial.value(), parallel.value()) << shape;
    EXPECT_EQ(a.allowance->peak(), b.allowance->peak()) << shape;
    EXPECT_EQ(a.allowance->held(), 0u);
    EXPECT_EQ(b.allowance->held(), 0u);
    for (size_t i = 1; i < parallel.value().size(); ++i) {
      ASSERT_LT(parallel.value()[i - 1].first, parallel.value()[i].first);
    }
  }
}

TEST(DstCountMerge, RefusesAtTheSameStepForEveryCap) {
  // The tasks' own charges, then caps from just above them to past the
  // total's last growth, so that the refusal falls at every step.
  Built probe = build(0, 5, 30000, uint64_t{1} << 40, 7);
  uint64_t tasks_held = probe.allowance->held();
  auto unbounded = scan::dst_counts_merge_serial(probe.tasks, probe.allowance);
  ASSERT_TRUE(unbounded.ok());
  const uint64_t peak = probe.allowance->peak();
  int refused = 0, answered = 0;
  for (uint64_t cap = tasks_held; cap <= peak + 34; cap += (peak - tasks_held) / 23 + 1) {
    Built a = build(0, 5, 30000, cap, 7);
    Built b = build(0, 5, 30000, cap, 7);
    ASSERT_EQ(a.allowance->held(), tasks_held);
    auto serial = scan::dst_counts_merge_serial(a.tasks, a.allowance);
    auto parallel = scan::dst_counts_merge(b.tasks, b.allowance, 5);
    EXPECT_EQ(outcome(serial), outcome(parallel)) << cap;
    if (serial.ok() && parallel.ok()) {
      EXPECT_EQ(serial.value(), parallel.value());
      EXPECT_EQ(a.allowance->peak(), b.allowance->peak());
    }
    (serial.ok() ? answered : refused) += 1;
  }
  EXPECT_GT(refused, 3);
  EXPECT_GT(answered, 0);
}

TEST(DstCountMerge, ATaskErrorIsAnsweredAsTheOneThreadMergeAnswersIt) {
  // A cap the third task's map runs into: that task stops with the refusal.
  auto allowance = std::make_shared<scan::MemoryAllowance>("edge_count_over_admission", 34 * 300000);
  Tasks tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.push_back(std::make_unique<scan::EdgeDstCountTask>(allowance));
    for (uint64_t i = 0; i < (t == 2 ? 200000u : 20000u); ++i) tasks.back()->add(t * 1000000 + i, 1);
  }
  ASSERT_TRUE(tasks[2]->error.has_value());
  const std::string text = tasks[2]->error->text();
  auto r = scan::dst_counts_merge(tasks, allowance, 4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), text);
}

// The tally of tasks in groups (the pieces of one range) against sets: each
// group's distinct keys, each task's keys new to every task before it, and
// the summed pairs, on one thread and spread.
TEST(DstCountMerge, GroupTalliesCountWhatEachGroupAndTaskBrings) {
  for (int shape = 0; shape < 4; ++shape) {
    for (const uint64_t workers : {1, 6}) {
     for (const auto& ends : {std::vector<size_t>{2, 3, 7}, std::vector<size_t>{1, 2, 3, 4, 5, 6, 7}}) {
      Built b = build(shape, 7, 30000, uint64_t{1} << 40, 300 + shape);
      std::vector<uint64_t> want_fresh, want_groups;
      std::map<uint64_t, uint64_t> want_pairs;
      std::set<uint64_t> seen;
      size_t k = 0;
      for (size_t end : ends) {
        std::set<uint64_t> group;
        for (; k < end; ++k) {
          uint64_t fresh = 0;
          b.tasks[k]->counts().for_each([&](uint64_t dst, uint64_t count) {
            fresh += seen.insert(dst).second ? 1 : 0;
            group.insert(dst);
            want_pairs[dst] += count;
          });
          want_fresh.push_back(fresh);
        }
        want_groups.push_back(group.size());
      }
      scan::DstTally tally = scan::dst_tally(b.tasks, ends, workers, true);
      EXPECT_EQ(tally.fresh, want_fresh) << shape << " " << workers;
      EXPECT_EQ(tally.group_distinct, want_groups) << shape << " " << workers;
      EXPECT_EQ(tally.pairs, (std::vector<std::pair<uint64_t, uint64_t>>(want_pairs.begin(), want_pairs.end())));
     }
    }
  }
}

// Destinations collected in hash partitions, then tallied a partition at a
// time, against the same destinations counted in each task's map and
// tallied from the maps: the same keys new to each task, the same distinct
// keys a group, the same pairs, for partition counts from 2 to 1024 (a
// partition then spans many blocks, or holds a few keys), groups of one task
// and of several, on one thread and spread, and with edges taken back (some
// keys of a task down to 0, which no longer count as held).
TEST(DstCountMerge, ScatteredTalliesEqualTheTalliesOfTheMaps) {
  for (int shape = 0; shape < 4; ++shape) {
    std::mt19937_64 rng(500 + shape);
    const size_t n_tasks = 7;
    const uint64_t per_task = 30000;
    std::vector<std::vector<uint64_t>> keys(n_tasks);
    for (size_t t = 0; t < n_tasks; ++t) {
      if (shape == 3 && t % 2 == 1) continue;
      for (uint64_t i = 0; i < per_task; ++i) keys[t].push_back(shaped_key(shape, t, i, per_task, n_tasks, rng));
    }
    for (const unsigned bits : {1u, 4u, 10u}) {
      for (const auto& ends : {std::vector<size_t>{1, 2, 3, 4, 5, 6, 7}, std::vector<size_t>{2, 3, 7}}) {
        for (const uint64_t workers : {1, 6}) {
         for (const bool take : {false, true}) {
          auto allowance = std::make_shared<scan::MemoryAllowance>("edge_count_over_admission", uint64_t{1} << 40);
          Tasks tasks;
          std::vector<std::unique_ptr<scan::DstScatter>> scatters;
          std::vector<const scan::DstScatter*> collected;
          for (size_t t = 0; t < n_tasks; ++t) {
            tasks.push_back(std::make_unique<scan::EdgeDstCountTask>(allowance));
            scatters.push_back(std::make_unique<scan::DstScatter>(bits, allowance));
            for (uint64_t key : keys[t]) {
              tasks.back()->add(key, 1);
              scatters.back()->add(key);
            }
            ASSERT_FALSE(scatters.back()->refused());
            collected.push_back(scatters.back().get());
          }
          std::vector<std::vector<uint64_t>> taken(n_tasks);
          std::vector<const std::vector<uint64_t>*> taken_lists;
          if (take) {
            for (size_t t = 0; t < n_tasks; ++t) {
              // Every edge of the keys divisible by 5, and one edge in ten of
              // the others, in the order met.
              std::map<uint64_t, uint64_t> left;
              for (uint64_t key : keys[t]) ++left[key];
              for (size_t i = 0; i < keys[t].size(); ++i) {
                const uint64_t key = keys[t][i];
                if ((key % 5 == 0 || i % 10 == 3) && left[key] > 0) {
                  --left[key];
                  tasks[t]->subtract(key, 1);
                  taken[t].push_back(key);
                }
              }
              taken_lists.push_back(&taken[t]);
            }
          }
          const scan::DstTally want = scan::dst_tally(tasks, ends, workers, true);
          const scan::DstTally got = scan::dst_tally_scattered(collected, ends, workers, taken_lists);
          const std::string at = std::to_string(shape) + " bits " + std::to_string(bits) + " groups " +
                                 std::to_string(ends.size()) + " workers " + std::to_string(workers) + " taken " +
                                 std::to_string(take);
          EXPECT_EQ(got.fresh, want.fresh) << at;
          EXPECT_EQ(got.group_distinct, want.group_distinct) << at;
          EXPECT_EQ(got.pairs, want.pairs) << at;
          const scan::DstTally counted = scan::dst_tally_scattered(collected, ends, workers, taken_lists, false);
          EXPECT_EQ(counted.fresh, want.fresh) << at;
          EXPECT_EQ(counted.group_distinct, want.group_distinct) << at;
          EXPECT_TRUE(counted.pairs.empty());
          // The groups counted from the keys themselves: those any task of
          // the group still holds, and those it collected before the taking
          // back, for groups of one task too (a task meets a key once an
          // edge, and another group's tasks may hold it as well).
          std::vector<uint64_t> held_now, held_swept;
          size_t k = 0;
          for (const size_t end : ends) {
            std::set<uint64_t> now, swept;
            for (; k < end; ++k) {
              std::map<uint64_t, uint64_t> left;
              for (uint64_t key : keys[k]) ++left[key];
              for (uint64_t key : taken[k]) --left[key];
              for (const auto& [key, n] : left) {
                swept.insert(key);
                if (n > 0) now.insert(key);
              }
            }
            held_now.push_back(now.size());
            held_swept.push_back(swept.size());
          }
          EXPECT_EQ(got.group_distinct, held_now) << at;
          EXPECT_EQ(got.swept_distinct, take ? held_swept : std::vector<uint64_t>{}) << at;
          EXPECT_EQ(counted.swept_distinct, got.swept_distinct) << at;
         }
        }
      }
    }
  }
}

// An edge taken back from a destination its task collected fewer times than
// that is a broken pass, never a count: the tally panics whether the key is
// missing from the task's partition or was collected once and taken twice,
// in a partition where other keys are taken back as they should be.
TEST(DstCountMerge, TakingBackWhatATaskDidNotCollectPanics) {
  auto allowance = std::make_shared<scan::MemoryAllowance>("edge_count_over_admission", uint64_t{1} << 40);
  scan::DstScatter a(1, allowance), b(1, allowance);
  for (uint64_t key = 1; key <= 3000; ++key) a.add(key);
  a.add(7);
  for (uint64_t key = 1; key <= 3000; key += 2) b.add(key);
  const std::vector<const scan::DstScatter*> collected{&a, &b};
  const std::vector<size_t> ends{1, 2};
  struct Case {
    std::vector<uint64_t> from_a, from_b;
    bool panics;
  };
  const std::vector<Case> cases = {
      {{7, 7, 11}, {9}, false},    // key 7 collected twice by a
      {{7, 7, 7}, {}, true},       // three taken, two collected
      {{5}, {4}, true},            // b never met 4
      {{5}, {3, 3}, true},         // b met 3 once
      {{4000}, {}, true},          // a key no task met
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    const std::vector<const std::vector<uint64_t>*> taken{&cases[c].from_a, &cases[c].from_b};
    for (const uint64_t workers : {1, 4}) {
      if (cases[c].panics) {
        EXPECT_THROW(scan::dst_tally_scattered(collected, ends, workers, taken), base::Panic) << c;
        continue;
      }
      const scan::DstTally got = scan::dst_tally_scattered(collected, ends, workers, taken);
      uint64_t seven = 0, eleven = 0;
      for (const auto& [key, count] : got.pairs) {
        if (key == 7) seven = count;
        if (key == 11) eleven = count;
      }
      EXPECT_EQ(seven, 1u) << c;
      EXPECT_EQ(eleven, 1u) << c;  // b's edge of 11 is left
      EXPECT_EQ(got.pairs.size(), 3000u) << c;
    }
  }
}

// Collecting charges the allowance a slab at a time; refused, it takes no
// new block, and everything before the refusal is kept.
TEST(DstCountMerge, ACollectingSweepStopsWhereItsAllowanceRefuses) {
  const uint64_t first = scan::DstScatter::kFirstSlabBytes;
  // The first slab and the second (as large as the first) are admitted.
  auto allowance = std::make_shared<scan::MemoryAllowance>("edge_count_over_admission", 3 * first);
  scan::DstScatter s(2, allowance);
  uint64_t added = 0;
  while (added < 4 * first && !s.refused()) s.add(added++);
  ASSERT_TRUE(s.refused());
  EXPECT_EQ(allowance->held(), 2 * first);
  auto collected = [&] {
    std::vector<uint64_t> seen;
    uint64_t kept = 0;
    for (size_t p = 0; p < s.partitions(); ++p) {
      kept += s.entries(p);
      s.for_each(p, [&](uint64_t dst) { seen.push_back(dst); });
    }
    EXPECT_EQ(seen.size(), kept);
    std::sort(seen.begin(), seen.end());
    return seen;
  };
  std::vector<uint64_t> want(added - 1);
  for (uint64_t i = 0; i + 1 < added; ++i) want[i] = i;
  EXPECT_EQ(collected(), want);
  // Blocks fill up to the last open one of each partition.
  EXPECT_GE(want.size(), 2 * first / 8 - 4 * scan::DstScatter::kBlockEntries);
  for (int i = 0; i < 100000; ++i) s.add(added + i);
  EXPECT_EQ(allowance->held(), 2 * first);
  EXPECT_LE(collected().size(), 2 * first / 8);
}

TEST(DstCountMerge, SmallAndSingleTaskMergesStayOnOneThread) {
  Built a = build(2, 1, 100000, uint64_t{1} << 40, 3);
  Built b = build(2, 1, 100000, uint64_t{1} << 40, 3);
  auto serial = scan::dst_counts_merge_serial(a.tasks, a.allowance);
  auto parallel = scan::dst_counts_merge(b.tasks, b.allowance, 8);
  ASSERT_TRUE(serial.ok() && parallel.ok());
  EXPECT_EQ(serial.value(), parallel.value());
  EXPECT_EQ(a.allowance->peak(), b.allowance->peak());
  Tasks none;
  auto empty = scan::dst_counts_merge(none, a.allowance, 8);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());
}

}  // namespace
