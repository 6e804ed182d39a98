// The write ring of one shard log: an io_uring with one registered buffer cut
// into 1 MiB slots, through which lock-free appends write their extents as
// O_DIRECT writes that complete in any order.
//
// The queue depth, WRING_QD, follows the bandwidth-delay product of the log's
// block device, measured by every reap and shared by all engines whose logs
// lie on that device (DeviceWriteStats, one record per st_dev in a
// process-wide registry). A ring is built on demand by ensure_write_ring,
// rebuilt at a larger depth only while it is idle, and torn down by
// write_ring_release_idle when the engine has gone quiet.
//
// A slot is always in exactly one place: on the free stack, popped by one
// writer that is copying into it, or in flight (in `in_flight`, queued or
// submitted). A ring is never replaced or released while a slot is popped or
// in flight, so a writer's slot never vanishes under it.
//
// Thread-safety: a WriteRing and the engine's write-ring slot are used only
// under the engine's log_write_lock. DeviceWriteStats is shared across
// engines and threads: all its fields are atomics; the bandwidth window is
// closed by whichever reaper wins the swap of window_start_ns, the latency
// fields are last-writer-wins.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "io_conveyor/src/ring.hpp"
#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/io/file_io.hpp"

namespace orvane_engine::store {

inline constexpr uint64_t kWringSlotBytes = uint64_t{1} << 20;
inline constexpr uint64_t kWringMinQd = 4;
inline constexpr uint64_t kWringMaxQd = 64;
// An append that writes more than this at once asks for the full depth.
inline constexpr uint64_t kWringBigWrite = uint64_t{4} << 20;

// Nanoseconds of the process clock: monotonic, based at its first use (which
// reads 1, so that 0 stays free to mean "never").
uint64_t process_clock_ns();

// ---------------------------------------------------------------------------
// Device statistics

struct DeviceWriteStats {
  std::atomic<uint64_t> engines{0};
  std::atomic<uint64_t> min_latency_ns{UINT64_MAX};
  std::atomic<uint64_t> latency_updated_ns{0};
  std::atomic<uint64_t> window_start_ns{0};
  std::atomic<uint64_t> window_bytes{0};
  std::atomic<uint64_t> window_writes{0};
  std::atomic<uint64_t> avg_write_bytes{0};
  std::atomic<uint64_t> bandwidth{0};  // bytes per second, a decaying peak
};

// The queue depth the device's figures ask for: 4 until both a bandwidth and
// a latency are known, else ceil(2 x bandwidth x min latency / (engines x
// write size)) clamped to [4, 64], the write size being the last window's
// average clamped to [4096, 1 MiB].
uint64_t WRING_QD(const DeviceWriteStats& stats);

// What one reap saw of its timed writes (writes that had a submit time).
struct ReapFigures {
  uint64_t min_latency_ns = UINT64_MAX;
  uint64_t bytes = 0;
  uint64_t writes = 0;
};

// Folds one reap's figures into the device record at `now`; a reap without
// timed writes changes nothing.
void device_stats_update(DeviceWriteStats& stats, const ReapFigures& figures, uint64_t now);

// The record of block device `st_dev`, made on first use and kept for the
// life of the process (a reopened shard finds its device already measured);
// attaching raises `engines`, detaching lowers it.
std::shared_ptr<DeviceWriteStats> device_write_stats_attach(uint64_t st_dev);
void device_write_stats_detach(DeviceWriteStats& stats) noexcept;
// The record of the device that holds the file open as `fd` (its st_dev),
// attached.
io::IoResult<std::shared_ptr<DeviceWriteStats>> device_write_stats_of_fd(int fd);

// ---------------------------------------------------------------------------
// Platform calls of the log writer

// The ring and buffer calls of a write ring and the positional write of the
// synchronous paths and the seals, with the C library's conventions.
struct LogWriteSys {
  io_conveyor::RingSys ring;
  const io::PageSys* page;
  ssize_t (*pwrite)(int fd, const void* buf, size_t count, off_t offset);
};
const LogWriteSys& kernel_log_write_sys() noexcept;

using io::PwriteFn;

// Writes the whole buffer at `offset`: interrupted calls are retried, partial
// writes continued; a write of 0 bytes is the error "failed to write whole
// buffer".
inline io::IoStatus pwrite_all(PwriteFn pwrite, int fd, const uint8_t* buf, uint64_t len, uint64_t offset) {
  return io::pwrite_all(fd, buf, len, offset, pwrite);
}
inline io::IoStatus write_all_at(const LogWriteSys& sys, int fd, const uint8_t* buf, uint64_t len, uint64_t offset) {
  return pwrite_all(sys.pwrite, fd, buf, len, offset);
}

// The code an extent fails with: the operating-system error number, else 5.
uint32_t io_error_code(const io::IoError& error) noexcept;

// ---------------------------------------------------------------------------
// The ring

struct InFlightPiece {
  uint64_t piece_start = 0;  // log offset of the write
  uint64_t piece_end = 0;
  uint64_t piece_length = 0;
  uint64_t extent_start = 0;  // the reservation the piece belongs to
  uint64_t extent_end = 0;
};
using InFlightTable = std::unordered_map<uint64_t, InFlightPiece>;

class WriteRing {
 public:
  // A ring of `qd` entries over a slot buffer of qd MiB, registered as fixed
  // buffer 0 when the kernel allows it. Raises the gauge of rings alive.
  static io::IoResult<std::unique_ptr<WriteRing>> build(uint64_t qd, std::shared_ptr<DeviceWriteStats> stats,
                                                        const LogWriteSys& sys);
  // Waits out anything still in flight (a torn-down engine flushed first, so
  // normally nothing), closes and unmaps the ring, frees the buffer, lowers
  // the gauge of rings alive.
  ~WriteRing();
  WriteRing(const WriteRing&) = delete;
  WriteRing& operator=(const WriteRing&) = delete;

  uint64_t writes_in_flight() const { return in_flight.size(); }
  // Nothing in flight and every slot free.
  bool idle() const { return in_flight.empty() && free.size() == qd; }
  uint8_t* slot_buf(uint64_t slot) const { return buffer.addr() + slot * kWringSlotBytes; }

  // Pops a free slot; none when the stack is empty or a larger depth is
  // wanted (the ring must drain so that it can be rebuilt).
  std::optional<uint64_t> pop_free();
  void push_free(uint64_t slot) { free.push_back(slot); }

  // Records `piece` as in flight on `slot` with its submit time and prepares
  // its write (WRITE_FIXED into the slot when the buffer is registered, else
  // WRITE). When the submission queue is full it submits what it holds and
  // tries once more; answers false, with the piece taken back out of the
  // table, when there is still no room. A refused submission is answered as
  // the error (the piece stays recorded: its sqe may still reach the kernel).
  io::IoResult<bool> queue_write(int fd, uint64_t slot, const InFlightPiece& piece, uint64_t now);

  // Hands the queued writes to the kernel and, with min_complete > 0, waits
  // for that many completions (EINTR is retried).
  io::IoStatus submit(unsigned min_complete);

  // The slot buffer, declared before the ring: the ring is closed first.
  io::PageBuf buffer;
  io::RawRing ring;
  bool registered = false;
  uint64_t qd = 0;
  std::vector<uint64_t> free;
  InFlightTable in_flight;
  std::vector<uint64_t> submit_ns;
  bool grow_wanted = false;
  std::shared_ptr<DeviceWriteStats> device_stats;

 private:
  WriteRing() = default;
};

// Where the reaper sends what completed: done(piece_start, piece_end) and
// failed(extent_start, extent_end, code), the code being the negated result
// or 0 for a short write.
struct ReapSink {
  std::function<void(uint64_t, uint64_t)> done;
  std::function<void(uint64_t, uint64_t, uint32_t)> failed;
};

// write_ring_reap: drains the completion queue, frees each completion's slot
// and feeds the device statistics. Never fails: errors are data.
void write_ring_reap(WriteRing& ring, const ReapSink& sink);

struct LogWriter;

// ensure_write_ring: makes sure the engine has a ring that fits the current
// pressure (big: the caller writes more than 4 MiB at once; or five or more
// appenders are active) and answers whether one is present afterwards.
// REQUIRES: the engine's log_write_lock held.
bool ensure_write_ring(LogWriter& w, bool big);

// write_ring_release_idle: drops the ring when nothing is in flight, no slot
// is popped and no appender is active. Never blocks: a busy or poisoned lock
// counts a refused release.
void write_ring_release_idle(LogWriter& w);

// Process clock of the last write ring build of any engine (0: none yet).
uint64_t last_write_ring_build_ns();

}  // namespace orvane_engine::store
