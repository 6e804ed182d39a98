/*
 * Drives walk frontier runs through spilling, bucketing and refusal, then checks the routing,
 * prefetch and budget arithmetic beside them. The run tests share one path: a config builds a run,
 * a staging object takes pushed ranks and hands them over on flush, and drain collects what the
 * run holds for comparison. Ranks still in a staging object are outside that result, so flush
 * comes before drain. The in-flight byte count, the run file operations and the environment are
 * process-wide, so a test that changes one puts it back for the next.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "orvane_engine/src/walks/frontier_run.hpp"
#include "orvane_engine/src/walks/walk_budget.hpp"
#include "orvane_engine/src/walks/walk_prefetch.hpp"
#include "orvane_engine/src/walks/walk_route.hpp"
#include "orvane_engine/tests/fat_image_fixture.hpp"

namespace w = orvane_engine::walks;

namespace {

// An environment variable set for one scope.
class EnvVar {
 public:
  // Keeps the name as a bare pointer, so the string must outlive the object; a null value removes
  // the variable for the scope.
  EnvVar(const char* name, const char* value) : name_(name) {
    // Copied into a string because the setenv or unsetenv below may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() {
    // A variable that was absent before is removed again, not left set to an empty string.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The stem lies inside dir and contains ".walk.", the mark files_in looks for when a test checks
// for leftovers.
w::FrontierRunConfig config(const std::string& dir, uint64_t ranks, uint64_t threshold, uint64_t budget) {
  w::FrontierRunConfig c;
  c.dir = dir;
  c.stem = dir + "/img.walk.1.1.L0.i0";
  c.ranks = ranks;
  c.threshold = threshold;
  c.budget_pages = budget;
  c.width = 4;
  return c;
}

// Every rank a run holds, in drain order: held pages, current page, file.
std::vector<uint32_t> drain(w::FrontierRun& run) {
  std::vector<uint32_t> out;
  std::vector<w::RunWriter> writers = run.take_writers();
  for (w::RunWriter& wr : writers) {
    // Read back before close, while the writer still has its file. A failure is recorded without
    // stopping, so the pages in memory are still collected.
    auto back = w::frontier_run_read_back(wr, run.cfg.dir);
    EXPECT_TRUE(back.ok()) << (back.ok() ? "" : back.error().text());
    for (const w::PagePtr& p : wr.held) out.insert(out.end(), p->ranks().begin(), p->ranks().end());
    if (wr.current) out.insert(out.end(), wr.current->ranks().begin(), wr.current->ranks().end());
    if (back.ok()) out.insert(out.end(), back.value().begin(), back.value().end());
    wr.close();
  }
  return out;
}

size_t files_in(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.path().filename().string().find(".walk.") != std::string::npos;
  return n;
}

TEST(FrontierRun, RanksPushedFromManyThreadsComeBackAsTheSameMultiset) {
  fat_fixture::TempDir dir;
  // Clears any limit inherited from the caller's environment, which could make the spills here
  // fail.
  EnvVar fail("KORVEL_WALK_SPILL_FAIL_AFTER_PAGES", nullptr);
  // A 1-page budget and a small switch threshold: pages spill to run files,
  // the run switches to range buckets mid-way and reads its file back.
  const uint64_t ranks = 200'000;
  w::FrontierRun run(config(dir.path(""), ranks, 1023, 1));
  std::vector<w::FrontierRun*> runs{&run};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      w::FrontierStaging staging(runs);
      // Thread t pushes the ranks equal to t modulo 6, so the six threads cover 0 to 199,999 once
      // each; 199,999 falls to thread 1.
      for (uint32_t r = t; r < ranks; r += 6) staging.push(0, r);
      staging.push(0, t);  // a repeat: the run keeps multisets
      EXPECT_TRUE(staging.flush().ok());
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(run.bucketed());
  EXPECT_GT(run.spilled(), 0u);
  EXPECT_EQ(run.handed(), ranks + 6);
  std::vector<uint32_t> got = drain(run);
  // Thread timing decides the order in which ranks arrive, so both sides are sorted and only the
  // contents and repeat counts are compared.
  std::sort(got.begin(), got.end());
  std::vector<uint32_t> want;
  for (uint32_t r = 0; r < ranks; ++r) want.push_back(r);
  for (uint32_t t = 0; t < 6; ++t) want.push_back(t);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  run.release();
  EXPECT_EQ(files_in(dir.path("")), 0u);
}

TEST(FrontierRun, BucketBounds) {
  // R <= 128 uses floor(log2 C); larger images widen the buckets to keep
  // at most 129 of them.
  EXPECT_EQ(w::frontier_bucket_shift(100, 1023), 9);
  EXPECT_EQ(w::frontier_bucket_shift(100, 1024), 10);
  // 1,000,000 / 128 rounds up to 7,813, which lies between 4,096 and 8,192, hence a shift of 13.
  EXPECT_EQ(w::frontier_bucket_shift(1'000'000, 1023), 13);  // ceil(log2(7813))
  fat_fixture::TempDir dir;
  w::FrontierRun run(config(dir.path(""), 100'000, 1023, UINT64_MAX));
  const uint64_t m = run.shift;
  EXPECT_LE(run.nb, 129u);
  EXPECT_EQ(run.bucket_of(0), 0u);
  // The first bucket is one rank short of 2^m: with a shift of 10, rank 1022 is in bucket 0 and
  // rank 1023 opens bucket 1.
  EXPECT_EQ(run.bucket_of((1u << m) - 2), 0u);
  EXPECT_EQ(run.bucket_of((1u << m) - 1), 1u);
  EXPECT_EQ(run.bucket_of(99'999), run.nb - 1);
  // A rank far past the image's 100,000 is held to the last bucket instead of giving an index
  // beyond nb.
  EXPECT_EQ(run.bucket_of(0xFFFFFFFEu), run.nb - 1);
}

TEST(FrontierRun, ARefusedSwitchLeavesTheRunUnbucketedAndIsTriedAgain) {
  fat_fixture::TempDir dir;
  w::FrontierRunConfig c = config(dir.path(""), 100'000, 1023, UINT64_MAX);
  c.node_limit = 1;  // only an idle node admits
  w::FrontierRun run(c);
  ASSERT_FALSE(w::walk_node_admit(100, UINT64_MAX));  // another walk holds memory
  std::vector<w::FrontierRun*> runs{&run};
  w::FrontierStaging s1(runs);
  // 2,000 ranks exceed the threshold of 1,023, so this flush asks for the switch while the other
  // walk's 100 bytes are in flight.
  for (uint32_t r = 0; r < 2000; ++r) s1.push(0, r);
  auto refused = s1.flush();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("walk_budget_refused: in flight: the walks live on this node hold"), std::string::npos);
  EXPECT_NE(refused.error().text().find("a level's switch to its"), std::string::npos);
  EXPECT_FALSE(run.bucketed());
  w::walk_node_release(100);  // the other walk finished: the next hand-over switches
  w::FrontierStaging s2(runs);
  s2.push(0, 5000);
  EXPECT_TRUE(s2.flush().ok());
  EXPECT_TRUE(run.bucketed());
  std::vector<uint32_t> got = drain(run);
  // 2,000 ranks from the refused flush plus one from the second: a refusal loses nothing already
  // pushed and duplicates nothing on the retry.
  EXPECT_EQ(got.size(), 2001u);
  run.release();
  EXPECT_EQ(w::walk_inflight_bytes().load(), 0u);
}

TEST(FrontierRun, TheFailAfterLimitLatchesTheSpillRefusal) {
  for (const char* limit : {"0", "+3"}) {
    fat_fixture::TempDir dir;
    EnvVar fail("KORVEL_WALK_SPILL_FAIL_AFTER_PAGES", limit);
    // The threshold of 1,000,000 is far above the 71,610 ranks pushed, so the switch to buckets
    // plays no part and the one-page budget forces the spill.
    w::FrontierRun run(config(dir.path(""), 1'000'000, 1'000'000, 1));
    std::vector<w::FrontierRun*> runs{&run};
    w::FrontierStaging s(runs);
    for (uint32_t r = 0; r < 1023 * 70; ++r) s.push(0, r);  // past one 64-page window
    auto st = s.flush();
    ASSERT_FALSE(st.ok()) << limit;
    const std::string text = st.error().text();
    EXPECT_EQ(text.rfind("walk_spill_refused: a level's run in " + dir.path("") + " hit ENOSPC after ", 0), 0u) << text;
    EXPECT_NE(text.find("page(s): the image's disk is full"), std::string::npos);
    EXPECT_EQ(w::walk_error_text(text), text);
    // Latched: the drain answers the same text.
    auto latched = run.latched_error();
    ASSERT_TRUE(latched.has_value());
    EXPECT_EQ(*latched, text);
  }
}

int refuse_tmpfile(const char* path, int flags, mode_t mode) {
  // Compares the whole mask because O_TMPFILE includes the O_DIRECTORY bit; a plain non-zero test
  // would also catch ordinary directory opens.
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return ::open(path, flags | O_CLOEXEC, mode);
}

TEST(FrontierRun, NamedRunFilesAreMadeNewAndGoneAfterClose) {
  const w::RunFileOps ops{refuse_tmpfile, ::pwrite};
  w::set_run_file_ops(&ops);
  fat_fixture::TempDir dir;
  const std::string target = dir.path("precious");
  fat_fixture::TempDir other;
  {
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(::write(fd, "keep", 4), 4);
    ::close(fd);
  }
  w::FrontierRunConfig c = config(dir.path(""), 1'000'000, 1'000'000, 1);
  // A planted symlink at the level run's name must not be followed.
  ASSERT_EQ(::symlink(target.c_str(), (c.stem + ".run").c_str()), 0);
  {
    w::FrontierRun run(c);
    std::vector<w::FrontierRun*> runs{&run};
    w::FrontierStaging s(runs);
    for (uint32_t r = 0; r < 1023 * 3; ++r) s.push(0, r);
    ASSERT_TRUE(s.flush().ok());
    EXPECT_GT(run.spilled(), 0u);
    struct stat st{};
    // The symlink already occupies ".run", so the new file takes the next name, ".run.1".
    ASSERT_EQ(::stat((c.stem + ".run.1").c_str(), &st), 0);  // another suffix
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(drain(run).size(), 1023u * 3);
  }
  // Drops the pointer to the local table before that table goes out of scope.
  w::set_run_file_ops(nullptr);
  EXPECT_FALSE(std::filesystem::exists(c.stem + ".run.1"));
  // Still the four bytes of "keep": nothing was truncated or written through the symlink.
  EXPECT_EQ(std::filesystem::file_size(target), 4u);
}

TEST(WalkRoute, PartitionsAndCutRoutes) {
  EXPECT_EQ(w::ModConsts::of(8).apply(13), 5u);
  EXPECT_EQ(w::ModConsts::of(6).apply(13), 1u);
  EXPECT_EQ(w::ModConsts::of(6).apply((1ull << 40) + 13), ((1ull << 40) + 13) % 6);
  EXPECT_EQ(w::ModConsts::of(0).apply(77), 0u);
  for (uint64_t n : {3ull, 7ull, 1000ull, (1ull << 32) + 1}) {
    const w::ModConsts m = w::ModConsts::of(n);
    for (uint64_t x : {0ull, 1ull, 12345ull, 0xFFFFFFFFull, 1ull << 33, ~0ull}) EXPECT_EQ(m.apply(x), x % n) << n << " " << x;
  }
  const uint8_t three[3] = {};
  EXPECT_EQ(w::cut_route_build({three, 3}, 2, 4).error(), "cut route: 3 bytes is not a non-empty list of u32 disk destinations");
  // Disk 0 belongs to node 0, disk 1 to no node and disk 2 to node 1.
  const uint32_t dest[3] = {0, w::kNoNode, 1};
  auto r = w::cut_route_build({reinterpret_cast<const uint8_t*>(dest), 12}, 2, 6);
  ASSERT_TRUE(r.ok());
  // An id's disk is its partition mod D: id 10 -> partition 4 -> disk 1 (no node).
  std::vector<w::CutPair> pairs{{9, 1}, {10, 1}, {11, 1}};
  const w::CutCounts c = w::cut_route_count(r.value(), pairs);
  EXPECT_EQ(c.refused, 1u);
  EXPECT_EQ(c.per_node, (std::vector<uint64_t>{1, 1}));  // 9 -> p3 -> disk 0; 11 -> p5 -> disk 2
}

TEST(WalkPrefetch, FairSharesAndSlots) {
  const std::vector<uint64_t> lengths{10, 50, 100};
  // An even split of 90 is 30 each, but the first list needs only 10; the remaining 80 gives the
  // other two 40 each.
  EXPECT_EQ(w::prefetch_fair_shares(lengths, 90), (std::vector<uint64_t>{10, 40, 40}));
  EXPECT_EQ(w::prefetch_fair_shares(lengths, 1000), lengths);
  EXPECT_EQ(w::prefetch_fair_shares(lengths, 0), (std::vector<uint64_t>{0, 0, 0}));
  // Zero yields 256 slots, not none; 3 is raised to 8, and 1,000 is kept as asked.
  EXPECT_EQ(w::prefetch_slots(0), 256u);
  EXPECT_EQ(w::prefetch_slots(3), 8u);
  EXPECT_EQ(w::prefetch_slots(1000), 1000u);
  // A short completion never admits its page.
  EXPECT_TRUE(w::completion_whole(4096));
  EXPECT_FALSE(w::completion_whole(4095));
  EXPECT_FALSE(w::completion_whole(0));
  EXPECT_FALSE(w::completion_whole(-5));
}

TEST(WalkBudget, AnIdleNodeAdmitsAnyNeed) {
  ASSERT_EQ(w::walk_inflight_bytes().load(), 0u);
  // An empty result means admitted: 2^40 bytes pass a limit of 1 because nothing else is in
  // flight.
  EXPECT_FALSE(w::walk_node_admit(1ull << 40, 1));
  // One more byte would make 2^40 + 1, just over the limit. The refused byte is not counted, so
  // releasing 2^40 brings the total back to zero.
  EXPECT_TRUE(w::walk_node_admit(1, 1ull << 40 ).has_value());
  w::walk_node_release(1ull << 40);
  EXPECT_EQ(w::walk_inflight_bytes().load(), 0u);
}

}  // namespace
