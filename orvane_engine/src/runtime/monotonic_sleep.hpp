// The engine's waits between polls: a sleep on the monotonic clock that an
// interrupting signal does not cut short.
//
// Thread-safety: a plain function of its argument.
#pragma once

#include <time.h>

#include <cerrno>
#include <chrono>

namespace orvane_engine::runtime {

// Sleeps `d` on CLOCK_MONOTONIC, resuming with the time left after an
// interruption.
inline void sleep_monotonic(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return;
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(d.count() / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(d.count() % 1'000'000'000);
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
  }
}

}  // namespace orvane_engine::runtime
