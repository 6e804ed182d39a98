#include "orvane_engine/src/runtime/timer_slack.hpp"

#include <sys/prctl.h>

namespace orvane_engine::runtime {

uint64_t thread_timer_slack_ns() {
  const int slack = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  return slack > 0 ? static_cast<uint64_t>(slack) : 0;
}

void FineTimerSlack::arm() {
  if (armed_) return;
  armed_ = true;
  const uint64_t now = thread_timer_slack_ns();
  if (now <= kSlackNs) return;
  if (::prctl(PR_SET_TIMERSLACK, kSlackNs, 0, 0, 0) == 0) previous_ns_ = now;
}

FineTimerSlack::~FineTimerSlack() {
  // previous_ns_ is only set once the narrowing took; 0 would ask the
  // kernel for its default rather than for what the thread had.
  if (previous_ns_ != 0) (void)::prctl(PR_SET_TIMERSLACK, previous_ns_, 0, 0, 0);
}

}  // namespace orvane_engine::runtime
