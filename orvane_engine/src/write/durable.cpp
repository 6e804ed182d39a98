#include "orvane_engine/src/write/durable.hpp"

#include <immintrin.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <vector>

#include "base/src/os_error.hpp"
#include "base/src/panic.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/runtime/timer_slack.hpp"

namespace orvane_engine::write {

namespace {

using runtime::WriteExtra;

constexpr uint64_t kSealBuffer = uint64_t{1} << 20;
constexpr unsigned kTryLockLimit = 256;
// The most appenders at once whose waits yield around their expected end.
constexpr uint64_t kWindowAppenders = 4;

// Waits that gave up trying log_write_lock and queued on it.
std::atomic<uint64_t> g_wait_lock_queued{0};

std::string code_text(uint32_t code) {
  return code == store::kFailShortWrite ? std::string("a short write") : base::os_error_text(static_cast<int>(code));
}

std::string range_text(uint64_t start, uint64_t end) {
  return "[" + std::to_string(start) + ", " + std::to_string(end) + ")";
}

std::string seal_failed_below_text(uint64_t start, uint64_t end, uint32_t seal_errno) {
  return "append_write_blocked: an earlier append's write failed at " + range_text(start, end) +
         " and its seal could not be written (" + base::os_error_text(static_cast<int>(seal_errno)) +
         "): this append is NOT acked and its extent is sealed with that one";
}

// The caller's own extent whose pads could not be written: the pads the
// usual text promises are not on disk, so it must not claim them.
std::string own_seal_failed_text(uint64_t start, uint64_t end, uint32_t code, uint32_t seal_errno) {
  return "append_write_failed: the device failed this append's write at " + range_text(start, end) + " (" +
         code_text(code) + ") and the pad containers over its extent could not be written (" +
         base::os_error_text(static_cast<int>(seal_errno)) +
         "): nothing of it is acked; appends above it are refused until a seal succeeds";
}

// Writes `pattern` (pads, or zeros) over [start, end) in writes of at most
// 1 MiB from one page-aligned buffer.
io::IoStatus fill_log_range(store::LogWriter& w, uint64_t start, uint64_t end, bool pads) {
  if (end <= start) return {};
  const uint64_t len = std::min(end - start, kSealBuffer);
  io::PageBuf buf = io::page_buf_alloc(len, *w.state.sys->page);
  if (pads) store::fill_pads(buf.addr(), len);
  for (uint64_t at = start; at < end;) {
    const uint64_t n = std::min(len, end - at);
    io::IoStatus s = store::write_all_at(*w.state.sys, w.log_fd, buf.addr(), n, at);
    if (!s.ok()) return s;
    at += n;
  }
  return {};
}

// REQUIRES: durable_lock held.
void advance_locked(store::LogWriter& w) {
  auto& ranges = w.state.completed_ranges;
  uint64_t d = w.durable_end.load(std::memory_order_acquire);
  for (auto it = ranges.find(d); it != ranges.end(); it = ranges.find(d)) {
    d = it->second;
    ranges.erase(it);
  }
  w.durable_end.store(d, std::memory_order_release);
}

void backoff(uint64_t i, runtime::FineTimerSlack& slack, uint64_t elapsed_ns, uint64_t estimate_ns) {
  if (i < 64) {
    _mm_pause();
  } else if (i < 256 || durable_wait_yields_at(elapsed_ns, estimate_ns)) {
    sched_yield();
  } else {
    // The write completes while this thread sleeps: a sleep stretched by
    // the default slack would hold the acknowledgement back for longer
    // than the sleep itself.
    slack.arm();
    timespec ts{0, 20'000};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
  }
}

// Reaps the ring (when there is one) and seals what can be sealed below
// `bound`. REQUIRES: log_write_lock held.
void reap_and_seal(store::LogWriter& w, uint64_t bound) {
  store::WriteRing* r = w.state.write_ring.get();
  if (r == nullptr) {
    seal_failed_extents(w, nullptr, bound);
    return;
  }
  store::write_ring_reap(*r, engine_reap_sink(w));
  seal_failed_extents(w, &r->in_flight, bound);
}

// An extent whose failure the append learns itself: recorded, then answered
// through the durability wait, which seals it first (nothing of it is in
// flight any more, so that happens at once).
std::string refuse_after_seal(store::LogWriter& w, uint64_t start, uint64_t end, uint32_t code) {
  extent_seal_pad(w, start, end, code, false);
  const ExtentRange range{start, end};
  std::optional<std::string> refusal = append_wait_durable(w, std::span(&range, 1), end);
  return refusal ? *refusal : append_write_failure_text(start, end, code);
}

// A submission the kernel refused: the refusal is answered at once, and the
// pads follow as soon as none of the extent's queued pieces is left.
std::string refuse_at_once(store::LogWriter& w, uint64_t start, uint64_t end, uint32_t code) {
  extent_seal_pad(w, start, end, code, true);
  {
    const base::MutexGuard lock(w.state.log_write_lock);
    reap_and_seal(w, end);
  }
  return append_write_failure_text(start, end, code);
}

// The batch laid out in one page-aligned buffer (containers, pads, stamped
// RUN headers) or the caller's pages, written with one positional write.
io::IoStatus write_batch_at(store::LogWriter& w, const store::AppendBatch& batch, uint64_t start) {
  if (batch.form == store::AppendBatch::Form::kRawPages) {
    return store::write_all_at(*w.state.sys, w.log_fd, batch.data, batch.length, start);
  }
  io::PageBuf buf = io::page_buf_alloc(batch.rounded_length, *w.state.sys->page);
  store::fill_append_buffer(buf.addr(), batch.rounded_length, batch.data, batch.length, batch.count, true);
  if (batch.stamp_runs != 0) store::stamp_run_headers(buf.addr(), batch.length, start);
  return store::write_all_at(*w.state.sys, w.log_fd, buf.addr(), batch.rounded_length, start);
}

// The whole extent written with one positional write (no ring).
base::Result<uint64_t> sync_extent_write(store::LogWriter& w, const store::AppendBatch& batch, uint64_t start) {
  const uint64_t t0 = store::process_clock_ns();
  const uint64_t end = start + batch.rounded_length;
  const io::IoStatus s = write_batch_at(w, batch, start);
  runtime::counter_add(runtime::write_extra[WriteExtra::kSyncWriteNs], store::process_clock_ns() - t0);
  if (!s.ok()) return base::error(refuse_after_seal(w, start, end, store::io_error_code(s.error())));
  durable_commit(w, start, end);
  return start;
}

}  // namespace

// ---- durable end ---------------------------------------------------------------

void durable_commit(store::LogWriter& w, uint64_t start, uint64_t end) {
  const base::MutexGuard lock(w.state.durable_lock);
  w.state.completed_ranges[start] = end;
  advance_locked(w);
}

std::string append_write_failure_text(uint64_t start, uint64_t end, uint32_t code) {
  if (code == store::kFailBlocked) {
    return "append_write_blocked: the append at " + range_text(start, end) +
           " was refused behind an earlier failed write whose seal could not be written: nothing of it is acked "
           "and its extent is sealed with pad containers";
  }
  return "append_write_failed: the device failed this append's write at " + range_text(start, end) + " (" +
         code_text(code) + "): nothing of it is acked and its extent is sealed with pad containers";
}

void extent_seal_pad(store::LogWriter& w, uint64_t start, uint64_t end, uint32_t code, bool reported) {
  store::LogWriteState& st = w.state;
  const base::MutexGuard lock(st.failed_extents_lock);
  const auto it = st.failed_extents.find(start);
  if (it != st.failed_extents.end()) {
    if (reported) it->second.reported = true;
    return;
  }
  store::FailedExtent fe;
  fe.end = end;
  fe.code = code;
  fe.reported = reported;
  st.failed_extents.emplace(start, fe);
  st.failed_extents_present.store(true, std::memory_order_release);
  std::fprintf(stderr, "[wring] %s (the extent is sealed with pad containers once none of its chunks is in flight)\n",
               append_write_failure_text(start, end, code).c_str());
}

void seal_failed_extents(store::LogWriter& w, const store::InFlightTable* in_flight, uint64_t bound) {
  store::LogWriteState& st = w.state;
  if (!st.failed_extents_present.load(std::memory_order_acquire)) return;
  std::vector<std::pair<uint64_t, uint64_t>> sealed;
  {
    const base::MutexGuard lock(st.failed_extents_lock);
    std::vector<uint64_t> removable;
    for (auto& [start, fe] : st.failed_extents) {
      if (fe.sealed || !(start < bound || fe.seal_state == 0)) continue;
      if (in_flight != nullptr) {
        const uint64_t s = start;
        const bool writing = std::any_of(in_flight->begin(), in_flight->end(),
                                         [s](const auto& slot) { return slot.second.extent_start == s; });
        if (writing) continue;
      }
      fe.seal_state = 0;
      const io::IoStatus written = fill_log_range(w, start, fe.end, true);
      if (!written.ok()) {
        fe.seal_state = 1;
        fe.seal_errno = store::io_error_code(written.error());
        continue;
      }
      fe.sealed = true;
      sealed.emplace_back(start, fe.end);
      if (fe.reported) removable.push_back(start);
    }
    for (uint64_t s : removable) st.failed_extents.erase(s);
    st.failed_extents_present.store(!st.failed_extents.empty(), std::memory_order_release);
  }
  for (const auto& [start, end] : sealed) {
    const base::MutexGuard lock(st.durable_lock);
    auto& ranges = st.completed_ranges;
    ranges.erase(ranges.lower_bound(start), ranges.lower_bound(end));
    const uint64_t from = std::max(start, w.durable_end.load(std::memory_order_acquire));
    if (from < end) ranges[from] = end;
    advance_locked(w);
  }
}

std::optional<std::string> failed_seal_check(store::LogWriter& w, uint64_t bound) {
  store::LogWriteState& st = w.state;
  if (!st.failed_extents_present.load(std::memory_order_acquire)) return std::nullopt;
  const base::MutexGuard lock(st.failed_extents_lock);
  for (const auto& [start, fe] : st.failed_extents) {
    if (start >= bound) break;
    if (fe.seal_state == 1) return seal_failed_below_text(start, fe.end, fe.seal_errno);
  }
  return std::nullopt;
}

std::optional<std::string> failed_extent_check(store::LogWriter& w, std::span<const ExtentRange> ranges) {
  store::LogWriteState& st = w.state;
  if (ranges.empty() || !st.failed_extents_present.load(std::memory_order_acquire)) return std::nullopt;
  const base::MutexGuard lock(st.failed_extents_lock);
  std::optional<std::string> refusal;
  std::vector<uint64_t> removable;
  const auto owns = [&](uint64_t start) {
    if (ranges.size() == 1) return ranges.front().start == start;
    const auto it = std::lower_bound(ranges.begin(), ranges.end(), start,
                                     [](const ExtentRange& r, uint64_t s) { return r.start < s; });
    return it != ranges.end() && it->start == start;
  };
  for (auto it = st.failed_extents.lower_bound(ranges.front().start);
       it != st.failed_extents.end() && it->first <= ranges.back().start; ++it) {
    auto& [start, fe] = *it;
    if (fe.reported || !owns(start)) continue;
    // Answered once its pads are on disk (or could not be written), never
    // while a refused batch could still be read back after a reopen.
    if (!fe.sealed && fe.seal_state != 1) continue;
    fe.reported = true;
    if (!refusal) {
      refusal = fe.sealed ? append_write_failure_text(start, fe.end, fe.code)
                          : own_seal_failed_text(start, fe.end, fe.code, fe.seal_errno);
    }
    if (fe.sealed) removable.push_back(start);
  }
  for (uint64_t s : removable) st.failed_extents.erase(s);
  st.failed_extents_present.store(!st.failed_extents.empty(), std::memory_order_release);
  return refusal;
}

bool durable_wait_yields_at(uint64_t elapsed_ns, uint64_t estimate_ns) {
  // Early by more than a wake-up costs; late by up to a few of them.
  constexpr uint64_t kEarlyNs = 60'000;
  constexpr uint64_t kLateNs = 150'000;
  return estimate_ns != 0 && elapsed_ns + kEarlyNs >= estimate_ns && elapsed_ns <= estimate_ns + kLateNs;
}

uint64_t durable_wait_estimate(uint64_t estimate_ns, uint64_t observed_ns) {
  if (estimate_ns == 0) return observed_ns;
  return (estimate_ns * 3 + observed_ns) / 4;
}

uint64_t durable_wait_lock_queued() { return g_wait_lock_queued.load(std::memory_order_relaxed); }

store::ReapSink engine_reap_sink(store::LogWriter& w) {
  return store::ReapSink{
      [&w](uint64_t start, uint64_t end) { durable_commit(w, start, end); },
      [&w](uint64_t start, uint64_t end, uint32_t code) { extent_seal_pad(w, start, end, code, false); },
  };
}

std::optional<std::string> append_wait_durable(store::LogWriter& w, std::span<const ExtentRange> ranges, uint64_t target) {
  store::LogWriteState& st = w.state;
  if (w.durable_end.load(std::memory_order_acquire) < target) {
    const uint64_t t0 = store::process_clock_ns();
    uint64_t i = 0;
    unsigned j = 0;
    runtime::FineTimerSlack slack;
    // Many appenders keep the device busy between them and each wakes in
    // the others' shadow: their yields would only take CPU from the
    // refresh, so only a few appenders wait in the window.
    const uint64_t estimate = st.active_appenders.load(std::memory_order_relaxed) <= kWindowAppenders
                                  ? st.wait_estimate_ns.load(std::memory_order_relaxed)
                                  : 0;
    for (;;) {
      if (j < kTryLockLimit) {
        const base::MutexGuard lock(st.log_write_lock, std::try_to_lock);
        if (lock.owns_lock()) {
          reap_and_seal(w, target);
          j = 0;
        } else {
          ++j;
        }
      } else {
        g_wait_lock_queued.fetch_add(1, std::memory_order_relaxed);
        const base::MutexGuard lock(st.log_write_lock);
        reap_and_seal(w, target);
        j = 0;
      }
      if (std::optional<std::string> own = failed_extent_check(w, ranges)) return own;
      if (std::optional<std::string> below = failed_seal_check(w, target)) {
        for (const ExtentRange& r : ranges) extent_seal_pad(w, r.start, r.end, store::kFailBlocked, true);
        return below;
      }
      backoff(i, slack, i < 256 ? 0 : store::process_clock_ns() - t0, estimate);
      ++i;
      if (w.durable_end.load(std::memory_order_acquire) >= target) break;
    }
    const uint64_t waited = store::process_clock_ns() - t0;
    st.wait_estimate_ns.store(
        durable_wait_estimate(st.wait_estimate_ns.load(std::memory_order_relaxed), waited),
        std::memory_order_relaxed);
    runtime::counter_add(runtime::write_extra[WriteExtra::kDurableWaitNs], waited);
    runtime::counter_add(runtime::write_extra[WriteExtra::kDurableWaitLoops], i);
  }
  return failed_extent_check(w, ranges);
}

std::optional<std::string> shard_flush_body(store::LogWriter& w) {
  store::LogWriteState& st = w.state;
  const uint64_t target = st.append_cursor.load(std::memory_order_acquire);
  const base::MutexGuard lock(st.log_write_lock);
  store::WriteRing* r = st.write_ring.get();
  if (r == nullptr) {
    seal_failed_extents(w, nullptr, target);
    return failed_seal_check(w, target);
  }
  for (;;) {
    store::write_ring_reap(*r, engine_reap_sink(w));
    seal_failed_extents(w, &r->in_flight, target);
    if (r->in_flight.empty()) {
      if (w.durable_end.load(std::memory_order_acquire) >= target) return std::nullopt;
      break;
    }
    io::IoStatus s = r->submit(1);
    if (!s.ok()) return s.error().text();
  }
  return failed_seal_check(w, target);
}

// ---- the extent write of an append ----------------------------------------------

namespace {

enum class SlotGot { kSlot, kNoRing, kSubmitError };
struct SlotClaim {
  SlotGot got = SlotGot::kNoRing;
  uint64_t slot = 0;
  uint8_t* buf = nullptr;
  uint32_t code = 0;
};

// Pops a free slot of the ring for one piece: reaps first, and while none is
// free waits in the kernel for a completion, or, with nothing in flight or
// another writer's slot still being filled, yields and looks again (an idle
// ring is rebuilt at its new size then).
SlotClaim claim_slot(store::LogWriter& w, bool big, const store::ReapSink& sink) {
  store::LogWriteState& st = w.state;
  for (;;) {
    {
      const base::MutexGuard lock(st.log_write_lock);
      if (!store::ensure_write_ring(w, big)) return {};
      store::WriteRing& r = *st.write_ring;
      for (;;) {
        store::write_ring_reap(r, sink);
        if (std::optional<uint64_t> s = r.pop_free()) return {SlotGot::kSlot, *s, r.slot_buf(*s), 0};
        // Waiting in the kernel holds the lock until a write completes; a
        // writer that holds a popped slot needs it to submit, so while one
        // does the wait is a yield, and its write goes out meanwhile.
        if (r.in_flight.empty() || r.free.size() + r.in_flight.size() < r.qd) break;
        io::IoStatus waited = r.submit(1);
        if (!waited.ok()) return {SlotGot::kSubmitError, 0, nullptr, store::io_error_code(waited.error())};
      }
    }
    sched_yield();
  }
}

enum class Queued { kQueued, kStopped, kSubmitFailed };

// Hands a filled slot's piece of [start, end) to the ring; the slot is the
// ring's again afterwards. kStopped: an earlier piece of the extent failed
// already, and the durability wait reports it.
Queued queue_piece(store::LogWriter& w, uint64_t slot, const store::InFlightPiece& rec, const store::ReapSink& sink, uint32_t& code) {
  store::LogWriteState& st = w.state;
  const base::MutexGuard lock(st.log_write_lock);
  store::WriteRing* r = st.write_ring.get();
  if (r == nullptr) {
    base::panic("write ring present: a release refuses while this caller holds a popped slot (free.len() < WRING_QD)");
  }
  bool stop = false;
  if (st.failed_extents_present.load(std::memory_order_acquire)) {
    const base::MutexGuard fe_lock(st.failed_extents_lock);
    stop = st.failed_extents.count(rec.extent_start) != 0;
  }
  if (stop) {
    r->push_free(slot);
    return Queued::kStopped;
  }
  Queued answer = Queued::kQueued;
  const uint64_t in_flight = r->in_flight.size() + 1;
  uint64_t peak = st.peak_writes_in_flight.load(std::memory_order_relaxed);
  while (peak < in_flight && !st.peak_writes_in_flight.compare_exchange_weak(peak, in_flight)) {
  }
  runtime::counter_max(runtime::write_extra[WriteExtra::kPeakWritesInFlight], in_flight);
  runtime::write_window_note_queued(in_flight);
  io::IoResult<bool> queued = r->queue_write(w.log_fd, slot, rec, store::process_clock_ns());
  if (!queued.ok()) {
    r->push_free(slot);
    code = store::io_error_code(queued.error());
    answer = Queued::kSubmitFailed;
  } else if (!queued.value()) {
    // No room in the submission queue: write this piece here and now.
    io::IoStatus s = store::write_all_at(*st.sys, w.log_fd, r->slot_buf(slot), rec.piece_length, rec.piece_start);
    r->push_free(slot);
    if (s.ok()) {
      durable_commit(w, rec.piece_start, rec.piece_end);
    } else {
      extent_seal_pad(w, rec.extent_start, rec.extent_end, store::io_error_code(s.error()), false);
    }
  } else if (io::IoStatus s = r->submit(0); !s.ok()) {
    code = store::io_error_code(s.error());
    answer = Queued::kSubmitFailed;
  }
  store::write_ring_reap(*r, sink);
  return answer;
}

}  // namespace

std::optional<RingSlot> write_slot_claim(store::LogWriter& w) {
  const SlotClaim c = claim_slot(w, false, engine_reap_sink(w));
  if (c.got != SlotGot::kSlot) return std::nullopt;
  return RingSlot{c.slot, c.buf};
}

void write_slot_give_back(store::LogWriter& w, const RingSlot& slot) {
  const base::MutexGuard lock(w.state.log_write_lock);
  store::WriteRing* r = w.state.write_ring.get();
  if (r == nullptr) {
    base::panic("write ring present: a release refuses while this caller holds a popped slot (free.len() < WRING_QD)");
  }
  r->push_free(slot.slot);
}

base::Result<uint64_t> log_append_write_lock_free(store::LogWriter& w, const store::AppendBatch& batch, const RunwayGateFn* gate,
                                                  const RingSlot* filled) {
  store::LogWriteState& st = w.state;
  const uint64_t rounded = batch.rounded_length;
  // The reservation is never given back: a failed extent stays sealed.
  const uint64_t start = st.append_cursor.fetch_add(rounded, std::memory_order_acq_rel);
  const uint64_t end = start + rounded;
  if (rounded == 0) return start;
  if (gate != nullptr && *gate) (*gate)(start, end);

  const bool big = rounded > store::kWringBigWrite;
  if (filled == nullptr) {
    bool have_ring = false;
    {
      const base::MutexGuard lock(st.log_write_lock);
      have_ring = store::ensure_write_ring(w, big);
    }
    if (!have_ring) return sync_extent_write(w, batch, start);
  }

  const uint64_t t0 = store::process_clock_ns();
  const store::ReapSink sink = engine_reap_sink(w);
  for (const store::PieceSpan& piece : store::append_pieces(rounded)) {
    uint64_t slot = 0;
    if (filled != nullptr && piece.offset == 0) {
      // Copied before the reservation, when the batch was looked at.
      slot = filled->slot;
    } else {
      const SlotClaim c = claim_slot(w, big, sink);
      if (c.got == SlotGot::kNoRing) {
        std::fprintf(stderr, "[wring] write ring could not be rebuilt mid-crossing after an idle release\n");
        return base::error(refuse_after_seal(w, start, end, store::kFailNotOs));
      }
      if (c.got == SlotGot::kSubmitError) return base::error(refuse_at_once(w, start, end, c.code));
      slot = c.slot;
      // The slot is this writer's alone: copy outside the lock.
      store::fill_append_piece(batch, start, piece, c.buf);
    }
    const store::InFlightPiece rec{start + piece.offset, start + piece.offset + piece.length, piece.length, start, end};
    uint32_t code = 0;
    const Queued q = queue_piece(w, slot, rec, sink, code);
    if (q == Queued::kStopped) break;
    if (q == Queued::kSubmitFailed) return base::error(refuse_at_once(w, start, end, code));
  }
  runtime::counter_add(runtime::write_extra[WriteExtra::kRingWriteNs], store::process_clock_ns() - t0);
  return start;
}

bool serial_extent_seal(store::LogWriter& w, uint64_t start, uint64_t end) {
  store::LogWriteState& st = w.state;
  if (fill_log_range(w, start, end, true).ok()) {
    // Pads are valid containers: the replay walks past them, and the
    // appends the cursor already stands behind land after them.
    w.durable_end.store(std::max(w.durable_end.load(std::memory_order_acquire), end), std::memory_order_release);
    return true;
  }
  // No pads: the extent is given back, and whatever the caller wrote into
  // it is zeroed by the next append before it writes (and refuses it while
  // that fails), so the log never holds a hole below later data.
  st.append_cursor.store(start, std::memory_order_release);
  st.serial_dirty_end = std::max(st.serial_dirty_end, end);
  return false;
}

base::Result<uint64_t> log_append_write_serialised(store::LogWriter& w, const store::AppendBatch& batch) {
  store::LogWriteState& st = w.state;
  const base::MutexGuard lock(st.append_mutex);
  const uint64_t t0 = store::process_clock_ns();
  const uint64_t start = st.append_cursor.load(std::memory_order_acquire);
  const uint64_t end = start + batch.rounded_length;
  if (st.serial_dirty_end > start) {
    // A failed write left bytes past the cursor that a reopen would replay.
    io::IoStatus z = fill_log_range(w, start, st.serial_dirty_end, false);
    if (!z.ok()) {
      return base::error("append_write_blocked: an earlier append's write failed at " +
                         range_text(start, st.serial_dirty_end) + " and its bytes could not be zeroed (" +
                         z.error().text() + "): this append is NOT acked and nothing of it is written");
    }
    st.serial_dirty_end = start;
  }
  if (batch.rounded_length == 0) return start;

  const io::IoStatus s = write_batch_at(w, batch, start);
  runtime::counter_add(runtime::write_extra[WriteExtra::kSerialWriteNs], store::process_clock_ns() - t0);
  if (!s.ok()) {
    // The cursor stays, so the next append rewrites this extent; until then
    // nothing the device took of it may look like containers.
    const uint64_t dirty = std::max(end, st.serial_dirty_end);
    st.serial_dirty_end = fill_log_range(w, start, dirty, false).ok() ? start : dirty;
    return base::error(s.error().text());
  }
  st.append_cursor.store(end, std::memory_order_release);
  w.durable_end.store(end, std::memory_order_release);
  return start;
}

}  // namespace orvane_engine::write
