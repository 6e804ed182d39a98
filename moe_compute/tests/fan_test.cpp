#include "moe_compute/src/kernels/fan.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mc = moe_compute;
namespace fan = moe_compute::kernels::fan;

namespace {

// A pool C entry written for these tests, shaped like the engine's: a batch
// runs on up to four threads of its own, and a batch from one of those
// threads runs inline in index order.
thread_local bool t_fake_worker = false;
std::atomic<uint64_t> g_fake_runs{0};

void fake_run(void* ctx, uint64_t n, void (*trampoline)(void*, uint64_t)) {
  g_fake_runs.fetch_add(1);
  if (t_fake_worker || n < 2) {
    for (uint64_t i = 0; i < n; ++i) trampoline(ctx, i);
    return;
  }
  std::atomic<uint64_t> next{0};
  std::vector<std::thread> threads;
  for (uint64_t t = 0; t < std::min<uint64_t>(n, 4); ++t) {
    threads.emplace_back([&] {
      t_fake_worker = true;
      for (uint64_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) trampoline(ctx, i);
    });
  }
  for (auto& t : threads) t.join();
}

uint64_t fake_query(uint32_t kind) { return kind == 1 ? 2 : 4; }

void ensure_fake_pool() { mc::kernels::engine_pool_set(mc::kernels::EnginePool{&fake_run, &fake_query}); }

struct CountingFan final : fan::Fan {
  void run(std::vector<fan::Job> jobs) override {
    ++runs;
    last_batch = jobs.size();
    // Reverse order: results must still come back in row order.
    for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) (*it)();
  }
  uint64_t workers() override { return w; }
  uint64_t width(uint8_t wide) override { return wide ? w : 1; }
  uint64_t w = 3;
  uint64_t runs = 0;
  uint64_t last_batch = 0;
};

template <class F>
std::string panic_text(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no panic>";
}

// The cells are process-wide and set once, so the whole life of them is one
// test; it runs first.
TEST(Fan, InstalledOnceAndEnginePoolFanPanicsWithoutAPool) {
  ASSERT_FALSE(fan::is_installed());
  ASSERT_EQ(mc::kernels::engine_pool().run, nullptr);
  EXPECT_EQ(panic_text([] { fan::installed(); }),
            "moe_compute::fan: no Fan installed (the host must call moe_compute::fan::install at start)");
  EXPECT_EQ(panic_text([] { fan::fan_grain(); }), fan::kNoFanText);

  mc::kernels::install_engine_pool_fan();
  ASSERT_TRUE(fan::is_installed());
  EXPECT_EQ(&fan::installed(), &mc::kernels::EnginePoolFan::instance());

  // A later install, of another Fan or again, leaves the first one.
  CountingFan other;
  fan::install(other);
  mc::kernels::install_engine_pool_fan();
  EXPECT_EQ(&fan::installed(), &mc::kernels::EnginePoolFan::instance());

  // No engine pool has been handed over: every operation panics, and run
  // drops its jobs unrun.
  const std::string not_installed = mc::kernels::kEnginePoolNotInstalledText;
  EXPECT_EQ(not_installed.rfind("engine_pool_not_installed: ", 0), 0u);
  bool ran = false;
  std::vector<fan::Job> jobs;
  jobs.emplace_back([&ran] { ran = true; });
  EXPECT_EQ(panic_text([&] { fan::installed().run(std::move(jobs)); }), not_installed);
  EXPECT_FALSE(ran);
  EXPECT_EQ(panic_text([] { fan::installed().workers(); }), not_installed);
  EXPECT_EQ(panic_text([] { fan::installed().width(1); }), not_installed);

  // The first pair handed over stays; a second is not stored.
  EXPECT_TRUE(mc::kernels::engine_pool_set(mc::kernels::EnginePool{&fake_run, &fake_query}));
  EXPECT_FALSE(mc::kernels::engine_pool_set(mc::kernels::EnginePool{&fake_run, [](uint32_t) -> uint64_t { return 99; }}));
  EXPECT_EQ(fan::installed().workers(), 4u);
  EXPECT_EQ(fan::installed().width(1), 4u);
  EXPECT_EQ(fan::installed().width(0), 2u);

  // The calibration, once the Fan works, lands inside its bounds.
  const uint64_t g = fan::fan_grain();
  EXPECT_GE(g, fan::kGrainMin);
  EXPECT_LE(g, fan::kGrainMax);
  EXPECT_EQ(fan::fan_grain(), g);
}

TEST(EnginePoolFan, EveryJobRunsOnceAndAnEmptyBatchStillCallsThePool) {
  ensure_fake_pool();
  auto& f = mc::kernels::EnginePoolFan::instance();
  for (uint64_t n : {0u, 1u, 2u, 7u, 1000u}) {
    std::vector<std::atomic<int>> hits(n);
    std::vector<fan::Job> jobs;
    for (uint64_t i = 0; i < n; ++i) jobs.emplace_back([&hits, i] { hits[i].fetch_add(1); });
    const uint64_t before = g_fake_runs.load();
    f.run(std::move(jobs));
    EXPECT_EQ(g_fake_runs.load(), before + 1) << n;
    for (uint64_t i = 0; i < n; ++i) EXPECT_EQ(hits[i].load(), 1) << i;
  }
}

TEST(EnginePoolFan, NestedBatchesFromInsideAJobMakeProgress) {
  ensure_fake_pool();
  auto& f = mc::kernels::EnginePoolFan::instance();
  std::atomic<uint64_t> inner{0};
  std::vector<fan::Job> outer;
  for (int i = 0; i < 8; ++i) {
    outer.emplace_back([&] {
      std::vector<fan::Job> jobs;
      for (int k = 0; k < 5; ++k) {
        jobs.emplace_back([&] {
          // And one level deeper.
          std::vector<fan::Job> deepest;
          deepest.emplace_back([&] { inner.fetch_add(1); });
          deepest.emplace_back([&] { inner.fetch_add(1); });
          mc::kernels::EnginePoolFan::instance().run(std::move(deepest));
        });
      }
      mc::kernels::EnginePoolFan::instance().run(std::move(jobs));
    });
  }
  f.run(std::move(outer));
  EXPECT_EQ(inner.load(), 8u * 5u * 2u);
}

TEST(EnginePoolFan, APanicIsRaisedAgainAfterTheWholeBatchAndTheFirstWins) {
  ensure_fake_pool();
  auto& f = mc::kernels::EnginePoolFan::instance();
  std::atomic<int> ran{0};
  std::vector<fan::Job> jobs;
  for (int i = 0; i < 9; ++i) {
    jobs.emplace_back([&ran, i] {
      ran.fetch_add(1);
      if (i == 2 || i == 5) throw mc::kernels::PanicError("job " + std::to_string(i));
    });
  }
  const std::string text = panic_text([&] { f.run(std::move(jobs)); });
  EXPECT_TRUE(text == "job 2" || text == "job 5") << text;
  EXPECT_EQ(ran.load(), 9);

  // Any exception type, not only a panic, comes back; the Fan is usable after.
  std::vector<fan::Job> odd;
  odd.emplace_back([] { throw 42; });
  odd.emplace_back([] {});
  bool caught_int = false;
  try {
    f.run(std::move(odd));
  } catch (int v) {
    caught_int = v == 42;
  }
  EXPECT_TRUE(caught_int);

  // A panic in a nested batch travels out through both levels.
  std::vector<fan::Job> outer;
  outer.emplace_back([] {
    std::vector<fan::Job> inner;
    inner.emplace_back([] { throw mc::kernels::PanicError("deep"); });
    inner.emplace_back([] {});
    mc::kernels::EnginePoolFan::instance().run(std::move(inner));
  });
  outer.emplace_back([] {});
  EXPECT_EQ(panic_text([&] { f.run(std::move(outer)); }), "deep");
}

TEST(EnginePoolFan, ATrampolineIndexPastTheSlotsTouchesNothing) {
  // A pool that (wrongly) passes indices past n: the jobs still run once.
  static std::atomic<uint64_t> extra{0};
  struct Shim {
    static void run(void* ctx, uint64_t n, void (*t)(void*, uint64_t)) {
      for (uint64_t i = 0; i < n + 3; ++i) t(ctx, i);
      for (uint64_t i = 0; i < n; ++i) t(ctx, i);  // and each index twice
      extra.fetch_add(1);
    }
  };
  int hits = 0;
  std::vector<fan::Job> jobs;
  jobs.emplace_back([&hits] { ++hits; });
  jobs.emplace_back([&hits] { ++hits; });
  mc::kernels::EnginePoolFan::run_on(mc::kernels::EnginePool{&Shim::run, &fake_query}, std::move(jobs));
  EXPECT_EQ(hits, 2);
  EXPECT_EQ(extra.load(), 1u);
}

// ---- Band split and band maps --------------------------------------------------

TEST(BandSplit, Table) {
  struct Row {
    uint64_t rows, width, band_rows, bands;
  };
  const Row rows[] = {
      {0, 4, 0, 0},    {1, 4, 1, 1},     {1, 0, 1, 1},   {10, 2, 2, 5},      {10, 100, 1, 10},
      {10, 0, 10, 1},  {9, 1, 3, 3},     {7, 1, 2, 4},   {1000, 8, 32, 32},  {5, UINT64_MAX, 1, 5},
      {UINT64_MAX, 1, UINT64_MAX / 4 + 1, 4},
  };
  for (const Row& r : rows) {
    const fan::BandSplit s = fan::band_split(r.rows, r.width);
    EXPECT_EQ(s.band_rows, r.band_rows) << r.rows << " x " << r.width;
    EXPECT_EQ(s.bands, r.bands) << r.rows << " x " << r.width;
    EXPECT_LE(s.bands, std::max<uint64_t>(4 * std::min<uint64_t>(r.width, UINT64_MAX / 4), 1));
  }
}

TEST(BandMap, ResultsComeInRowOrderWhateverOrderTheBandsRan) {
  CountingFan f;
  for (uint64_t w : {0u, 1u, 2u, 3u, 100u}) {
    f.w = w;
    for (uint64_t rows : {1u, 2u, 10u, 37u}) {
      const auto out = fan::band_map<uint64_t>(f, rows, [](uint64_t r) { return r * r; });
      ASSERT_EQ(out.size(), rows);
      for (uint64_t r = 0; r < rows; ++r) EXPECT_EQ(out[r], r * r);
      EXPECT_EQ(f.last_batch, fan::band_split(rows, w).bands);
    }
  }
}

TEST(BandMap, NoRowsAndNoItemsNeverAskTheFan) {
  CountingFan f;
  EXPECT_TRUE(fan::band_map<int>(f, 0, [](uint64_t) { return 1; }).empty());
  std::vector<fan::F32Row> none;
  fan::band_dispatch(f, none, [](uint64_t, fan::F32Row&) {});
  EXPECT_EQ(f.runs, 0u);
}

TEST(BandDispatch, EveryItemOnceWithItsIndexInTheWholeList) {
  CountingFan f;
  f.w = 2;
  std::vector<fan::F32Row> items(10, fan::F32Row(2, 0.0f));
  fan::band_dispatch(f, items, [](uint64_t i, fan::F32Row& row) {
    row[0] += static_cast<float>(i);
    row[1] += 1.0f;
  });
  EXPECT_EQ(f.last_batch, 5u);
  for (uint64_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i][0], static_cast<float>(i));
    EXPECT_EQ(items[i][1], 1.0f);
  }
}

TEST(BandMap, OverTheEnginePoolFanWithAPanickingRowUnwindsTheCaller) {
  ensure_fake_pool();
  auto& f = mc::kernels::EnginePoolFan::instance();
  const auto out = fan::band_map<uint64_t>(f, 100, [](uint64_t r) { return r + 1; });
  ASSERT_EQ(out.size(), 100u);
  for (uint64_t r = 0; r < 100; ++r) EXPECT_EQ(out[r], r + 1);
  EXPECT_EQ(panic_text([&] {
              fan::band_map<int>(f, 50, [](uint64_t r) -> int {
                if (r == 33) mc::kernels::panic("row 33");
                return 0;
              });
            }),
            "row 33");
}

TEST(BandMap, TheFamilyOverTheInstalledFan) {
  ensure_fake_pool();
  mc::kernels::install_engine_pool_fan();
  const auto rows = fan::fan_gemm_dispatch(7, [](uint64_t r) { return fan::F32Row(r, 1.0f); });
  ASSERT_EQ(rows.size(), 7u);
  for (uint64_t r = 0; r < 7; ++r) EXPECT_EQ(rows[r].size(), r);

  const auto grid = fan::fan_grid_bands(5, [](uint64_t r) -> base::Result<fan::F32Rows> {
    if (r == 3) return base::error("grid: row 3");
    return fan::F32Rows{fan::F32Row{static_cast<float>(r)}};
  });
  ASSERT_EQ(grid.size(), 5u);
  EXPECT_FALSE(grid[3].ok());
  EXPECT_EQ(grid[3].error(), "grid: row 3");
  EXPECT_EQ(grid[4].value()[0][0], 4.0f);

  const auto seg = fan::fan_segment_bands(3, [](uint64_t r) { return fan::F32Rows(r + 1); });
  EXPECT_EQ(seg[2].size(), 3u);
  const auto own = fan::fan_row_bands<std::string>(4, [](uint64_t r) { return std::to_string(r); });
  EXPECT_EQ(own, (std::vector<std::string>{"0", "1", "2", "3"}));

  std::vector<fan::F32Row> items(6, fan::F32Row{0.0f});
  fan::band_dispatch(items, [](uint64_t i, fan::F32Row& row) { row[0] = static_cast<float>(2 * i); });
  for (uint64_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i][0], static_cast<float>(2 * i));
}

TEST(WideHint, WideUntilSetAndRestoredByItsScopeAlsoOnAPanic) {
  std::thread([] {
    EXPECT_EQ(fan::wide_hint(), 1);
    try {
      fan::WideHintScope scope(0);
      EXPECT_EQ(fan::wide_hint(), 0);
      mc::kernels::panic("step failed");
    } catch (const mc::kernels::PanicError&) {
    }
    EXPECT_EQ(fan::wide_hint(), 1);
  }).join();
  // A band map asks the Fan for the width of the caller's hint.
  struct HintFan final : fan::Fan {
    void run(std::vector<fan::Job> jobs) override {
      for (auto& j : jobs) j();
    }
    uint64_t workers() override { return 8; }
    uint64_t width(uint8_t wide) override {
      asked = wide;
      return wide ? 8 : 1;
    }
    int asked = -1;
  } hf;
  {
    fan::WideHintScope scope(0);
    fan::band_map<int>(hf, 3, [](uint64_t) { return 0; });
  }
  EXPECT_EQ(hf.asked, 0);
}

// ---- fan_grain -----------------------------------------------------------------

TEST(FanGrain, FromTimingsStaysInItsBounds) {
  struct Row {
    uint64_t dispatch, pass, grain;
  };
  const Row rows[] = {
      {0, 0, 4096},                         // nothing measured
      {0, 1'000'000, 4096},                 // free dispatch
      {1'000'000, 131072, 1'000'000},       // 2 ns an element: g = D
      {1'000'000, 65536, 2'000'000},        // 1 ns an element: g = 2 D
      {UINT64_MAX, 0, 4194304},             // per element floored at 0.001 ns, g huge
      {10'000'000, 65536, 4194304},         // above the ceiling
      {1000, 65536, 4096},                  // below the floor
  };
  for (const Row& r : rows) EXPECT_EQ(fan::fan_grain_from(r.dispatch, r.pass), r.grain) << r.dispatch << " " << r.pass;
}

// A clock that steps by the next of a script of durations on every second
// reading, so that each timed body takes exactly its scripted time.
struct ScriptClock {
  std::deque<int64_t> steps;
  int64_t now = 1'000'000;
  bool start = true;
  int64_t operator()() {
    if (!start) {
      now += steps.empty() ? 0 : steps.front();
      if (!steps.empty()) steps.pop_front();
    }
    start = !start;
    return now;
  }
};

TEST(FanGrain, CalibrationTakesTheMedianOfFifteenWithAnInjectedClock) {
  CountingFan f;
  f.w = 3;
  auto script = std::make_shared<ScriptClock>();
  // Fifteen batch times whose eighth smallest is 500,000 (an outlier of a
  // second among them), then fifteen pass times whose eighth smallest is
  // 131,072 (2 ns an element).
  for (int i = 0; i < 15; ++i) script->steps.push_back(i == 3 ? 1'000'000'000 : (i < 8 ? 400'000 + i : 500'000 + i));
  for (int i = 0; i < 15; ++i) script->steps.push_back(i < 7 ? 100 : 131'072 + 1000 * (i - 7));
  const uint64_t g = fan::fan_grain_calibrate(f, 1, [script] { return (*script)(); });
  // Batch times sorted: seven at 400,000+ (one replaced by the outlier)...
  // the eighth smallest is 500,008 - i.e. the first of the 500,000 group.
  EXPECT_EQ(g, fan::fan_grain_from(500'008, 131'072));
  EXPECT_EQ(g, 500'008u);
  // 3 untimed and 15 timed batches of 4 x width jobs.
  EXPECT_EQ(f.runs, 18u);
  EXPECT_EQ(f.last_batch, 12u);
}

TEST(FanGrain, ABackwardClockCountsZeroAndAZeroWidthStillRunsOneJob) {
  CountingFan f;
  f.w = 0;
  int64_t t = 1'000'000'000;
  const uint64_t g = fan::fan_grain_calibrate(f, 1, [&t] { return t -= 1000; });
  EXPECT_EQ(g, fan::kGrainMin);
  EXPECT_EQ(f.last_batch, 1u);
}

TEST(FanWork, OverflowCountsAsTheLargestValue) {
  EXPECT_EQ(fan::fan_work(10, 0), 10u);
  EXPECT_EQ(fan::fan_work(10, 3), 30u);
  EXPECT_EQ(fan::fan_work(UINT64_MAX / 2, 3), UINT64_MAX);
}

}  // namespace
