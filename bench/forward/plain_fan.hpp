// A Fan over plain threads, the floor the engine pool's Fan is held to: as
// many unpinned threads as the pool has workers, started once, each claiming
// the next job of a batch from one shared index (a dynamic schedule) while
// the caller claims too; a run from inside a job runs inline. Between
// batches a thread polls for a millisecond, then sleeps on the batch word,
// so that it leaves the CPUs to the pool's side of a benchmark while that
// side runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "moe_compute/src/kernels/fan.hpp"

namespace bench {

class PlainFan final : public moe_compute::kernels::fan::Fan {
 public:
  explicit PlainFan(uint64_t threads) : threads_(threads) {
    for (uint64_t i = 0; i + 1 < threads_; ++i) std::thread([this] { loop(); }).detach();
  }
  PlainFan(const PlainFan&) = delete;
  PlainFan& operator=(const PlainFan&) = delete;

  void run(std::vector<moe_compute::kernels::fan::Job> jobs) override {
    // A run from inside a job (a fused band's own product) runs inline, as
    // the engine pool runs a nested batch.
    if (inside() || jobs.size() < 2) {
      for (auto& j : jobs) j();
      return;
    }
    inside() = true;
    next_.store(0, std::memory_order_relaxed);
    left_.store(jobs.size(), std::memory_order_relaxed);
    jobs_.store(&jobs, std::memory_order_seq_cst);
    generation_.fetch_add(1, std::memory_order_seq_cst);
    generation_.notify_all();
    claim(&jobs);
    while (left_.load(std::memory_order_acquire) != 0) __builtin_ia32_pause();
    // A thread that took the batch's address may still be between claims:
    // the jobs live until every such thread has left.
    jobs_.store(nullptr, std::memory_order_seq_cst);
    while (busy_.load(std::memory_order_seq_cst) != 0) __builtin_ia32_pause();
    inside() = false;
  }
  uint64_t workers() override { return threads_; }
  uint64_t width(uint8_t) override { return threads_; }

 private:
  void claim(std::vector<moe_compute::kernels::fan::Job>* batch) {
    std::vector<moe_compute::kernels::fan::Job>& jobs = *batch;
    for (uint64_t i = next_.fetch_add(1, std::memory_order_relaxed); i < jobs.size();
         i = next_.fetch_add(1, std::memory_order_relaxed)) {
      jobs[i]();
      left_.fetch_sub(1, std::memory_order_acq_rel);
    }
  }
  static bool& inside() {
    static thread_local bool in = false;
    return in;
  }
  void loop() {
    inside() = true;
    uint32_t seen = generation_.load(std::memory_order_acquire);
    for (;;) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
      uint32_t polls = 0;
      while (generation_.load(std::memory_order_acquire) == seen) {
        __builtin_ia32_pause();
        if (++polls % 256 == 0 && std::chrono::steady_clock::now() >= until) {
          generation_.wait(seen, std::memory_order_acquire);
        }
      }
      seen = generation_.load(std::memory_order_acquire);
      // Counted in before it takes the batch's address: a thread late to
      // a batch finds no address, or one the caller keeps alive until it
      // has left, and an index past the end.
      busy_.fetch_add(1, std::memory_order_seq_cst);
      if (auto* batch = jobs_.load(std::memory_order_seq_cst)) claim(batch);
      busy_.fetch_sub(1, std::memory_order_seq_cst);
    }
  }

  const uint64_t threads_;
  alignas(64) std::atomic<std::vector<moe_compute::kernels::fan::Job>*> jobs_{nullptr};
  alignas(64) std::atomic<uint64_t> next_{0};
  alignas(64) std::atomic<uint64_t> left_{0};
  alignas(64) std::atomic<uint32_t> generation_{0};
  alignas(64) std::atomic<uint32_t> busy_{0};
};

}  // namespace bench
