/*
 * Builds, feeds, reaps and retires the io_uring ring that writes log pieces out of a fixed set of
 * slot buffers. A write takes a slot from pop_free, is prepared by queue_write, goes to the kernel
 * in submit and comes back through write_ring_reap, which tells the sink, frees the slot and
 * passes its timings to the device statistics. WRING_QD turns those statistics into a queue depth,
 * and ensure_write_ring builds or replaces the ring to match. The statistics are shared by the
 * engines attached to one device.
 */
#include "orvane_engine/src/store/write_ring.hpp"

#include <linux/io_uring.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>

#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/store/log_write_state.hpp"

namespace orvane_engine::store {

namespace {

using runtime::WringIdleExtra;
using runtime::WringLifeExtra;

constexpr uint64_t kLatencyAgeNs = 10'000'000'000;  // a stale minimum is raised after 10 s
constexpr uint64_t kWindowNs = 100'000'000;         // bandwidth windows of 100 ms
constexpr uint64_t kMinWriteSize = 4096;

const LogWriteSys kKernelLogWriteSys{io_conveyor::kernel_ring_sys(), &io::kernel_page_sys(), ::pwrite};

std::atomic<uint64_t> g_last_ring_build_ns{0};

}  // namespace

// Counts from the first call and adds 1, so no reading is 0: submit_ns and window_start_ns use 0
// for not set.
uint64_t process_clock_ns() {
  static const auto base = std::chrono::steady_clock::now();
  return static_cast<uint64_t>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - base).count()) +
         1;
}

// ---------------------------------------------------------------------------
// Device statistics

uint64_t WRING_QD(const DeviceWriteStats& stats) {
  const uint64_t bandwidth = stats.bandwidth.load(std::memory_order_relaxed);
  const uint64_t latency = stats.min_latency_ns.load(std::memory_order_relaxed);
  // Without both figures the product below means nothing, so the least depth is used.
  if (bandwidth == 0 || latency == UINT64_MAX) return kWringMinQd;
  // The depth is twice the bytes the device holds in flight, divided by write size and engines,
  // rounded up. At 2 GB/s and 100 us, 200000 bytes are in flight; with writes of 4096 bytes that
  // gives 98 for one engine and 49 for each of two, before the limits are applied.
  const unsigned __int128 in_flight_bytes =
      static_cast<unsigned __int128>(bandwidth) * latency / 1'000'000'000u;
  // The lower bound also covers an average of 0, which would make the divisor 0.
  const uint64_t size = std::clamp<uint64_t>(stats.avg_write_bytes.load(std::memory_order_relaxed), kMinWriteSize,
                                             kWringSlotBytes);
  const uint64_t engines = std::max<uint64_t>(stats.engines.load(std::memory_order_relaxed), 1);
  const unsigned __int128 per = static_cast<unsigned __int128>(engines) * size;
  const unsigned __int128 qd = (2 * in_flight_bytes + per - 1) / per;
  return qd > kWringMaxQd ? kWringMaxQd : std::max<uint64_t>(static_cast<uint64_t>(qd), kWringMinQd);
}

void device_stats_update(DeviceWriteStats& s, const ReapFigures& f, uint64_t now) {
  if (f.writes == 0) return;
  const uint64_t min = s.min_latency_ns.load(std::memory_order_relaxed);
  if (f.min_latency_ns <= min) {
    s.min_latency_ns.store(f.min_latency_ns, std::memory_order_relaxed);
    // A reap that only equals the minimum renews its time too, so a minimum still being reached
    // does not age.
    s.latency_updated_ns.store(now, std::memory_order_relaxed);
  } else if (now - std::min(now, s.latency_updated_ns.load(std::memory_order_relaxed)) > kLatencyAgeNs) {
    // The device got slower for good: let the minimum drift up.
    const uint64_t doubled = min > UINT64_MAX / 2 ? UINT64_MAX : 2 * min;
    // From a stale minimum of 100 us, a reap at 350 us raises it to 200 us and one at 150 us
    // raises it to 150 us. The time is renewed, so the next rise waits another 10 s.
    s.min_latency_ns.store(std::min(doubled, f.min_latency_ns), std::memory_order_relaxed);
    s.latency_updated_ns.store(now, std::memory_order_relaxed);
  }
  s.window_bytes.fetch_add(f.bytes, std::memory_order_relaxed);
  s.window_writes.fetch_add(f.writes, std::memory_order_relaxed);

  uint64_t start = s.window_start_ns.load(std::memory_order_relaxed);
  if (start == 0) {
    // The first reap only opens the window; its bytes are already in the sums and count when the
    // window closes.
    s.window_start_ns.compare_exchange_strong(start, now, std::memory_order_relaxed);
    return;
  }
  // Another thread may have opened the window with a later clock reading, and the subtraction
  // would then wrap.
  if (now < start || now - start < kWindowNs) return;
  // Of the threads that see the window expire, the one that moves its start closes it; the others
  // leave.
  if (!s.window_start_ns.compare_exchange_strong(start, now, std::memory_order_relaxed)) return;
  const uint64_t bytes = s.window_bytes.exchange(0, std::memory_order_relaxed);
  const uint64_t writes = s.window_writes.exchange(0, std::memory_order_relaxed);
  if (writes > 0) s.avg_write_bytes.store(bytes / writes, std::memory_order_relaxed);
  const uint64_t elapsed = now - start;
  const auto rate = static_cast<uint64_t>(static_cast<unsigned __int128>(bytes) * 1'000'000'000u / elapsed);
  const uint64_t bw = s.bandwidth.load(std::memory_order_relaxed);
  // A faster window is taken at once, a slower one lowers the figure by at most an eighth: 800
  // MB/s followed by a window at 100 MB/s leaves 700 MB/s.
  s.bandwidth.store(std::max(bw - bw / 8, rate), std::memory_order_relaxed);
}

// The registry never drops an entry, so a device's figures outlive its engines and serve the next
// one to attach.
std::shared_ptr<DeviceWriteStats> device_write_stats_attach(uint64_t st_dev) {
  static std::mutex mu;
  static std::map<uint64_t, std::shared_ptr<DeviceWriteStats>> registry;
  std::shared_ptr<DeviceWriteStats> stats;
  {
    const std::lock_guard<std::mutex> lock(mu);
    auto& slot = registry[st_dev];
    if (!slot) slot = std::make_shared<DeviceWriteStats>();
    stats = slot;
  }
  stats->engines.fetch_add(1, std::memory_order_relaxed);
  return stats;
}

io::IoResult<std::shared_ptr<DeviceWriteStats>> device_write_stats_of_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return io::IoError::os(errno);
  return device_write_stats_attach(static_cast<uint64_t>(st.st_dev));
}

void device_write_stats_detach(DeviceWriteStats& stats) noexcept {
  uint64_t n = stats.engines.load(std::memory_order_relaxed);
  // A failed exchange reloads n, so the body is empty. Stopping at 0 keeps an extra detach from
  // wrapping the count to a huge number of engines.
  while (n > 0 && !stats.engines.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
  }
}

// ---------------------------------------------------------------------------
// Platform calls

const LogWriteSys& kernel_log_write_sys() noexcept { return kKernelLogWriteSys; }

uint32_t io_error_code(const io::IoError& error) noexcept {
  return error.kind == io::IoError::Kind::kOs ? static_cast<uint32_t>(error.os_error) : kFailNotOs;
}

// ---------------------------------------------------------------------------
// The ring

io::IoResult<std::unique_ptr<WriteRing>> WriteRing::build(uint64_t qd, std::shared_ptr<DeviceWriteStats> stats,
                                                          const LogWriteSys& sys) {
  auto raw = io::uring_ring_new(static_cast<uint32_t>(qd), sys.ring);
  if (!raw.ok()) return raw.error();
  std::unique_ptr<WriteRing> r(new WriteRing());
  r->buffer = io::page_buf_alloc(qd * kWringSlotBytes, *sys.page);
  r->ring = std::move(raw).value();
  // Without registration the ring writes with plain WRITE requests.
  r->registered = r->ring.register_buffer(r->buffer.addr(), r->buffer.len()) == 0;
  r->qd = qd;
  r->free.reserve(qd);
  for (uint64_t i = 0; i < qd; ++i) r->free.push_back(i);
  r->submit_ns.assign(qd, 0);
  r->device_stats = std::move(stats);
  runtime::gauge_add(runtime::wring_life_extra[WringLifeExtra::kAlive], 1);
  return r;
}

WriteRing::~WriteRing() {
  // The kernel may still write from the slot buffer: wait those writes out.
  if (ring.in_flight() != 0) (void)ring.drain();
  runtime::gauge_sub(runtime::wring_life_extra[WringLifeExtra::kAlive], 1);
}

std::optional<uint64_t> WriteRing::pop_free() {
  // While growth is wanted, free slots are held back so that the writes in flight run out and
  // ensure_write_ring can find the ring idle.
  if (free.empty() || grow_wanted) return std::nullopt;
  const uint64_t slot = free.back();
  free.pop_back();
  return slot;
}

io::IoResult<bool> WriteRing::queue_write(int fd, uint64_t slot, const InFlightPiece& piece, uint64_t now) {
  io_uring_sqe* sqe = ring.get_sqe();
  if (sqe == nullptr) {
    // Hand the kernel what the queue holds and look again.
    const int n = ring.submit(0);
    // These three codes are not failures of the ring; the queue is simply asked once more for an
    // entry.
    if (n < 0 && n != -EINTR && n != -EAGAIN && n != -EBUSY) return io::IoError::os(-n);
    sqe = ring.get_sqe();
    // Nothing has been recorded for the slot yet, so it still belongs to the caller, who can try
    // again.
    if (sqe == nullptr) return false;
  }
  sqe->opcode = registered ? IORING_OP_WRITE_FIXED : IORING_OP_WRITE;
  sqe->flags = 0;
  sqe->ioprio = 0;
  sqe->fd = fd;
  sqe->off = piece.piece_start;
  sqe->addr = reinterpret_cast<uint64_t>(slot_buf(slot));
  sqe->len = static_cast<uint32_t>(piece.piece_length);
  sqe->user_data = slot;
  sqe->buf_index = 0;
  // Recorded under the slot number that user_data carries, before the entry is submitted, so that
  // the reap can find the piece.
  in_flight[slot] = piece;
  submit_ns[slot] = now;
  return true;
}

io::IoStatus WriteRing::submit(unsigned min_complete) {
  for (;;) {
    const int n = ring.submit(min_complete);
    if (n >= 0) return {};
    if (n == -EINTR) continue;
    return io::IoError::os(-n);
  }
}

void write_ring_reap(WriteRing& r, const ReapSink& sink) {
  // One clock reading serves the whole batch, so a latency includes the time a completion waited
  // to be reaped.
  const uint64_t now = process_clock_ns();
  ReapFigures figures;
  while (io_uring_cqe* cqe = r.ring.peek_cqe()) {
    const uint64_t slot = cqe->user_data;
    const int32_t res = cqe->res;
    r.ring.cqe_seen();
    const auto it = r.in_flight.find(slot);
    if (it == r.in_flight.end()) continue;  // never ours: nothing to free
    const InFlightPiece piece = it->second;
    r.in_flight.erase(it);
    if (res < 0) {
      // A failed or short write reports its whole extent, whereas a full one reports just its own
      // piece.
      sink.failed(piece.extent_start, piece.extent_end, static_cast<uint32_t>(-res));
    } else if (static_cast<uint64_t>(res) == piece.piece_length) {
      sink.done(piece.piece_start, piece.piece_end);
      // Only full writes with a submit time feed the statistics; an early error would otherwise
      // pass for a fast device.
      if (r.submit_ns[slot] != 0) {
        figures.min_latency_ns = std::min(figures.min_latency_ns, now - std::min(now, r.submit_ns[slot]));
        figures.bytes += piece.piece_length;
        figures.writes += 1;
      }
    } else {
      sink.failed(piece.extent_start, piece.extent_end, kFailShortWrite);
    }
    r.submit_ns[slot] = 0;
    // The slot goes back after a failure too; otherwise the ring would lose depth with every
    // error.
    r.push_free(slot);
  }
  r.ring.cq_publish();
  if (r.device_stats) device_stats_update(*r.device_stats, figures, now);
}

// Answers whether there is a ring to write with: false only when none existed and the build
// failed. A deeper ring replaces the present one only when that one is idle.
bool ensure_write_ring(LogWriter& w, bool big) {
  LogWriteState& st = w.state;
  const uint64_t now = process_clock_ns();
  st.last_activity_ns.store(now, std::memory_order_relaxed);
  const bool pressure = big || st.active_appenders.load(std::memory_order_relaxed) >= 5;
  const uint64_t target = WRING_QD(*st.device_stats);
  WriteRing* present = st.write_ring.get();

  uint64_t build_qd = 0;
  if (present == nullptr) {
    build_qd = pressure ? target : kWringMinQd;
  } else if (pressure && present->qd < target) {
    // Set even when the ring is busy: pop_free then stops handing out slots, and a later call
    // makes the swap.
    present->grow_wanted = true;
    if (present->idle()) build_qd = target;
  } else if (present->qd < target && (pressure || present->grow_wanted) && present->idle()) {
    // The pressure has passed, but pop_free still holds slots back for the wanted growth, so the
    // swap is completed here.
    build_qd = target;
  }
  if (build_qd == 0) {
    // The device no longer asks for more than the ring has: stop draining
    // towards a rebuild that will not come.
    if (present->grow_wanted && present->qd >= target) present->grow_wanted = false;
    runtime::counter_bump(runtime::wring_life_extra[WringLifeExtra::kKept], 1);
    return true;
  }

  auto built = WriteRing::build(build_qd, st.device_stats, *st.sys);
  if (!built.ok()) {
    runtime::counter_bump(runtime::wring_life_extra[WringLifeExtra::kBuildFailures], 1);
    // Lets the old ring hand out slots again; a later call under pressure can ask for growth anew.
    if (present != nullptr) present->grow_wanted = false;
    return present != nullptr;
  }
  st.write_ring = std::move(built).value();  // the idle old ring, if any, goes here
  const uint64_t done = process_clock_ns();
  st.last_ring_build_ns.store(done, std::memory_order_relaxed);
  g_last_ring_build_ns.store(done, std::memory_order_relaxed);
  runtime::counter_bump(runtime::wring_life_extra[WringLifeExtra::kBuilds], 1);
  runtime::counter_add(runtime::wring_life_extra[WringLifeExtra::kBuildNs], done - now);
  runtime::counter_set(runtime::wring_idle_extra[WringIdleExtra::kLastBuildNs], done);
  return true;
}

uint64_t last_write_ring_build_ns() { return g_last_ring_build_ns.load(std::memory_order_relaxed); }

void write_ring_release_idle(LogWriter& w) {
  LogWriteState& st = w.state;
  // Only tries the lock, so an idle release never waits behind a writer.
  const base::MutexGuard lock(st.log_write_lock, std::try_to_lock);
  if (!lock.owns_lock()) {
    runtime::counter_bump(runtime::wring_life_extra[WringLifeExtra::kReleaseRefused], 1);
    return;
  }
  WriteRing* r = st.write_ring.get();
  if (r == nullptr) return;
  // A slot can be taken from the free list but not yet queued, which in_flight does not show;
  // hence the count of free slots is checked as well.
  if (!r->in_flight.empty() || r->free.size() < r->qd || st.active_appenders.load(std::memory_order_acquire) != 0) {
    runtime::counter_bump(runtime::wring_life_extra[WringLifeExtra::kReleaseRefused], 1);
    return;
  }
  st.write_ring.reset();
  runtime::counter_bump(runtime::wring_life_extra[WringLifeExtra::kIdleReleases], 1);
}

}  // namespace orvane_engine::store
