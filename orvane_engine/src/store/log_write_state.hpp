// The write state of a shard log: its append cursor and count of active
// appends (shared with the engine), the append mutex, the write ring, the
// completed ranges waiting below the durable end and the failed extents. The
// store's state holds one; the write room's appends, durable end and seals
// (write/durable.hpp) work on it through a LogWriter.
//
// Lock order: log_write_lock before failed_extents_lock and before
// durable_lock; those two are leaves and never nest.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "base/src/poison_lock.hpp"
#include "orvane_engine/src/store/write_ring.hpp"

namespace orvane_engine::store {

// Why an extent failed.
inline constexpr uint32_t kFailShortWrite = 0;
inline constexpr uint32_t kFailNotOs = 5;
inline constexpr uint32_t kFailNeverCommitted = 125;   // a crossing's extent that was never committed
inline constexpr uint32_t kFailBlocked = UINT32_MAX;   // refused behind an earlier failed seal

struct FailedExtent {
  uint32_t seal_state = 0;  // 0: not sealed yet (or not tried); 1: writing the pads failed
  uint32_t seal_errno = 0;  // the error of the failed seal
  uint64_t end = 0;
  uint32_t code = 0;
  bool sealed = false;    // pads cover the whole extent on disk
  bool reported = false;  // the owning append has been (or is being) given the refusal
};

// The engine's append, ring and durability state. The engine holds one and
// reaches it through a LogWriter.
struct LogWriteState {
  // `cursor` and `appenders`, when given, are the engine's own append cursor
  // and count of active appends, which the write state then shares.
  explicit LogWriteState(std::shared_ptr<DeviceWriteStats> stats, const LogWriteSys& sys = kernel_log_write_sys(),
                         std::atomic<uint64_t>* cursor = nullptr, std::atomic<uint64_t>* appenders = nullptr);
  // Detaches from the device statistics.
  ~LogWriteState();
  LogWriteState(const LogWriteState&) = delete;
  LogWriteState& operator=(const LogWriteState&) = delete;

  std::atomic<uint64_t> own_append_cursor{0};
  std::atomic<uint64_t> own_active_appenders{0};
  std::atomic<uint64_t>& append_cursor;
  std::atomic<uint64_t>& active_appenders;
  std::atomic<uint64_t> last_activity_ns{UINT64_MAX};  // never active
  std::atomic<uint64_t> last_ring_build_ns{0};
  std::atomic<uint64_t> peak_writes_in_flight{0};
  // How long the durability waits of this log have been lasting (a running
  // mean, ns; 0 before the first): the window in which a wait yields.
  std::atomic<uint64_t> wait_estimate_ns{0};

  // Serialises appends when the engine is not in lock-free mode.
  base::PoisonMutex append_mutex{"append_mutex"};
  // Under append_mutex: the end of bytes past the cursor that a failed
  // serialised write may have left on disk and that are not zeroed yet
  // (the cursor when there are none).
  uint64_t serial_dirty_end = 0;

  base::PoisonMutex log_write_lock{"log_write_lock"};
  std::unique_ptr<WriteRing> write_ring;  // under log_write_lock
  std::shared_ptr<DeviceWriteStats> device_stats;

  base::PoisonMutex durable_lock{"durable_lock"};
  std::map<uint64_t, uint64_t> completed_ranges;  // under durable_lock

  base::PoisonMutex failed_extents_lock{"failed_extents_lock"};
  std::map<uint64_t, FailedExtent> failed_extents;  // under failed_extents_lock
  std::atomic<bool> failed_extents_present{false};

  const LogWriteSys* sys;
};

// What the log store's write functions take of an engine: its O_DIRECT log
// descriptor, its durable end and its write state.
struct LogWriter {
  int log_fd;
  std::atomic<uint64_t>& durable_end;
  LogWriteState& state;
};

}  // namespace orvane_engine::store
