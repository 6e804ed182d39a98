/*
 * Checks the counters that are reported as one flat row of 253 numbers, the wire, and the rules
 * for adding to them. A registry of named blocks fixes where a counter lands; conveyor_wire
 * gathers the blocks in that order. Bumps made inside an open attempt are held per thread until
 * commit adds them or close drops them. The counters are global and outlive a test, so tests
 * compare differences with an earlier reading, and checks that need untouched counters or replaced
 * sources run as registered probes through run_probe.
 */
#include "orvane_engine/src/runtime/conv_counters.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvane_engine/tests/child_process.hpp"
#include "base/src/panic.hpp"

namespace oe = orvane_engine;
namespace runtime = orvane_engine::runtime;

namespace {

// The wire layout written out by hand: name, first slot, width.
struct Expected {
  const char* name;
  uint64_t first;
  uint64_t width;
};
// Blocks sit end to end, so a row's first slot is the sum of the widths before it: sat_extra
// starts at 22 and is 8 wide, hence write_extra at 30. The last row ends at 250 + 3 = 253.
// Widening a block moves all the rows after it.
const Expected kLayout[] = {
    {"snapshot", 0, 22},           {"sat_extra", 22, 8},           {"write_extra", 30, 8},
    {"janitor_extra", 38, 1},      {"op_extra", 39, 20},           {"page_extra", 59, 2},
    {"predict_extra", 61, 1},      {"spill_extra", 62, 4},         {"janitor_locate_extra", 66, 1},
    {"integrity_extra", 67, 4},    {"open_extra", 71, 9},          {"predict_state_extra", 80, 4},
    {"live_fold_extra", 84, 13},   {"pool_extra", 97, 5},          {"walk_extra", 102, 9},
    {"wring_life_extra", 111, 7},  {"wring_idle_extra", 118, 3},   {"count_overlay_extra", 121, 6},
    {"scratch_extra", 127, 1},     {"prefetch_lane_extra", 128, 5}, {"col_census_extra", 133, 2},
    {"vec_run_extra", 135, 6},     {"image_heal_extra", 141, 4},   {"object_extra", 145, 7},
    {"graph_prefetch_extra", 152, 2}, {"idle_fold_extra", 154, 3}, {"aia_extra", 157, 11},
    {"walk_sched_extra", 168, 8},  {"legacy_image_extra", 176, 7}, {"resident_get_extra", 183, 3},
    {"g5_lend_extra", 186, 10},    {"cascade_rate_extra", 196, 20}, {"cascade_motor_extra", 216, 17},
    {"belt_bound_extra", 233, 2},  {"edge_index_extra", 235, 4},   {"runway_extra", 239, 11},
    {"edge_backfill_extra", 250, 3},
};

TEST(CounterRegistry, MatchesTheLayoutAndItsInvariants) {
  const auto reg = oe::runtime::counter_registry();
  // Fatal, because the loop indexes kLayout by the registry's position and that table has exactly
  // 37 rows.
  ASSERT_EQ(reg.size(), 37u);
  std::set<std::string_view> names;
  uint64_t at = 0;
  for (size_t i = 0; i < reg.size(); ++i) {
    EXPECT_EQ(reg[i].name, kLayout[i].name) << i;
    EXPECT_EQ(reg[i].first, kLayout[i].first) << reg[i].name;
    EXPECT_EQ(reg[i].width, kLayout[i].width) << reg[i].name;
    // Compares with the running sum, not with the table, so a gap or overlap is caught even if the
    // same slip was made in both places.
    EXPECT_EQ(reg[i].first, at) << reg[i].name;
    EXPECT_GT(reg[i].width, 0u);
    EXPECT_TRUE(names.insert(reg[i].name).second) << reg[i].name;
    EXPECT_EQ(reg[i].take_values().size(), reg[i].width) << reg[i].name;
    at += reg[i].width;
  }
  EXPECT_EQ(at, oe::runtime::WIRE_LEN);
  // The literal pins the length itself; the line above would still pass if the blocks and WIRE_LEN
  // grew together.
  EXPECT_EQ(oe::runtime::WIRE_LEN, 253u);
  EXPECT_TRUE(oe::runtime::registry_faults(reg).empty());
}

// The initialiser registers the probe before main runs, so its name is known by the time run_probe
// asks for it. The answer is the wire's length, with a word added for each slot that is not zero,
// so "253" alone means a clean start.
const bool kFreshWireProbe = orvane_engine::testing::register_probe("counters.fresh_wire", [](const std::string&) {
  const auto wire = oe::runtime::conveyor_wire();
  std::string out = std::to_string(wire.size());
  for (uint64_t v : wire) {
    if (v != 0) out += " nonzero";
  }
  return out;
});

TEST(CounterWire, AFreshProcessAnswers253Zeros) {
  const auto answer = orvane_engine::testing::run_probe("counters.fresh_wire");
  ASSERT_TRUE(answer.exited) << answer.text;
  EXPECT_EQ(answer.text, "253");
}

// A counter lands on the wire at its block's first slot plus its index; zero
// slots read 0 whatever was added to them.
TEST(CounterWire, CountersLandAtTheirSlotsAndZeroSlotsStayZero) {
  // The expected slot is the block's first slot plus the index: op_extra starts at 39, so its
  // index 4 is slot 43. Rows with seen 0 add 11 to a slot that must keep reading zero on the wire.
  struct Case {
    oe::runtime::Counter* counter;
    size_t wire_slot;
    uint64_t delta;
    uint64_t seen;
  };
  // By raw position: the layout itself is what is under test.
  const Case cases[] = {
      {&runtime::snapshot.slot_at(0), 0, 3, 3},         {&runtime::snapshot.slot_at(21), 21, 4, 4},
      {&runtime::op_extra.slot_at(4), 43, 7, 7},        {&runtime::integrity_extra.slot_at(3), 70, 2, 2},
      {&runtime::walk_extra.slot_at(8), 110, 5, 5},     {&runtime::prefetch_lane_extra.slot_at(1), 129, 6, 6},
      {&runtime::aia_extra.slot_at(10), 167, 8, 8},     {&runtime::edge_backfill_extra.slot_at(2), 252, 9, 9},
      {&runtime::snapshot.slot_at(2), 2, 11, 0},        {&runtime::snapshot.slot_at(3), 3, 11, 0},
      {&runtime::snapshot.slot_at(12), 12, 11, 0},      {&runtime::vec_run_extra.slot_at(5), 140, 11, 0},
  };
  // Taken before the additions because other tests in this process may already have raised these
  // counters.
  const auto before = oe::runtime::conveyor_wire();
  for (const Case& k : cases) oe::runtime::counter_add(*k.counter, k.delta);
  const auto after = oe::runtime::conveyor_wire();
  for (const Case& k : cases) EXPECT_EQ(after[k.wire_slot] - before[k.wire_slot], k.seen) << k.wire_slot;
}

TEST(CounterWire, IndexPastABlockPanics) {
  // Indexes equal to the width, the first ones out of range: janitor_extra has one slot and
  // snapshot has 22. The third line goes through the named index with a cast value, which must be
  // checked as well.
  EXPECT_THROW(runtime::janitor_extra.slot_at(1), base::Panic);
  EXPECT_THROW(runtime::snapshot.slot_at(22), base::Panic);
  EXPECT_THROW(runtime::snapshot[static_cast<runtime::Snapshot>(22)], base::Panic);
}

// Each named slot is where the wire layout puts that counter.
TEST(CounterWire, NamedSlotsAreTheirPositions) {
  struct Case {
    oe::runtime::Counter* named;
    oe::runtime::Counter* positioned;
  };
  const Case cases[] = {
      {&runtime::snapshot[runtime::Snapshot::kDevicePageReads], &runtime::snapshot.slot_at(0)},
      {&runtime::snapshot[runtime::Snapshot::kPrefetchPageReads], &runtime::snapshot.slot_at(11)},
      {&runtime::snapshot[runtime::Snapshot::kBeltResidentBytes], &runtime::snapshot.slot_at(18)},
      {&runtime::snapshot[runtime::Snapshot::kPrefetchRingFailures], &runtime::snapshot.slot_at(21)},
      {&runtime::sat_extra[runtime::SatExtra::kPins], &runtime::sat_extra.slot_at(3)},
      {&runtime::sat_extra[runtime::SatExtra::kHugepageOffBytes], &runtime::sat_extra.slot_at(7)},
      {&runtime::integrity_extra[runtime::IntegrityExtra::kReturnInflight], &runtime::integrity_extra.slot_at(3)},
      {&runtime::g5_lend_extra[runtime::G5LendExtra::kLendBeltPages], &runtime::g5_lend_extra.slot_at(9)},
      {&runtime::belt_bound_extra[runtime::BeltBoundExtra::kLentLimitEvictions], &runtime::belt_bound_extra.slot_at(1)},
  };
  // Compares addresses, so the name and the position must lead to the very same counter, not just
  // to equal values.
  for (const Case& k : cases) EXPECT_EQ(k.named, k.positioned);
}

// Fake derived sources: the belt is "built" by its first rate read.
std::atomic<bool> g_fake_belt_built{false};
const oe::runtime::PoolCounterSource kFakePool{[] { return std::array<uint64_t, 5>{1, 2, 3, 4, 5}; }};
// The functions are given by position: whether the belt is built, one lane value, two more lane
// values, two graph values, and the 20 rates. The distinct ranges 40 to 42, 50 to 51 and 100 to
// 119 show in the output which function fed which slot.
const oe::runtime::BeltCounterSource kFakeBelt{
    [] { return g_fake_belt_built.load(); },
    [] { return uint64_t{40}; },
    [] { return std::array<uint64_t, 2>{41, 42}; },
    [] { return std::array<uint64_t, 2>{50, 51}; },
    [] {
      // Reading the rates flips the flag, which gives the test its order dependence: slots taken
      // earlier in the same report still see an unbuilt belt.
      g_fake_belt_built = true;
      std::array<uint64_t, 20> r{};
      for (size_t i = 0; i < r.size(); ++i) r[i] = 100 + i;
      return r;
    },
};

const bool kDerivedProbe = orvane_engine::testing::register_probe("counters.derived", [](const std::string&) {
  // The sources are installed for the whole process, which is why this runs as a probe and not in
  // the test body. They must be set before the first report.
  oe::runtime::set_pool_counter_source(&kFakePool);
  oe::runtime::set_belt_counter_source(&kFakeBelt);
  const auto first = oe::runtime::conveyor_wire();
  const auto second = oe::runtime::conveyor_wire();
  auto slots = [](const std::vector<uint64_t>& w) {
    std::string s;
    // Picks the two ends of the pool block, the last three prefetch lane slots, both graph slots,
    // and the first and last rate.
    for (size_t i : {97, 101, 130, 131, 132, 152, 153, 196, 215}) s += std::to_string(w[i]) + " ";
    return s;
  };
  return slots(first) + "| " + slots(second);
});

TEST(CounterWire, DerivedSlotsReadTheirSourcesAndTheRateBlockBuildsTheBelt) {
  const auto answer = orvane_engine::testing::run_probe("counters.derived");
  ASSERT_TRUE(answer.exited) << answer.text;
  // First report: the belt is not built while its lane and graph slots are
  // taken, and the rate block (later on the wire) builds it.
  EXPECT_EQ(answer.text, "1 5 0 0 0 0 0 100 119 | 1 5 40 41 42 50 51 100 119 ");
}

// Producers for made-up registry sections. Three plus 250 values make the full 253, so a pair of
// these can form a faultless registry.
std::vector<uint64_t> take3() { return {0, 0, 0}; }
std::vector<uint64_t> take2() { return {0, 0}; }
std::vector<uint64_t> take250() { return std::vector<uint64_t>(250, 0); }

// Runs the wire over a given registry and returns the panic message, or "no panic", so that good
// and bad registries fit the same table.
std::string panic_text(std::span<const oe::runtime::CounterSection> reg) {
  try {
    oe::runtime::conveyor_wire(reg);
  } catch (const base::Panic& e) {
    return e.what();
  }
  return "no panic";
}

TEST(CounterWire, RegistryFaultsPanicWithEveryFaultJoined) {
  struct Case {
    std::vector<oe::runtime::CounterSection> reg;
    std::string expected;
  };
  const std::string head = "conveyor wire registry fault: ";
  // A section is name, producer, first slot, width. After a misplaced block the position continues
  // from where that block claims to end, so a block of 250 at 5 gives 255 in the message, not 253.
  // The last row has a faultless layout, and its fault lies in the producer, which returns 2
  // values for a width of 3.
  const std::vector<Case> cases = {
      {{{"a", take3, 0, 3}, {"b", take250, 3, 250}}, "no panic"},
      {{{"a", take3, 0, 3}, {"z", take3, 3, 0}, {"b", take250, 3, 250}},
       head + "block z at 3 has width 0; COLLISION: blocks z and b both start at wire 3"},
      {{{"a", take3, 0, 3}, {"a", take250, 3, 250}}, head + "DUPLICATE NAME: a appears twice"},
      {{{"a", take3, 0, 3}, {"b", take250, 5, 250}},
       head + "block b starts at 5 but the wire is at 3 (a GAP of 2); blocks sum to 255 but WIRE_LEN says 253"},
      {{{"a", take3, 0, 3}, {"b", take250, 1, 250}},
       head + "block b starts at 1 but the wire is at 3 (a OVERLAP of 2); blocks sum to 251 but WIRE_LEN says 253"},
      {{{"a", take3, 0, 3}, {"b", take2, 3, 2}}, head + "blocks sum to 5 but WIRE_LEN says 253"},
      {{{"a", take3, 0, 3}, {"b", take3, 0, 250}},
       head + "COLLISION: blocks a and b both start at wire 0; block b starts at 0 but the wire is at 3 (a OVERLAP of 3); "
              "blocks sum to 250 but WIRE_LEN says 253"},
      {{{"a", take2, 0, 3}, {"b", take250, 3, 250}}, head + "block a produced 2 u64 but the registry says 3"},
  };
  for (const Case& k : cases) EXPECT_EQ(panic_text(k.reg), k.expected);
}

// ---------------------------------------------------------------------------
// The attempt ledger

TEST(AttemptLedger, AClosedAttemptLeavesNothingACommittedOneAddsTheExactSum) {
  oe::runtime::Counter& k = runtime::object_extra.slot_at(3);
  const uint64_t start = k.load();
  oe::runtime::attempt_ledger_open();
  // All three calls, including the add-one variant, must leave the counter untouched while the
  // attempt is open, and closing drops them.
  oe::runtime::counter_bump(k, 5);
  oe::runtime::counter_bump(k, 0);
  oe::runtime::counter_ledger_add_one(k);
  EXPECT_EQ(k.load(), start) << "held while the attempt is open";
  oe::runtime::attempt_ledger_close();
  EXPECT_EQ(k.load(), start);
  EXPECT_FALSE(oe::runtime::attempt_ledger_is_open());

  oe::runtime::attempt_ledger_open();
  oe::runtime::counter_bump(k, 5);
  // A second counter takes part so that a commit has to keep sums apart: this 2 must not show up
  // in k, which gains 5 + 1 = 6.
  oe::runtime::counter_bump(runtime::object_extra.slot_at(4), 2);
  oe::runtime::counter_bump(k, 1);
  oe::runtime::attempt_ledger_commit();
  EXPECT_EQ(k.load(), start + 6);

  // A later attempt starts empty: nothing of the committed one is applied twice.
  oe::runtime::attempt_ledger_open();
  oe::runtime::attempt_ledger_commit();
  EXPECT_EQ(k.load(), start + 6);

  oe::runtime::counter_bump(k, 4);  // no attempt: applied at once
  EXPECT_EQ(k.load(), start + 10);
}

TEST(AttemptLedger, NestedAttemptPanicsAndTheOuterStaysOpen) {
  oe::runtime::attempt_ledger_open();
  try {
    oe::runtime::attempt_ledger_open();
    // Records the failure without throwing, so the clean-up below still runs. A try block is used
    // because the message is checked too.
    ADD_FAILURE() << "nested open did not panic";
  } catch (const base::Panic& e) {
    EXPECT_STREQ(e.what(), "attempt ledger: an attempt is already open on this thread (attempts never nest)");
  }
  EXPECT_TRUE(oe::runtime::attempt_ledger_is_open());
  // Open state belongs to the thread and would survive this test; the next attempt opened on this
  // thread would then panic.
  oe::runtime::attempt_ledger_close();
}

TEST(AttemptLedger, BumpsOfOtherThreadsAreNeverHeldBack) {
  oe::runtime::Counter& k = runtime::aia_extra.slot_at(4);
  const uint64_t start = k.load();
  oe::runtime::attempt_ledger_open();
  // While this thread's attempt is open, the other thread opens and closes its own, then bumps
  // with none open. That bump must take effect at once.
  std::thread other([&] {
    oe::runtime::attempt_ledger_open();  // an attempt on another thread is fine
    oe::runtime::attempt_ledger_close();
    oe::runtime::counter_bump(k, 3);
  });
  other.join();
  EXPECT_EQ(k.load(), start + 3);
  oe::runtime::attempt_ledger_close();
  // Closing the attempt here must not take back what the other thread added.
  EXPECT_EQ(k.load(), start + 3);
}

TEST(AttemptLedger, PerThreadSumsUnderSeveralThreads) {
  oe::runtime::Counter& k = runtime::runway_extra.slot_at(5);
  const uint64_t start = k.load();
  constexpr int kThreads = 8, kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop variable changes while the threads
    // run.
    threads.emplace_back([&k, t] {
      for (int r = 0; r < kRounds; ++r) {
        oe::runtime::counter_bump(k, 1);  // outside: counts
        oe::runtime::attempt_ledger_open();
        oe::runtime::counter_bump(k, 2);
        oe::runtime::counter_bump(k, static_cast<uint64_t>(t));
        if (r % 2 == 0) {
          oe::runtime::attempt_ledger_commit();  // counts 2 + t
        } else {
          oe::runtime::attempt_ledger_close();  // counts nothing
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  uint64_t expected = 0;
  // Half of the rounds commit, so a thread adds 2000 + 1000 * (2 + t). Over t from 0 to 7 that is
  // 16000 + 44000 = 60000.
  for (int t = 0; t < kThreads; ++t) expected += kRounds * 1 + (kRounds / 2) * (2 + t);
  EXPECT_EQ(k.load() - start, expected);
}

// ---------------------------------------------------------------------------
// Gauges and maxima

TEST(CounterKinds, GaugeNeverGoesBelowZeroAndMaximumOnlyRatchets) {
  oe::runtime::Counter g{0};
  oe::runtime::gauge_add(g, 4096);
  // Takes away more than is there: the gauge stops at 0 instead of wrapping to a huge number. The
  // shortfall is not remembered either, as adding 10 and taking 3 then gives 7.
  oe::runtime::gauge_sub(g, 8192);
  EXPECT_EQ(g.load(), 0u);
  oe::runtime::gauge_add(g, 10);
  oe::runtime::gauge_sub(g, 3);
  EXPECT_EQ(g.load(), 7u);

  oe::runtime::Counter m{0};
  std::vector<std::thread> threads;
  for (uint64_t t = 0; t < 8; ++t) {
    threads.emplace_back([&m, t] {
      // The highest value offered is 39998, from v = 4999 and t = 6. Thread 7 would reach 39999,
      // which the modulo turns into 0, so a late small value also competes with the maximum.
      for (uint64_t v = 0; v < 5000; ++v) oe::runtime::counter_max(m, (v * 8 + t) % 39999);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(m.load(), 39998u);
  oe::runtime::counter_max(m, 5);
  EXPECT_EQ(m.load(), 39998u);
}

// ---------------------------------------------------------------------------
// Write-window counters and per-disk bytes

TEST(WriteWindow, HistogramBucketsPeakAndTake) {
  // Clears what earlier code in this process may have left, since the final comparison is with
  // exact totals.
  oe::runtime::write_window_take();
  struct Case {
    uint64_t k;
    size_t position;
  };
  // The position is the number of bits in k, capped at 7, with 0 sharing position 1: 8 needs four
  // bits and goes to 4, while 64 and 1000 both go to 7.
  const Case cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {7, 3}, {8, 4}, {15, 4},
                        {16, 5}, {31, 5}, {32, 6}, {63, 6}, {64, 7}, {1000, 7}};
  std::array<uint64_t, 12> expected{};
  for (const Case& k : cases) {
    oe::runtime::write_window_note_queued(k.k);
    ++expected[k.position];
  }
  // Position 0 is the peak, the largest k noted. Positions 8 and 9 are the bytes and the count of
  // plain appends, 300 + 200 = 500 in 2; positions 10 and 11 are the same for multi appends.
  expected[0] = 1000;
  oe::runtime::write_window_note_append(300);
  oe::runtime::write_window_note_append(200);
  oe::runtime::write_window_note_multi_append(70);
  expected[8] = 500;
  expected[9] = 2;
  expected[10] = 70;
  expected[11] = 1;
  EXPECT_EQ(oe::runtime::write_window_take(), expected);
  // The take above must have reset everything, the peak included, so a second one finds zeros.
  EXPECT_EQ(oe::runtime::write_window_take(), (std::array<uint64_t, 12>{}));
}

TEST(DiskReadBytes, ASlotPerFileKeyModulo16NeverReset) {
  const auto before = oe::runtime::disk_read_bytes_snapshot();
  oe::runtime::disk_read_add(3, 4096);
  // Key 19 shares a slot with key 3, as 19 % 16 = 3, so that slot grows by 4096 + 100 = 4196.
  oe::runtime::disk_read_add(19, 100);
  oe::runtime::disk_read_add(15, 1);
  const auto after = oe::runtime::disk_read_bytes_snapshot();
  EXPECT_EQ(after[3] - before[3], 4196u);
  EXPECT_EQ(after[15] - before[15], 1u);
  EXPECT_EQ(after[0] - before[0], 0u);
  // Taking a snapshot leaves the totals alone, unlike write_window_take, so a second reading is
  // equal.
  EXPECT_EQ(oe::runtime::disk_read_bytes_snapshot(), after);
}

}  // namespace
