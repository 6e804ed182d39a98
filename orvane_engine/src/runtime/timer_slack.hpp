// A short sleep that lasts about as long as asked. The kernel may end a
// thread's timed sleep up to the thread's timer slack late (50 us by
// default), so a loop of 20 us sleeps that polls for a write's completion
// notices it up to 70 us after the fact. A FineTimerSlack narrows the
// calling thread's slack from its first arm() until it is destroyed, and
// then gives the thread the slack it had: the thread may belong to the
// caller (a VM scheduler thread), which must find it as it was.
//
// Thread-safety: acts on the calling thread only; created, armed and
// destroyed on one thread.
#pragma once

#include <cstdint>

namespace orvane_engine::runtime {

class FineTimerSlack {
 public:
  // The slack a sleep gets while armed.
  static constexpr uint64_t kSlackNs = 1000;

  FineTimerSlack() = default;
  FineTimerSlack(const FineTimerSlack&) = delete;
  FineTimerSlack& operator=(const FineTimerSlack&) = delete;
  ~FineTimerSlack();

  // Narrows the slack, once; later calls do nothing. A thread whose slack
  // is already at most kSlackNs, or whose slack cannot be read, is left
  // as it is.
  void arm();

 private:
  bool armed_ = false;
  uint64_t previous_ns_ = 0;
};

// The calling thread's timer slack in nanoseconds, 0 when it cannot be read.
uint64_t thread_timer_slack_ns();

}  // namespace orvane_engine::runtime
