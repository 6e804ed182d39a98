/*
 * Ties a log's write state to its counters and device statistics, and undoes this in order at the
 * end.
 */
#include "orvane_engine/src/store/log_write_state.hpp"

#include <utility>

namespace orvane_engine::store {

// `s` is kept by pointer, so it must outlive this state; null `stats` gets a fresh object, so the
// destructor can dereference it.
LogWriteState::LogWriteState(std::shared_ptr<DeviceWriteStats> stats, const LogWriteSys& s,
                             std::atomic<uint64_t>* cursor, std::atomic<uint64_t>* appenders)
    : append_cursor(cursor != nullptr ? *cursor : own_append_cursor),
      active_appenders(appenders != nullptr ? *appenders : own_active_appenders),
      device_stats(stats ? std::move(stats) : std::make_shared<DeviceWriteStats>()), sys(&s) {}

// Members die only after this body, so without the reset the ring would outlive the detach.
LogWriteState::~LogWriteState() {
  write_ring.reset();
  device_write_stats_detach(*device_stats);
}

}  // namespace orvane_engine::store
