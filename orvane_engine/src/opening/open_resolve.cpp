/*
 * Holds one process-wide resolver pointer: installing swaps it atomically and answers the previous
 * one, so a caller can restore it, and running without one succeeds.
 */
#include "orvane_engine/src/opening/open_resolve.hpp"

#include <atomic>

namespace orvane_engine::opening {

namespace {

std::atomic<LogOpenResolve> g_resolve{nullptr};

}  // namespace

LogOpenResolve set_log_open_resolve(LogOpenResolve resolve) noexcept {
  return g_resolve.exchange(resolve, std::memory_order_acq_rel);
}

io::IoStatus log_open_resolve(store::ShardEngine& engine) {
  if (LogOpenResolve resolve = g_resolve.load(std::memory_order_acquire)) return resolve(engine);
  return {};
}

}  // namespace orvane_engine::opening
