/*
 * Raises the runway's stop flag, then polls its exited flag about once a millisecond, answering
 * false once the limit has passed.
 */
#include "orvane_engine/src/runway.hpp"

#include <time.h>

#include <cerrno>
#include <cstdio>

namespace orvane_engine {

bool runway_stop_wait(LogRunway& runway, std::chrono::nanoseconds limit) {
  runway.stop.store(true, std::memory_order_release);
  const auto start = std::chrono::steady_clock::now();
  while (!runway.exited.load(std::memory_order_acquire)) {
    if (std::chrono::steady_clock::now() - start > limit) {
      std::fputs("[runway] the writer did not exit within 60 s of stop; continuing (a stuck O_DIRECT write)\n",
                 stderr);
      return false;
    }
    struct timespec ts {0, 1'000'000};
    // An interrupted sleep leaves the unslept time in ts, so the retry sleeps only the rest.
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
  }
  return true;
}

}  // namespace orvane_engine
