/*
 * Asks the detached log writer to stop, then polls the shared record for a bounded time until the
 * writer reports its exit.
 */
#include "orvane_engine/src/store/runway.hpp"

#include <cstdio>

#include "orvane_engine/src/runtime/monotonic_sleep.hpp"

namespace orvane_engine {

bool runway_stop_wait(LogRunway& runway, std::chrono::nanoseconds limit) {
  runway.stop.store(true, std::memory_order_release);
  const auto start = std::chrono::steady_clock::now();
  while (!runway.exited.load(std::memory_order_acquire)) {
    // Tested only after the flag read false, so an exited writer answers true even with a zero
    // limit.
    if (std::chrono::steady_clock::now() - start > limit) {
      std::fputs("[runway] the writer did not exit within 60 s of stop; continuing (a stuck O_DIRECT write)\n",
                 stderr);
      return false;
    }
    sleep_monotonic(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace orvane_engine
