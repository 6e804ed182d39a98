/*
 * Runs the thread of one belt motor: page-read requests leave three queues, become io_uring reads,
 * and the pages read are admitted to the belt. motor_main sets up the ring and hands it to
 * motor_loop, where a pass fills free slots through take_request and trim, waits in the ring, and
 * passes finished reads to finish_read. A read carries its slot number as user_data, so its
 * completion leads back to the request and its buffer. Queues are taken from and put back to under
 * m.mu, while slots and the free list are locals of the loop and need no lock.
 */
#include "orvane_engine/src/motor/motor_hub.hpp"

#include <linux/io_uring.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <thread>

namespace orvane_engine::motor {

using namespace detail;

// ---- The motor thread --------------------------------------------------------------

namespace {

// The prefix takes 11 characters, which leaves four digits: device 2049 shows whole, 64768 shows
// as 6476. A longer name would make pthread_setname_np fail and set nothing.
void set_thread_name(uint64_t dev) {
  std::string name = "belt-motor-" + std::to_string(dev);
  // The kernel keeps 15 characters of a thread's name.
  if (name.size() > 15) name.resize(15);
  (void)pthread_setname_np(pthread_self(), name.c_str());
}

// False when the submission queue has no free entry; nothing is queued then and the loop tries
// again on its next pass.
bool queue_wake_read(io::RawRing& ring, int wake_fd, uint64_t* buf) {
  io_uring_sqe* sqe = ring.get_sqe();
  if (sqe == nullptr) return false;
  *sqe = io_uring_sqe{};
  sqe->opcode = IORING_OP_READ;
  sqe->fd = wake_fd;
  sqe->off = UINT64_MAX;  // the descriptor's own position: an eventfd has none
  sqe->addr = reinterpret_cast<uint64_t>(buf);
  sqe->len = sizeof *buf;
  sqe->user_data = kWakeUserData;
  return true;
}

// Queues are tried in index order, so queue 1 is served only when queue 0 is empty. Nothing is
// returned if the queues it may take from are empty.
std::optional<MotorRequest> take_request(BeltMotor& m, size_t free_slots) {
  Held held(m.mu);
  for (size_t q = 0; q < 3; ++q) {
    // Queue 2 may not use the last quarter of the slots, which stays open for the other two. With
    // a depth of 16 it is served only while at least 5 slots are free.
    if (q == 2 && free_slots <= m.depth / 4) break;
    if (!m.queues[q].empty()) {
      MotorRequest r = std::move(m.queues[q].front());
      m.queues[q].pop_front();
      return r;
    }
  }
  return std::nullopt;
}

// Trims the pages that are on the belt by now from both ends of a request;
// false when none is left.
bool trim(BeltMotor& m, MotorRequest& r) {
  belt::Belt& belt = motor_belt();
  uint64_t front = 0;
  uint64_t back = 0;
  while (front < r.pages && resident(belt, r.file_key, r.kind, page_at(r.first_page, front))) ++front;
  // The bound counts front as well, so a wholly resident request is counted once: front reaches
  // r.pages and back stays 0.
  while (front + back < r.pages && resident(belt, r.file_key, r.kind, page_at(r.first_page, r.pages - 1 - back))) {
    ++back;
  }
  if (front + back == 0) return true;
  // Reads r.first_page, so both calls must come before the request is shortened below. A fetch
  // still follows its chain from the pages it need not read; a page gone from the belt by the
  // lookup is passed over.
  const auto trimmed = [&](uint64_t from, uint64_t n) {
    if (r.type == kFetch) {
      for (uint64_t i = 0; i < n; ++i) {
        const uint64_t page = page_at(r.first_page, from + i);
        if (PageRef ref = belt.lookup(r.file_key, r.kind, page)) chain_from(r, page, ref.data(), m);
      }
    }
    complete_pages(r.file_key, r.kind, page_at(r.first_page, from), n);
  };
  trimmed(0, front);
  trimmed(r.pages - back, back);
  runtime::counter_add(count(MotorCount::kSkippedResident), front + back);
  runtime::gauge_sub(count(MotorCount::kOutstanding), front + back);
  hub().completed.notify_all();
  // With 8 pages, the first 2 and the last 1 resident, the request moves up by 2 and keeps 5. A
  // resident page between two missing ones is read again, as one request is one contiguous read.
  r.first_page = page_at(r.first_page, front);
  r.pages -= front + back;
  return r.pages > 0;
}

// res is the byte count, or a negative errno. slot matters only for requests that are not run
// pieces, since a piece was read straight into its run's memory.
void finish_read(BeltMotor& m, MotorRequest& r, int32_t res, const uint8_t* slot) {
  belt::Belt& belt = motor_belt();
  if (res > 0) runtime::disk_read_add(r.file_key, static_cast<uint64_t>(res));
  if (r.type == kRunPiece) {
    RunArm& arm = *r.arm;
    // A run is admitted whole or not at all, so one short piece fails it as an error does.
    if (res < 0 || static_cast<uint64_t>(res) < r.pages * kPageBytes) {
      arm.failed.store(true, std::memory_order_release);
      runtime::counter_add(count(MotorCount::kFailed), r.pages);
    }
    // Only the piece that brings the count from 1 to 0 goes on. The acquire-release order lets it
    // see a failure stored by any earlier piece.
    if (arm.pieces.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    belt::RunMemory* run = arm.run;
    if (!arm.failed.load(std::memory_order_acquire)) {
      for (uint64_t i = 0; i < run->page_count(); ++i) {
        belt.admit(r.file_key, belt::kKindLog, page_at(run->first_page(), i),
                   PageRef::share_run(run, static_cast<uint32_t>(i)), belt::kOriginReadAhead, 1, arm.cls);
      }
      runtime::counter_add(count(MotorCount::kAdmitted), run->page_count());
    }
    complete_pages(r.file_key, r.kind, run->first_page(), run->page_count());
    return;
  }
  // Only whole pages count: 3.5 pages read of 8 give 3 admitted and 5 failed.
  const uint64_t got = res < 0 ? 0 : std::min<uint64_t>(r.pages, static_cast<uint64_t>(res) / kPageBytes);
  runtime::counter_add(count(MotorCount::kFailed), r.pages - got);
  const uint8_t origin = r.type == kPlainDemand ? belt::kOriginDemand
                         : r.type == kPlainOther ? belt::kOriginOther
                                                 : belt::kOriginReadAhead;
  const uint8_t source = r.type == kFetch ? 1 : 0;
  const uint8_t cls = r.type == kFetch ? r.ctx->cls : belt::kNoClass;
  for (uint64_t i = 0; i < got; ++i) {
    const uint8_t* data = slot + i * kPageBytes;
    belt.admit(r.file_key, r.kind, page_at(r.first_page, i), PageRef::new_single(data), origin, source, cls);
  }
  runtime::counter_add(count(MotorCount::kAdmitted), got);
  // Covers r.pages and not got, so pages that failed are completed too.
  complete_pages(r.file_key, r.kind, r.first_page, r.pages);
  if (r.type == kFetch) {
    for (uint64_t i = 0; i < got; ++i) chain_from(r, page_at(r.first_page, i), slot + i * kPageBytes, m);
  }
}

// The loop of one motor over its ring; ends when the motor is stopped and
// every read it submitted has completed.
void motor_loop(BeltMotor& m, io::RawRing& ring) {
  io::PageBuf slab = io::page_buf_alloc(m.depth * kSlotBytes);
  runtime::counter_bump(extra(cme::kIoSlots), m.depth);
  std::vector<uint64_t> free_slots;
  // Filled downwards because slots are taken from the back: slot 0 goes first, and later the slot
  // freed last is reused first.
  for (uint64_t t = m.depth; t-- > 0;) free_slots.push_back(t);
  std::vector<std::optional<MotorRequest>> slots(m.depth);
  uint64_t wake_buf = 0;
  bool wake_queued = queue_wake_read(ring, m.wake_fd, &wake_buf);
  runtime::Counter& now_in_flight = count(MotorCount::kInFlight);

  bool cancels_sent = false;
  while (true) {
    const bool stopping = m.stopping.load(std::memory_order_acquire);
    if (stopping) {
      drain(m);
      // The slab is freed on return, so the loop stays until no read can still write into it.
      if (free_slots.size() == m.depth) return;
      // A read that may never end (a pipe, a hung device) must not hold the
      // stop: ask the kernel to cancel what is still in flight.
      if (!cancels_sent) {
        cancels_sent = true;
        for (uint64_t t = 0; t < m.depth; ++t) {
          if (!slots[t]) continue;
          io_uring_sqe* sqe = ring.get_sqe();
          if (sqe == nullptr) break;
          *sqe = io_uring_sqe{};
          sqe->opcode = IORING_OP_ASYNC_CANCEL;
          sqe->fd = -1;
          // The cancel finds its read by user_data, which is the slot number. The read still posts
          // a completion of its own, and that one frees the slot; the cancel's completion is
          // dropped below.
          sqe->addr = t;
          sqe->user_data = kCancelUserData;
        }
      }
    }
    while (!stopping && !free_slots.empty()) {
      std::optional<MotorRequest> r = take_request(m, free_slots.size());
      if (!r) break;
      // Run pieces are not trimmed: arm.pieces counts them, and the run is completed only when the
      // last has come back from the ring.
      if (r->type != kRunPiece && !trim(m, *r)) continue;
      const uint64_t t = free_slots.back();
      uint8_t* target = r->type == kRunPiece ? r->arm->run->page_data(r->piece_index) : slab.addr() + t * kSlotBytes;
      io_uring_sqe* sqe = ring.get_sqe();
      if (sqe == nullptr) {
        Held held(m.mu);
        // Goes back to the front to keep its turn, in its trimmed form. The slot is still in
        // free_slots, because it is popped only once an entry is in hand.
        m.queues[queue_of(*r)].push_front(std::move(*r));
        break;
      }
      free_slots.pop_back();
      // fetch_add returns the value before the addition, so the pages are added again to get the
      // new level. These gauges count pages, not reads.
      runtime::counter_max(count(MotorCount::kInFlightPeak), now_in_flight.fetch_add(r->pages) + r->pages);
      m.in_flight.fetch_add(r->pages, std::memory_order_relaxed);
      *sqe = io_uring_sqe{};
      sqe->opcode = IORING_OP_READ;
      sqe->fd = r->file->fd;
      sqe->off = r->first_page;
      sqe->addr = reinterpret_cast<uint64_t>(target);
      sqe->len = static_cast<uint32_t>(r->pages * kPageBytes);
      sqe->user_data = t;
      // Moved last, since the entry and the counters above are filled from *r.
      slots[t] = std::move(*r);
      runtime::counter_bump(extra(cme::kMotorReadsSubmitted), 1);
      runtime::counter_bump(runtime::snapshot[runtime::Snapshot::kDevicePageReads], 1);
    }
    // One read serves one wake, so it is queued again before the wait. A write to the eventfd made
    // in between stays in its counter and completes the new read at once.
    if (!wake_queued) wake_queued = queue_wake_read(ring, m.wake_fd, &wake_buf);
    // With neither a wake read nor a page read in the ring, waiting for one completion could block
    // for good, so the loop pauses and retries.
    if (!wake_queued && free_slots.size() == m.depth) {
      std::this_thread::sleep_for(kRetryPause);
      continue;
    }
    if (IoResult<uint32_t> entered = io::uring_enter(ring, 1); !entered.ok()) {
      std::this_thread::sleep_for(kRetryPause);
      continue;
    }
    bool completed = false;
    while (io_uring_cqe* cqe = ring.peek_cqe()) {
      const uint64_t t = cqe->user_data;
      const int32_t res = cqe->res;
      ring.cqe_seen();
      if (t == kWakeUserData) {
        wake_queued = false;
        runtime::counter_bump(extra(cme::kMotorWakeReads), 1);
        continue;
      }
      if (t == kCancelUserData) continue;
      // The range test comes first and guards the index. The wake and cancel values are sorted out
      // above, so they must never equal a slot number.
      if (t >= m.depth || !slots[t]) base::panic("belt motor: a completion names a slot in flight");
      MotorRequest r = std::move(*slots[t]);
      slots[t].reset();
      runtime::counter_bump(extra(cme::kMotorCompletions), 1);
      runtime::counter_bump(runtime::snapshot[runtime::Snapshot::kPageReadCompletions], 1);
      finish_read(m, r, res, slab.addr() + t * kSlotBytes);
      runtime::gauge_sub(now_in_flight, r.pages);
      runtime::gauge_sub(count(MotorCount::kOutstanding), r.pages);
      m.in_flight.fetch_sub(r.pages, std::memory_order_relaxed);
      // Only now may the slot be reused: finish_read took pages and chains straight from its
      // buffer.
      free_slots.push_back(t);
      completed = true;
    }
    ring.cq_publish();
    if (completed) hub().completed.notify_all();
  }
}

}  // namespace

namespace detail {

void motor_main(BeltMotor* m) {
  set_thread_name(m->device);
  try {
    // One entry for each slot and one for the wake read.
    const uint32_t entries = static_cast<uint32_t>(m->depth + 1);
    auto setup = motor_env().ring_setup;
    IoResult<io::RawRing> ring = setup != nullptr ? setup(entries) : io::uring_setup(entries, 0, 0);
    if (!ring.ok()) {
      runtime::counter_add(count(MotorCount::kClosed), 1);
      m->closed.store(true, std::memory_order_release);
      drain(*m);
    } else {
      motor_loop(*m, ring.value());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[belt-motor] %s\n", e.what());
    m->closed.store(true, std::memory_order_release);
  }
  // Comes after the ring has been destroyed at the end of the try block, and on the failure paths
  // as well, so a thread counted out no longer uses m.
  g_threads.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace detail

}  // namespace orvane_engine::motor
