// EnginePoolFan over the engine's own pool C entry, as the VM runs it once
// install_engine_pool/3 has stored it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "moe_compute/src/kernels/fan.hpp"
#include "orvane_engine/src/runtime/pool_entry.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"

namespace mc = moe_compute;
namespace fan = moe_compute::kernels::fan;

namespace {

const mc::kernels::EnginePool kPool{&engine_pool_run_c, &engine_pool_query_c};

std::vector<fan::Job> counting_jobs(std::atomic<uint64_t>& counter, uint64_t n) {
  std::vector<fan::Job> jobs;
  for (uint64_t i = 0; i < n; ++i) jobs.emplace_back([&counter] { counter.fetch_add(1); });
  return jobs;
}

TEST(EnginePoolFanOnTheEnginePool, NestedBatchesFromAWorkerMakeProgress) {
  const uint64_t width = engine_pool_query_c(0);
  ASSERT_GE(width, 1u);
  std::atomic<uint64_t> inner{0};
  std::atomic<uint64_t> on_worker{0};
  std::vector<fan::Job> outer;
  for (uint64_t i = 0; i < 4 * width + 3; ++i) {
    outer.emplace_back([&] {
      if (orvane_engine::runtime::on_pool_worker()) on_worker.fetch_add(1);
      // The caller claims tasks too; a job that takes a moment leaves the
      // workers time to join also on a machine busy with other work.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::vector<fan::Job> jobs;
      for (int k = 0; k < 6; ++k) {
        jobs.emplace_back([&] { mc::kernels::EnginePoolFan::run_on(kPool, counting_jobs(inner, 3)); });
      }
      mc::kernels::EnginePoolFan::run_on(kPool, std::move(jobs));
    });
  }
  mc::kernels::EnginePoolFan::run_on(kPool, std::move(outer));
  EXPECT_EQ(inner.load(), (4 * width + 3) * 6 * 3);
  // With more than one worker the outer jobs ran on the pool, not inline.
  if (width > 1) {
    EXPECT_GT(on_worker.load(), 0u);
  }
}

TEST(EnginePoolFanOnTheEnginePool, APanicComesBackAfterTheWholeBatchAndThePoolStaysUsable) {
  std::atomic<uint64_t> ran{0};
  std::vector<fan::Job> jobs;
  for (int i = 0; i < 64; ++i) {
    jobs.emplace_back([&ran, i] {
      ran.fetch_add(1);
      if (i % 9 == 2) throw mc::kernels::PanicError("job " + std::to_string(i));
    });
  }
  std::string text;
  try {
    mc::kernels::EnginePoolFan::run_on(kPool, std::move(jobs));
  } catch (const mc::kernels::PanicError& e) {
    text = e.what();
  }
  EXPECT_EQ(text.rfind("job ", 0), 0u) << text;
  EXPECT_EQ(ran.load(), 64u);

  // Concurrent callers from several threads each get their own batch back.
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&total] {
      for (int r = 0; r < 20; ++r) mc::kernels::EnginePoolFan::run_on(kPool, counting_jobs(total, 17));
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(total.load(), 4u * 20u * 17u);
}

TEST(EnginePoolFanOnTheEnginePool, BandMapGivesTheSameAnswerAtEveryWidth) {
  // The engine pool's width and a width of one give the same rows.
  struct Narrow final : fan::Fan {
    void run(std::vector<fan::Job> jobs) override { mc::kernels::EnginePoolFan::run_on(kPool, std::move(jobs)); }
    uint64_t workers() override { return 1; }
    uint64_t width(uint8_t) override { return w; }
    uint64_t w = 1;
  } f;
  auto row = [](uint64_t r) {
    float s = 0.0f;
    for (uint64_t k = 0; k < 100; ++k) s += static_cast<float>(r * k % 13) * 0.25f;
    return s;
  };
  const auto one = fan::band_map<float>(f, 1000, row);
  f.w = engine_pool_query_c(0);
  const auto full = fan::band_map<float>(f, 1000, row);
  EXPECT_EQ(one, full);
}

}  // namespace
