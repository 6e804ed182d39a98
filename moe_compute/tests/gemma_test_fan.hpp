// The Fan the Gemma tests install: plain threads of the machine's width that
// remember the size of the last batch they ran.
#pragma once

#include <atomic>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include "moe_compute/src/kernels/fan.hpp"
#include "moe_compute/tests/thread_fan.hpp"

namespace gemma_test {

class RecordingFan final : public moe_compute::kernels::fan::Fan {
 public:
  explicit RecordingFan(uint64_t width) : inner_(width), width_(width) {}
  void run(std::vector<moe_compute::kernels::fan::Job> jobs) override {
    last_batch.store(jobs.size());
    inner_.run(std::move(jobs));
  }
  uint64_t workers() override { return width_; }
  uint64_t width(uint8_t) override { return width_; }
  std::atomic<uint64_t> last_batch{0};

 private:
  moe_compute_test::ThreadFan inner_;
  uint64_t width_;
};

inline uint64_t full_width() { return std::max<uint64_t>(std::thread::hardware_concurrency(), 3); }

// Installs the recording Fan for the process (once) and answers it.
inline RecordingFan& test_fan() {
  static RecordingFan fan(full_width());
  moe_compute::kernels::fan::install(fan);
  return fan;
}

template <class F>
std::string panic_text(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no panic>";
}

}  // namespace gemma_test
