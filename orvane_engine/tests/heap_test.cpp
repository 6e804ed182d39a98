/*
 * Checks heap memory control from pure decisions up to a live thread: malloc settings, parsing of
 * process and machine facts, when a belt's budget grows or shrinks, and when freed memory is
 * trimmed. The decision tests pass plain numbers in. The round tests drive the governor over a
 * fake host with a hand-moved clock, so eviction counts and trim times carry from one round to the
 * next. What changes a whole process, such as arena limits and the governor thread, runs as a
 * registered probe in a child process and comes back as text.
 */
#include "orvane_engine/src/belt/heap.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/src/file_read.hpp"
#include "orvane_engine/tests/child_process.hpp"
#include "orvane_engine/tests/fake_tree.hpp"

namespace orvane_engine::belt {
namespace {

using testing::FakeTree;
constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t MiB = 1ull << 20;

// ---- Malloc tuning ---------------------------------------------------------

TEST(MallocTuning, ArenasAreTwiceTheWidthWithinIntRange) {
  struct Case {
    uint64_t width;
    int arenas;
  };
  // Twice the width, held between 2 and the largest int: 1073741823 doubles to 2147483646 and
  // still fits, while one more would give 2^31 and is held at 2147483647. UINT64_MAX shows that
  // the doubling must not wrap.
  for (const Case& c : {Case{0, 2}, Case{1, 2}, Case{4, 8}, Case{1073741823, 2147483646}, Case{1073741824, 2147483647},
                        Case{UINT64_MAX, 2147483647}}) {
    MallocTuning t = malloc_tuning_for(c.width);
    EXPECT_EQ(t.arena_max, c.arenas) << c.width;
    // Both thresholds are 32 MiB whatever the width.
    EXPECT_EQ(t.mmap_threshold, 33554432);
    EXPECT_EQ(t.trim_threshold, 33554432);
  }
}

// How many arenas the allocator has after 16 threads each allocated.
size_t arenas_for_16_threads() {
  // All 16 hold an allocation at once, so no thread can take over the arena
  // of one that already left.
  std::latch all_allocated(16);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&all_allocated] {
      void* p = malloc(1000);
      all_allocated.arrive_and_wait();
      free(p);
    });
  }
  // The count comes after the joins: an arena outlives the thread that made it, so it is still
  // listed.
  for (auto& t : threads) t.join();
  char* text = nullptr;
  size_t size = 0;
  // The stream owns the growing buffer until fclose, which is what makes text and size final; the
  // buffer is then the caller's to free.
  FILE* f = open_memstream(&text, &size);
  malloc_info(0, f);
  fclose(f);
  size_t heaps = 0;
  // malloc_info writes one heap element for each arena, the main one included. The step past a
  // match keeps strstr from finding the same one again.
  for (const char* at = text; (at = strstr(at, "<heap nr=")) != nullptr; ++at) ++heaps;
  free(text);
  return heaps;
}

// Registered during static initialisation, so the name is known before a child is asked to run it.
// The tuning has to come before the threads allocate, because the limit stops new arenas and does
// not remove existing ones.
const bool kArenaProbe = testing::register_probe("heap.arenas", [](const std::string& tune) {
  if (tune == "tune") heap_tuning_init(1);
  return std::to_string(arenas_for_16_threads());
});

// The arena count of a fresh process, tuned or not.
size_t fresh_arenas(bool tune) {
  // A child that did not exit properly counts as 0 arenas. In the untuned run that leads to a
  // skip, in the tuned run it fails the lower bound of 1.
  testing::ChildAnswer a = testing::run_probe("heap.arenas", {}, tune ? "tune" : "");
  return a.exited ? std::stoul(a.text) : 0;
}

TEST(MallocTuning, InitLimitsTheArenas) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's allocator replaces the C library's";
#endif
  // Untuned, new threads mostly get arenas of their own; how many depends on
  // the machine's load, so a run that cannot tell the two apart says so.
  const size_t untuned = fresh_arenas(false);
  if (untuned <= 2) GTEST_SKIP() << "only " << untuned << " arenas formed without the limit";
  // A width of 1 allows two.
  const size_t tuned = fresh_arenas(true);
  EXPECT_GE(tuned, 1u);
  EXPECT_LE(tuned, 2u);
}

// ---- Reading the process and the machine ------------------------------------

TEST(Rss, SecondFieldOfStatmTimesThePageSize) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  };
  // A sign of plus is accepted, a minus or a stray character inside the number is not. A zero
  // field is a real answer of 0, distinct from no answer. The last case multiplies 2^64 - 1 pages
  // by 4096 and must saturate instead of wrapping.
  const Case cases[] = {
      {"100 25 3 1 0 20 0\n", 25 * 4096},
      {"  100\t+25 3", 25 * 4096},
      {"100 0 0", 0},
      {"100", std::nullopt},
      {"100 2x5 3", std::nullopt},
      {"100 -25 3", std::nullopt},
      {"", std::nullopt},
      {"1 18446744073709551615", UINT64_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(statm_rss(c.text, 4096), c.want) << c.text;

  FakeTree tree;
  // With no statm file in the tree the answer is unknown, not 0; once the file is there, its 7
  // pages are scaled by the page size passed in.
  EXPECT_EQ(process_rss(4096, tree.root()), std::nullopt);
  tree.put("/proc/self/statm", "9 7 1\n");
  EXPECT_EQ(process_rss(8192, tree.root()), 7u * 8192);
  std::optional<uint64_t> real = process_rss(4096);
  ASSERT_TRUE(real);
  EXPECT_GT(*real, 0u);
}

TEST(CeilingFacts, MemTotalFromTheFirstMemTotalLine) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  };
  // The first MemTotal line settles the answer even when it is malformed: a good second line does
  // not rescue it. The number is taken as KiB with or without the unit, so a bare 7 gives 7168.
  const Case cases[] = {
      {"MemTotal:       65536 kB\nMemFree: 1 kB\n", 65536ull * 1024},
      {"MemFree: 1 kB\nMemTotal: 2 kB\n", 2048},
      {"MemTotal: bad kB\nMemTotal: 2 kB\n", std::nullopt},
      {"MemTotal:\nMemTotal: 2 kB\n", std::nullopt},
      {"MemTotal: 7", 7168},
      {"MemAvailable: 2 kB\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(governor_memtotal(c.text), c.want) << c.text;
}

TEST(CeilingFacts, CgroupLimitFromTheV2Line) {
  struct Case {
    const char* cgroup;
    const char* path;
    const char* value;
    std::optional<uint64_t> want;
  };
  // The path after "0::" is looked up under /sys/fs/cgroup, with blanks around path and value
  // dropped. The word max means no limit and so no fact, as does a limit file in another group's
  // directory or a cgroup file with only a v1 line.
  const Case cases[] = {
      {"0::/app\n", "/sys/fs/cgroup/app/memory.max", "2147483648\n", 2147483648},
      {"12:memory:/x\n0::/app \n", "/sys/fs/cgroup/app/memory.max", " 1000 ", 1000},
      {"0::/\n", "/sys/fs/cgroup/memory.max", "1000\n", 1000},
      {"0::/app\n", "/sys/fs/cgroup/app/memory.max", "max\n", std::nullopt},
      {"0::/app\n", "/sys/fs/cgroup/other/memory.max", "1000\n", std::nullopt},
      {"12:memory:/app\n", "/sys/fs/cgroup/app/memory.max", "1000\n", std::nullopt},
  };
  for (const Case& c : cases) {
    FakeTree tree;
    tree.put("/proc/self/cgroup", c.cgroup);
    tree.put(c.path, c.value);
    EXPECT_EQ(governor_cgroup_limit(tree.root()), c.want) << c.cgroup << " " << c.path;
  }
  FakeTree empty;
  EXPECT_EQ(governor_cgroup_limit(empty.root()), std::nullopt);
}

TEST(CeilingFacts, SmallerKnownFactWins) {
  EXPECT_EQ(governor_ceiling(64 * GiB, 2 * GiB, 0), 2 * GiB);
  EXPECT_EQ(governor_ceiling(2 * GiB, 64 * GiB, 0), 2 * GiB);
  // The third argument is a fallback, not a third candidate: 5 is smaller than 64 GiB but is used
  // only when both facts are unknown.
  EXPECT_EQ(governor_ceiling(64 * GiB, std::nullopt, 5), 64 * GiB);
  EXPECT_EQ(governor_ceiling(std::nullopt, 3 * GiB, 5), 3 * GiB);
  EXPECT_EQ(governor_ceiling(std::nullopt, std::nullopt, 5), 5u);
}

// ---- Decisions ----------------------------------------------------------------

// A 16 GiB belt with a 48 GiB elastic ceiling, 95 % full, that evicted.
BeltFigures busy_belt() {
  BeltFigures b;
  b.built = b.armed = b.process_wide = true;
  // Budgets are kept per stripe, 256 stripes to a belt, so 16 GiB is 64 MiB a stripe.
  b.stripe_budget = 16 * GiB / 256;
  b.elastic_ceiling = 48 * GiB;
  b.evicted_pages = 1000;
  // Dividing first drops a fraction, which gives 16,320,875,645 bytes: a little under 95 % but
  // clear of the 90 % that growth needs.
  b.resident_bytes = 16 * GiB / 100 * 95;
  return b;
}

TEST(BeltStep, GrowsAFullEvictingBeltWhileMemoryIsPlentiful) {
  const uint64_t ceiling = 64 * GiB;
  struct Case {
    const char* name;
    std::optional<uint64_t> avail;
    uint64_t rss;
    BeltMove move;
    uint64_t new_budget;
  };
  // The second term is 60 % of the 64 GiB ceiling less the RSS. At 37 GiB of RSS it leaves
  // 1,503,238,553 bytes, and 16 GiB plus that is 18,683,107,737. The third keeps a quarter of
  // MemTotal, 16 GiB, available, so 17 GiB available allows a step of 1 GiB; when MemAvailable is
  // unknown this term drops out and the quarter of the budget decides.
  const Case cases[] = {
      // min(4 GiB, 19,756,849,561, A - T/4, 32 GiB)
      {"a quarter of the budget", 24 * GiB, 20 * GiB, BeltMove::kGrow, 20 * GiB},
      {"bounded by MemAvailable", 17 * GiB, 20 * GiB, BeltMove::kGrow, 17 * GiB},
      {"MemAvailable unknown: the ceiling's room", std::nullopt, 20 * GiB, BeltMove::kGrow, 20 * GiB},
      {"room under 60 % of the ceiling", 40 * GiB, 37 * GiB, BeltMove::kGrow, 18683107737},
      {"a step under 256 MiB is not taken", 16 * GiB + 255 * MiB, 20 * GiB, BeltMove::kNone, 0},
      {"a step of exactly 256 MiB is", 16 * GiB + 256 * MiB, 20 * GiB, BeltMove::kGrow, 16 * GiB + 256 * MiB},
  };
  for (const Case& c : cases) {
    // The last argument is the eviction count seen at the previous step. The belt has 1000, so 999
    // means one page was evicted since.
    BeltDecision d = belt_step_decide(busy_belt(), runtime::MemInfo{64 * GiB, c.avail}, c.rss, ceiling, 999);
    EXPECT_EQ(d.move, c.move) << c.name;
    EXPECT_EQ(d.new_budget, c.new_budget) << c.name;
  }
}

TEST(BeltStep, GrowsOnlyAFullEvictingBeltBelowItsCeiling) {
  const runtime::MemInfo plenty{64 * GiB, 40 * GiB};
  BeltFigures b = busy_belt();
  // Passing 1000, the belt's own count, means nothing was evicted since the last step, which alone
  // stops the growth.
  EXPECT_EQ(belt_step_decide(b, plenty, 20 * GiB, 64 * GiB, 1000).move, BeltMove::kNone) << "no eviction since";
  // 90 % of 16 GiB is 15,461,882,265.6 bytes.
  b.resident_bytes = 15461882265;
  EXPECT_EQ(belt_step_decide(b, plenty, 20 * GiB, 64 * GiB, 999).move, BeltMove::kNone) << "under 90 % full";
  b.resident_bytes = 15461882266;
  EXPECT_EQ(belt_step_decide(b, plenty, 20 * GiB, 64 * GiB, 999).move, BeltMove::kGrow) << "90 % full";
  // The elastic ceiling now equals the budget, so no room is left although the belt is still full
  // and evicting.
  b.elastic_ceiling = 16 * GiB;
  EXPECT_EQ(belt_step_decide(b, plenty, 20 * GiB, 64 * GiB, 999).move, BeltMove::kNone) << "at its ceiling";
  // Never past the elastic ceiling.
  b.elastic_ceiling = 16 * GiB + 300 * MiB;
  // The 300 MiB of room is less than the 4 GiB quarter step but above the 256 MiB minimum, so the
  // step is taken and ends exactly at the ceiling.
  BeltDecision d = belt_step_decide(b, plenty, 20 * GiB, 64 * GiB, 999);
  EXPECT_EQ(d.move, BeltMove::kGrow);
  EXPECT_EQ(d.new_budget, 16 * GiB + 300 * MiB);
}

TEST(BeltStep, ShrinksUnderPressure) {
  struct Case {
    const char* name;
    uint64_t budget;
    runtime::MemInfo mem;
    uint64_t rss, ceiling;
    BeltMove move;
    uint64_t new_budget;
  };
  const runtime::MemInfo plenty{64 * GiB, 40 * GiB};
  // Pressure starts above 70 % of the ceiling, but the shrink aims for 60 %. For 46 GiB of RSS the
  // need is 8,160,437,863 bytes, more than the 2 GiB eighth, which leaves 9,019,431,321. In the
  // second case the need is only about 0.9 GiB, so the eighth applies. With 4 GiB available the
  // need is 16 - 4 = 12 GiB, which leaves 4 GiB.
  const Case cases[] = {
      // need = 49,392,123,904 - 41,231,686,041 > budget / 8
      {"RSS above 70 %", 16 * GiB, plenty, 46 * GiB, 64 * GiB, BeltMove::kShrink, 9019431321},
      // 5.7 GiB over an 8 GiB ceiling needs less than an eighth of 16 GiB.
      {"an eighth at least", 16 * GiB, plenty, 6120328397, 8 * GiB, BeltMove::kShrink, 14 * GiB},
      {"RSS at 70 % is no pressure", 16 * GiB, plenty, 48103633715, 64 * GiB, BeltMove::kNone, 0},
      // MemAvailable 4 GiB < 8 GiB: back to a quarter of MemTotal available.
      {"MemAvailable under an eighth", 16 * GiB, {64 * GiB, 4 * GiB}, 10 * GiB, 64 * GiB, BeltMove::kShrink, 4 * GiB},
      {"never below 512 MiB", 600 * MiB, plenty, 60 * GiB, 64 * GiB, BeltMove::kShrink, 512 * MiB},
      {"at 512 MiB it stays", 512 * MiB, plenty, 60 * GiB, 64 * GiB, BeltMove::kNone, 0},
  };
  for (const Case& c : cases) {
    BeltFigures b = busy_belt();
    b.stripe_budget = c.budget / 256;
    // A last count of 0 makes the belt look evicting, so the 70 % case also shows that nothing
    // grows between 60 % and 70 %.
    BeltDecision d = belt_step_decide(b, c.mem, c.rss, c.ceiling, 0);
    EXPECT_EQ(d.move, c.move) << c.name;
    EXPECT_EQ(d.new_budget, c.new_budget) << c.name;
  }
}

TEST(BeltStep, EligibleOnlyForAnArmedElasticBeltUnderAKnownCeiling) {
  BeltFigures b = busy_belt();
  // A ceiling of 0 stands for unknown; any other value, even 1, makes the belt eligible as far as
  // the ceiling goes.
  EXPECT_TRUE(belt_step_eligible(b, 1));
  EXPECT_FALSE(belt_step_eligible(b, 0));
  BeltFigures unbuilt = b;
  unbuilt.built = false;
  BeltFigures unarmed = b;
  unarmed.armed = false;
  BeltFigures rigid = b;
  rigid.elastic_ceiling = 0;
  for (const BeltFigures& x : {unbuilt, unarmed, rigid}) EXPECT_FALSE(belt_step_eligible(x, 64 * GiB));
}

TEST(TrimDecision, CeilingShareThenBudgetRule) {
  struct Case {
    const char* name;
    uint64_t rss, ceiling, budget;
    LentFigures lent;
    uint64_t after_last;
    TrimKind want;
  };
  // The ceiling rule includes its 75 % mark, while the budget rule needs RSS strictly above two
  // bars: a quarter of the budget plus the lent bytes, and the RSS after the last trim plus an
  // eighth of the budget. With 16 GiB these are 4 GiB and 2 GiB, so 5 GiB against a last trim at 3
  // GiB does nothing. A ceiling of 0 turns the first rule off. In the last case a wrapped sum of
  // lent bytes would be 0 and would trim.
  const Case cases[] = {
      {"at 75 % of the ceiling", 48 * GiB, 64 * GiB, 16 * GiB, {}, 0, TrimKind::kCeiling},
      {"just under 75 %", 48 * GiB - 1, 64 * GiB, 16 * GiB, {}, 47 * GiB, TrimKind::kNone},
      {"over a quarter of the budget and 1/8 past the last trim", 5 * GiB, 0, 16 * GiB, {}, 0, TrimKind::kPlain},
      {"at a quarter of the budget", 4 * GiB, 0, 16 * GiB, {}, 0, TrimKind::kNone},
      {"lent bytes raise the bar", 5 * GiB, 0, 16 * GiB, {GiB / 2, GiB / 2}, 0, TrimKind::kNone},
      {"close to the last trim", 5 * GiB, 0, 16 * GiB, {}, 3 * GiB, TrimKind::kNone},
      {"no belt: 1 GiB and 512 MiB floors", GiB + 1, 0, 0, {}, 0, TrimKind::kPlain},
      {"no belt, 512 MiB past the last trim", 2 * GiB, 0, 0, {}, 1536 * MiB, TrimKind::kNone},
      {"sums saturate", UINT64_MAX - 1, 0, 16 * GiB, {UINT64_MAX, 1}, 0, TrimKind::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_decide(c.rss, c.ceiling, c.budget, c.lent, c.after_last), c.want) << c.name;
  }
}

// ---- The belt link ---------------------------------------------------------------

TEST(BeltLink, FiguresOfAnUnbuiltAndABuiltBelt) {
  // A null belt is a valid input and reads as unbuilt.
  EXPECT_FALSE(belt_figures_of(nullptr).built);
  belt::Belt b(64 * MiB, runtime::HashKey{1, 2});
  b.set_elastic_ceiling(96 * MiB);
  const uint8_t page[4096] = {};
  b.admit(7, 0, 0, belt::PageRef::new_single(page), 0, 0, belt::kNoClass);
  BeltFigures f = belt_figures_of(&b);
  EXPECT_TRUE(f.built);
  EXPECT_TRUE(f.armed);
  EXPECT_FALSE(f.process_wide);
  EXPECT_EQ(f.budget(), 64 * MiB);
  EXPECT_EQ(f.elastic_ceiling, 96 * MiB);
  EXPECT_EQ(f.resident_bytes, 4096u);
  EXPECT_EQ(f.evicted_pages, 0u);
}

TEST(BeltLink, AShrinkEvictsEveryStripeAtOnceAndAGrowEvictsNothing) {
  belt::Belt b(256 * MiB, runtime::HashKey{3, 4});
  const uint8_t page[4096] = {};
  for (uint64_t i = 0; i < 4096; ++i) b.admit(9, 0, i * 4096, belt::PageRef::new_single(page), 0, 0, belt::kNoClass);
  // The 16 MiB of pages must all fit before the budget changes, or the eviction count at the end
  // would include pages lost while filling.
  ASSERT_EQ(belt_figures_of(&b).resident_bytes, 4096u * 4096);

  apply_belt_budget(b, 512 * MiB);
  // 512 MiB over 256 stripes is 2 MiB each; the resident bytes stay as they were because a larger
  // budget pushes nothing out.
  EXPECT_EQ(b.stripe_budget(), 2 * MiB);
  EXPECT_EQ(belt_figures_of(&b).resident_bytes, 4096u * 4096);

  // 1 MiB + 100 bytes: a stripe budget of 4096 bytes, one page a stripe.
  apply_belt_budget(b, MiB + 100);
  EXPECT_EQ(b.stripe_budget(), 4096u);
  // No page is admitted after the shrink, so a stripe within its budget here was cut down by the
  // call itself and not by a later admit.
  for (size_t s = 0; s < belt::kBeltStripeCount; ++s) EXPECT_LE(b.stripe_figures(s).resident_bytes, 4096u) << s;
  BeltFigures f = belt_figures_of(&b);
  EXPECT_LE(f.resident_bytes, 256u * 4096);
  // A page is either still resident or counted as evicted: 256 resident pages, for example, mean
  // 3840 evictions.
  EXPECT_EQ(f.evicted_pages, 4096 - f.resident_bytes / 4096);
}

// ---- Rounds ---------------------------------------------------------------------

// A process and belt whose figures a test sets; the belt applies budgets the
// way the belt does (stripe budget = budget / 256).
class FakeHost final : public GovernorHost {
 public:
  uint64_t now = 0;
  std::optional<uint64_t> rss_now = 1 * GiB;
  std::deque<std::optional<uint64_t>> rss_after_trim;  // answers of the re-read after a trim
  // The cgroup limit starts unknown, so the ceiling is 64 GiB unless a test sets one.
  std::optional<uint64_t> memtotal = 64 * GiB, cgroup;
  runtime::MemInfo mem{64 * GiB, 40 * GiB};
  BeltFigures belt_now;
  LentFigures lent_now;
  int fact_reads = 0, meminfo_reads = 0, trims = 0;
  std::vector<uint64_t> budgets_set;
  // Set by a trim and cleared by the next RSS read, which tells the re-read after a trim from the
  // ordinary read of a round.
  bool in_trim = false;

  uint64_t now_ms() override { return now; }
  std::optional<uint64_t> rss() override {
    if (in_trim) {
      in_trim = false;
      // With no answer queued, the re-read falls through to the current RSS, as if the trim had
      // released nothing. A queued empty value is different: it stands for a re-read that failed.
      if (!rss_after_trim.empty()) {
        auto v = rss_after_trim.front();
        rss_after_trim.pop_front();
        return v;
      }
    }
    return rss_now;
  }
  std::optional<uint64_t> memtotal_fact() override {
    // Only this fact is counted, so a round that reads both facts adds one.
    ++fact_reads;
    return memtotal;
  }
  std::optional<uint64_t> cgroup_limit_fact() override { return cgroup; }
  runtime::MemInfo meminfo() override {
    ++meminfo_reads;
    return mem;
  }
  BeltFigures belt() override { return belt_now; }
  LentFigures lent() override { return lent_now; }
  void set_belt_budget(uint64_t b) override {
    budgets_set.push_back(b);
    // The division drops the remainder, so the budget in force can be up to 255 bytes below the
    // one asked for.
    belt_now.stripe_budget = b / 256;
  }
  uint64_t trim() override {
    ++trims;
    in_trim = true;
    return 1234;
  }
};

struct Governor {
  FakeHost host;
  GovernorState state;
  GovernorFigures figures;
  // Rounds every 250 ms up to and including `until_ms`.
  void run_until(uint64_t until_ms) {
    // The clock carries over between calls, so a later call goes on from the last round. The first
    // round is at 250 ms, not at 0.
    while (host.now + kRoundMs <= until_ms) {
      host.now += kRoundMs;
      governor_round(state, host, figures);
    }
  }
};

TEST(GovernorRound, ReadsTheCeilingFactsEveryTenSeconds) {
  Governor g;
  g.host.cgroup = 8 * GiB;
  g.run_until(250);
  EXPECT_EQ(g.figures.heap_ceiling.load(), 8 * GiB);
  g.host.cgroup.reset();
  g.host.memtotal.reset();
  // The facts were read at 250 ms, so the next read is due at 10250 ms and the rounds up to 10000
  // ms must not repeat it.
  g.run_until(10000);
  EXPECT_EQ(g.host.fact_reads, 1);
  g.run_until(10250);
  EXPECT_EQ(g.host.fact_reads, 2);
  EXPECT_EQ(g.figures.heap_ceiling.load(), 8 * GiB) << "unknown facts keep the ceiling";
  g.host.memtotal = 4 * GiB;
  // The third read finds only MemTotal, and its 4 GiB replaces the kept 8 GiB.
  g.run_until(20250);
  EXPECT_EQ(g.figures.heap_ceiling.load(), 4 * GiB);
}

TEST(GovernorRound, UnreadableRssSkipsTheRound) {
  Governor g;
  g.host.belt_now = busy_belt();
  g.host.rss_now.reset();
  // Twelve rounds, which take in the belt steps due at 1000, 2000 and 3000 ms, so a step or trim
  // taken without an RSS would show.
  g.run_until(3000);
  EXPECT_EQ(g.figures.heap_ceiling.load(), 64 * GiB) << "the facts are still read";
  EXPECT_EQ(g.host.meminfo_reads, 0);
  EXPECT_EQ(g.host.trims, 0);
  EXPECT_EQ(g.figures.heap_rss.load(), 0u);
  EXPECT_TRUE(g.host.budgets_set.empty());
}

// The busy belt with RSS at 20 GiB of 64 GiB and 24 GiB available: room to
// grow by a quarter.
void roomy(Governor& g) {
  g.host.rss_now = 20 * GiB;
  // 24 GiB available less the 16 GiB kept back leaves 8 GiB, so the quarter step of 4 GiB is the
  // bound that decides.
  g.host.mem = {64 * GiB, 24 * GiB};
  g.host.belt_now = busy_belt();
}

TEST(GovernorRound, GrowsOncePerSecondWhileTheBeltEvicts) {
  Governor g;
  roomy(g);
  g.host.belt_now.evicted_pages = 0;
  g.run_until(1000);  // first belt step: records the count, nothing evicted since
  EXPECT_TRUE(g.host.budgets_set.empty());
  g.host.belt_now.evicted_pages = 10;
  g.run_until(1750);
  EXPECT_TRUE(g.host.budgets_set.empty()) << "belt steps are a second apart";
  g.run_until(2000);
  ASSERT_EQ(g.host.budgets_set.size(), 1u);
  EXPECT_EQ(g.host.budgets_set[0], 20 * GiB);
  EXPECT_EQ(g.figures.belt_grows.load(), 1u);
  // No new eviction: the next step holds.
  g.host.belt_now.resident_bytes = 20 * GiB;
  g.run_until(3000);
  EXPECT_EQ(g.host.budgets_set.size(), 1u);
  // One read for each belt step, at 1000, 2000 and 3000 ms; the rounds in between read none.
  EXPECT_EQ(g.host.meminfo_reads, 3);
}

TEST(GovernorRound, IneligibleStepsStillRecordTheEvictionCount) {
  Governor g;
  roomy(g);
  g.host.belt_now.elastic_ceiling = 0;
  g.host.belt_now.evicted_pages = 50;
  g.run_until(1000);
  EXPECT_EQ(g.host.meminfo_reads, 0) << "an ineligible step reads no facts";
  g.host.belt_now.elastic_ceiling = 48 * GiB;
  // Had the ineligible step at 1000 ms not stored the 50, they would look new here and the belt
  // would grow.
  g.run_until(2000);
  EXPECT_TRUE(g.host.budgets_set.empty()) << "50 evictions were already counted";
  g.host.belt_now.evicted_pages = 51;
  g.run_until(3000);
  EXPECT_EQ(g.host.budgets_set.size(), 1u);
}

TEST(GovernorRound, AShrinkTrimsAtOnceAsAPlainTrim) {
  // RSS at 78 % of the ceiling over the busy belt.
  auto pressed = [](Governor& x) {
    x.host.rss_now = 50 * GiB;
    // The first re-read after a trim gives 49 GiB, the second fails.
    x.host.rss_after_trim = {49 * GiB, std::nullopt};
    x.host.belt_now = busy_belt();
  };
  Governor g;
  pressed(g);
  // The round at 250 ms already trims for the ceiling, so the next trim is not due before 1250 ms
  // and the shrink at 1000 ms adds none.
  g.run_until(1000);
  ASSERT_EQ(g.host.budgets_set.size(), 1u);
  // need = 50 GiB - 41,231,686,041 = 12,455,405,159 bytes
  EXPECT_EQ(g.host.budgets_set[0], 4724464025u);
  EXPECT_EQ(g.host.belt_now.stripe_budget, 4724464025u / 256);
  EXPECT_EQ(g.figures.belt_shrinks.load(), 1u);
  // The ceiling trims of the rounds before the step came first.
  EXPECT_EQ(g.figures.heap_trims.load(), 1u);
  EXPECT_EQ(g.figures.heap_ceiling_trims.load(), 1u);

  Governor h;
  pressed(h);
  h.state.last_trim_ms = 0;  // a trim at start: the next one is due at 1000 ms
  // The trim now falls due in the same round as the belt step. The shrink comes first and its trim
  // is counted as plain, although RSS is above 75 % of the ceiling.
  h.run_until(1000);
  EXPECT_EQ(h.figures.belt_shrinks.load(), 1u);
  EXPECT_EQ(h.figures.heap_trims.load(), 1u);
  EXPECT_EQ(h.figures.heap_ceiling_trims.load(), 0u) << "the shrink's trim is not a ceiling trim";
  // 50 GiB before the trim less the 49 GiB read after it.
  EXPECT_EQ(h.figures.heap_released_bytes.load(), 1 * GiB);
  EXPECT_EQ(h.figures.heap_rss.load(), 49 * GiB);
  EXPECT_EQ(h.figures.heap_last_trim_ns.load(), 1234u);
  // An unreadable RSS after the next trim counts it as unchanged.
  h.run_until(2000);
  EXPECT_EQ(h.figures.heap_trims.load(), 2u);
  EXPECT_EQ(h.figures.heap_released_bytes.load(), 1 * GiB);
  EXPECT_EQ(h.figures.heap_rss.load(), 50 * GiB);
}

TEST(GovernorRound, AtThreeQuartersOfTheCeilingTrimsEverySecond) {
  Governor g;
  // Exactly 75 % of the default 64 GiB ceiling, the lowest RSS that trims for the ceiling.
  g.host.rss_now = 48 * GiB;
  g.run_until(3000);  // trims at 250, 1250 and 2250 ms
  EXPECT_EQ(g.figures.heap_trims.load(), 3u);
  EXPECT_EQ(g.figures.heap_ceiling_trims.load(), 3u);
  EXPECT_TRUE(g.host.budgets_set.empty()) << "no belt is built";
}

TEST(GovernorRound, WithoutACeilingOnlyTheBudgetRuleTrims) {
  Governor g;
  g.host.memtotal.reset();
  g.host.belt_now = busy_belt();
  g.host.rss_now = 60 * GiB;
  g.host.rss_after_trim.assign(5, 57 * GiB);
  // Trims run at 250, 1250, 2250, 3250 and 4250 ms, which uses up the five queued answers.
  g.run_until(5000);
  EXPECT_TRUE(g.host.budgets_set.empty()) << "the belt keeps its budget";
  EXPECT_EQ(g.host.meminfo_reads, 0);
  // 60 GiB is above 4 GiB + lent and above 2 GiB + the last trim's 57 GiB.
  EXPECT_EQ(g.figures.heap_ceiling_trims.load(), 0u);
  EXPECT_EQ(g.figures.heap_trims.load(), 5u);
  // 57 GiB after the last trim plus an eighth of 16 GiB is 59 GiB, and RSS has to be above that,
  // not at it.
  g.host.rss_now = 59 * GiB;
  g.run_until(8000);
  EXPECT_EQ(g.figures.heap_trims.load(), 5u) << "within an eighth of the budget of the last trim";
}

// ---- The thread -------------------------------------------------------------

int refuse_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

TEST(GovernorThread, SpawnRefusedOrDisabledStartsNothing) {
  // The disabled case returns before a thread is attempted, or the refusing function would turn
  // the outcome into a failed spawn.
  EXPECT_EQ(governor_spawn(false, &refuse_create), GovernorStart::kDisabled);
  EXPECT_EQ(governor_spawn(true, &refuse_create), GovernorStart::kSpawnFailed);
  EXPECT_EQ(heap_figures().governor_running.load(), 0u);
}

// The outcome of the process's start, whether it ran, and whether a thread
// named heap-governor exists.
const bool kStartProbe = testing::register_probe("heap.start", [](const std::string&) {
  GovernorStart s = heap_governor_start();
  // A second start must repeat the first outcome and not add another thread, which is why the
  // expected texts begin with a doubled digit.
  GovernorStart again = heap_governor_start();
  if (s == GovernorStart::kStarted) {
    // Until the first round has measured the process.
    for (int i = 0; i < 300 && heap_figures().heap_rss.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool named = false;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    base::Result<std::string> comm = base::read_file("/proc/self/task/" + std::string(e->d_name) + "/comm");
    // The kernel ends the name with a newline, so the comparison includes it. An entry whose comm
    // cannot be read, such as a thread that has just ended, is passed over.
    if (comm.ok() && comm.value() == "heap-governor\n") named = true;
  }
  closedir(d);
  return std::to_string(static_cast<int>(s)) + std::to_string(static_cast<int>(again)) + " running=" +
         std::to_string(heap_figures().governor_running.load()) + " named=" + (named ? "1" : "0") +
         " rss=" + (heap_figures().heap_rss.load() > 0 ? "1" : "0");
});

TEST(GovernorThread, KorvelHeapGovernorDecidesAtLoad) {
  struct Case {
    const char* value;
    const char* want;
  };
  // Only the exact texts 0 and false turn the governor off. Case and blanks count, so "False" and
  // " 0" leave it on, as does an unset variable, given here as a null pointer.
  const Case cases[] = {
      {nullptr, "11 running=1 named=1 rss=1"},
      {"1", "11 running=1 named=1 rss=1"},
      {"False", "11 running=1 named=1 rss=1"},
      {" 0", "11 running=1 named=1 rss=1"},
      {"0", "00 running=0 named=0 rss=0"},
      {"false", "00 running=0 named=0 rss=0"},
  };
  for (const Case& c : cases) {
    // Each value gets its own child, since a start holds for the rest of the process.
    auto a = testing::run_probe("heap.start", {{"KORVEL_HEAP_GOVERNOR", c.value}});
    ASSERT_TRUE(a.exited) << a.text;
    EXPECT_EQ(a.text, c.want) << (c.value ? c.value : "unset");
  }
}

}  // namespace
}  // namespace orvane_engine::belt
