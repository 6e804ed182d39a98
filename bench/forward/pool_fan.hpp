// The Fan over the engine's worker pool, for benchmarks of the model
// kernels: each job one task of one run_scoped batch, as the model library
// runs on the pool.
#pragma once

#include <cstdint>
#include <vector>

#include "moe_compute/src/kernels/fan.hpp"
#include "orvane_engine/src/runtime/pool_sizing.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"

namespace bench {

struct PoolFan final : moe_compute::kernels::fan::Fan {
  void run(std::vector<moe_compute::kernels::fan::Job> jobs) override {
    namespace runtime = orvane_engine::runtime;
    runtime::Tasks tasks;
    tasks.reserve(jobs.size());
    for (auto& j : jobs) tasks.emplace_back([&j] { j(); });
    runtime::run_scoped(std::move(tasks));
  }
  uint64_t workers() override { return orvane_engine::runtime::pool_size_once().width; }
  uint64_t width(uint8_t) override { return workers(); }
};

}  // namespace bench
