// A Fan over plain threads for the kernel tests: `width` threads take the
// jobs of a batch in any order; a batch from inside a job gets threads of its
// own, so nested batches always make progress. The first exception of a job
// is rethrown on the caller after the whole batch has run.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "moe_compute/src/kernels/fan.hpp"

namespace moe_compute_test {

class ThreadFan final : public moe_compute::kernels::fan::Fan {
 public:
  explicit ThreadFan(uint64_t width) : width_(width) {}

  void run(std::vector<moe_compute::kernels::fan::Job> jobs) override {
    std::atomic<size_t> next{0};
    std::exception_ptr first;
    std::mutex mu;
    auto worker = [&] {
      for (size_t i; (i = next.fetch_add(1)) < jobs.size();) {
        // Take the jobs from the back half first so that they do not finish
        // in order.
        const size_t at = (i % 2 == 0) ? jobs.size() - 1 - i / 2 : i / 2;
        try {
          jobs[at]();
        } catch (...) {
          std::lock_guard<std::mutex> g(mu);
          if (!first) first = std::current_exception();
        }
      }
    };
    std::vector<std::thread> threads;
    for (uint64_t t = 1; t < width_ && t < jobs.size(); ++t) threads.emplace_back(worker);
    worker();
    for (auto& t : threads) t.join();
    if (first) std::rethrow_exception(first);
  }
  uint64_t workers() override { return width_; }
  uint64_t width(uint8_t) override { return width_; }

 private:
  uint64_t width_;
};

// One Fan of four threads, installed on first use, for the test files whose
// cases all share it.
inline ThreadFan& installed_fan() {
  static ThreadFan f(4);
  static bool installed = [] {
    moe_compute::kernels::fan::install(f);
    return true;
  }();
  (void)installed;
  return f;
}

// Pool widths every kernel is checked at: 1, 2 and the machine's full width.
inline std::vector<uint64_t> test_widths() {
  return {1, 2, std::max<uint64_t>(std::thread::hardware_concurrency(), 3)};
}

}  // namespace moe_compute_test
