/*
 * Hands the pages of a byte span to a visitor, first those resident on the belt, then the rest,
 * read from the device through a leased ring. span_start rounds the span and decides on admission,
 * gather_runs visits the hits and lists the misses as runs, and SpanRead reads the runs in pieces
 * of up to kSpanPiece, visits them and may admit their pages. Visits run on the calling thread but
 * not in offset order: hits precede misses and pieces come as they complete. After an error the
 * visitor may already have seen part of the span, so its result has to be dropped.
 */
#include "orvane_engine/src/scan/scan_span.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <vector>

#include "base/src/panic.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"

namespace orvane_engine::scan {
namespace {

using runtime::IntegrityExtra;
using runtime::OpExtra;
using runtime::SatExtra;
using runtime::Snapshot;

// One device number per slot, 0 while none is known. File keys that are equal modulo kDiskSlots
// share a slot.
std::array<std::atomic<uint64_t>, runtime::kDiskSlots> g_disk_devices{};

uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// A half-open byte range, page-aligned at both ends, that has to come from the device.
struct Run {
  uint64_t start;
  uint64_t end;
};

// Slot k owns the kSpanPiece bytes at k * kSpanPiece in the lease's buffer, so only one piece at a
// time may use it.
struct ReadSlot {
  bool busy = false;
  uint64_t length = 0;
  uint64_t offset = 0;
};

// The lease of one span: the caller's cell (locked for the span) or a ring
// of the pool, returned when the span ends.
class SpanRing {
 public:
  SpanRing() = default;
  SpanRing(const SpanRing&) = delete;
  SpanRing& operator=(const SpanRing&) = delete;
  // A cell's ring has to be drained before the unlock, since the next holder reuses the same
  // buffer. After own_.reset() guard_ may point at a destroyed lease, which is why cell_ is tested
  // before guard_ is used.
  ~SpanRing() {
    own_.reset();
    // A span that ended early leaves no read running into the cell's buffer.
    if (cell_ != nullptr && guard_ != nullptr && guard_->ring().in_flight() != 0) (void)guard_->ring().drain();
    if (cell_ != nullptr) cell_->mu.unlock();
  }

  io_conveyor::IoStatus take(const SpanAdmit& admit, io::RingPool& pool) {
    if (admit.tag == 1 && admit.ring_cell != nullptr) {
      ScanRingCell& cell = *admit.ring_cell;
      // Locked by hand and released in the destructor; cell_ is set at once so that each early
      // exit below still unlocks the mutex.
      cell.mu.lock();
      cell_ = &cell;
      if (cell.poisoned) base::panic("scan ring cell poisoned by an earlier holder");
      // The first holder leases a ring into the cell and it stays there, so later spans on this
      // cell skip the pool.
      if (!cell.ring) {
        io_conveyor::IoResult<io::PoolGuard> lease = io::ring_pool_take(pool);
        if (!lease.ok()) return lease.error();
        cell.ring.emplace(std::move(lease.value()));
      }
      guard_ = &*cell.ring;
    } else {
      io_conveyor::IoResult<io::PoolGuard> lease = io::ring_pool_take(pool);
      if (!lease.ok()) return lease.error();
      own_.emplace(std::move(lease.value()));
      guard_ = &*own_;
    }
    if (guard_->empty()) base::panic("PoolGuard holds its entry until drop");
    return {};
  }

  io::PoolGuard& guard() { return *guard_; }
  bool taken() const { return guard_ != nullptr; }

 private:
  ScanRingCell* cell_ = nullptr;
  std::optional<io::PoolGuard> own_;
  io::PoolGuard* guard_ = nullptr;
};

// Keeps references to the shard and the source, so both must outlive the reader. The lease passed
// to its methods must be the same from a push to the reap that collects it.
class SpanRead {
 public:
  SpanRead(const io::ShardPages& shard, const SpanSource& src, bool admit, SpanVisitor visit)
      : shard_(shard), src_(src), admit_(admit), visit_(visit), belt_(shard.belt()) {}
  void set_admit(bool admit) { admit_ = admit; }

  // Queues a read of `length` bytes at `offset` into slot k.
  io_conveyor::IoStatus push(io::PoolGuard& lease, uint64_t k, uint64_t length, uint64_t offset) {
    io_uring_sqe* sqe = lease.ring().get_sqe();
    if (sqe == nullptr) return io_conveyor::IoError::msg("sq full");
    // The buffer offset has to agree with the one visit_slot reads from, and k comes back as the
    // completion's user_data, by which reap finds the slot.
    io::prep_lease_read(sqe, lease, src_.fd, offset, k * kSpanPiece, static_cast<uint32_t>(length), k);
    slots_[k] = ReadSlot{true, length, offset};
    runtime::counter_bump(runtime::snapshot[Snapshot::kDevicePageReads], 1);
    return {};
  }

  // Reads one run with up to `depth` pieces in flight, each in its own slot.
  io_conveyor::IoStatus read_run(io::PoolGuard& lease, const Run& run, uint64_t depth) {
    // in_flight counts the slots still at work. A slot given a new piece leaves the count as it
    // is, and only one that finds the cursor at the run's end lowers it. For a run of 3 pieces at
    // depth 2, the first landing sends piece 3 and the next two bring the count to 0.
    slots_.assign(depth, ReadSlot{});
    uint64_t cursor = run.start;
    uint64_t in_flight = 0;
    for (uint64_t k = 0; k < depth && cursor < run.end; ++k) {
      const uint64_t len = std::min(run.end - cursor, kSpanPiece);
      if (io_conveyor::IoStatus st = push(lease, k, len, cursor); !st.ok()) return st;
      cursor += len;
      ++in_flight;
    }
    std::vector<uint64_t> completed;
    while (in_flight > 0) {
      if (io_conveyor::IoStatus st = reap(lease, depth, completed); !st.ok()) return st;
      resubmit_.clear();
      for (uint64_t k : completed) {
        // Copied because a later push into this slot overwrites the entry.
        const ReadSlot s = slots_[k];
        slots_[k].busy = false;
        visit_slot(lease, k, s);
        if (cursor < run.end) {
          const uint64_t len = std::min(run.end - cursor, kSpanPiece);
          // New reads are only noted here and queued after all the completed slots have been
          // visited.
          resubmit_.push_back({k, len, cursor});
          cursor += len;
        } else {
          --in_flight;
        }
      }
      for (const Resubmit& r : resubmit_) {
        if (io_conveyor::IoStatus st = push(lease, r.slot, r.length, r.offset); !st.ok()) return st;
      }
    }
    return {};
  }

  // The same with `slots` slots, at most `limit` of them in flight, every
  // piece in flight past the first holding a unit of `budget`. A piece's unit
  // goes back when it lands, before it is visited, and the free slots are
  // filled again before and after the visits: the device is never left
  // waiting on this thread's visits while a unit is free.
  io_conveyor::IoStatus read_run_budget(io::PoolGuard& lease, const Run& run, uint64_t slots, uint64_t limit,
                                        SpanBudget& budget) {
    // Wraps the single run as a feed that gives it once and then reports the end.
    bool given = false;
    auto one = [&](Run& r) {
      if (given) return false;
      given = true;
      r = run;
      return true;
    };
    return read_runs_budget(lease, one, slots, limit, budget);
  }

  // The same over the runs `feed` gives one after another (false: none
  // left), pieces staying in flight from one run into the next.
  template <class Feed>
  io_conveyor::IoStatus read_runs_budget(io::PoolGuard& lease, Feed& feed, uint64_t slots, uint64_t limit,
                                         SpanBudget& budget) {
    // A slot stays busy from its push until its visit is over, while in_flight and the budget
    // units follow the device alone. Landed pieces therefore block their slots but not the limit.
    slots_.assign(slots, ReadSlot{});
    Run run{0, 0};
    uint64_t cursor = 0;
    bool fed_all = false;
    uint64_t in_flight = 0;
    // The units held, given back however the run ends.
    struct Held {
      SpanBudget& budget;
      uint64_t units = 0;
      ~Held() {
        if (units > 0) budget.give(units);
      }
    } held{budget};
    // Starts pieces until the slots, the limit, the budget or the runs give out. It is called
    // again after every reap, so a refusal by the budget only delays the remaining pieces.
    auto fill = [&]() -> io_conveyor::IoStatus {
      for (uint64_t k = 0; k < slots && in_flight < limit; ++k) {
        // Busy also covers a piece that has landed but is not yet visited, whose bytes a new read
        // would overwrite.
        if (slots_[k].busy) continue;
        // run starts as [0, 0), so the first pass draws the first run here; the loop also steps
        // over empty runs.
        while (cursor >= run.end && !fed_all) {
          if (feed(run)) {
            cursor = run.start;
          } else {
            fed_all = true;
          }
        }
        if (cursor >= run.end) break;
        // The first piece in flight needs no unit, so a span moves on even when other holders have
        // used up the budget.
        if (in_flight > 0) {
          if (!budget.take()) break;
          ++held.units;
        }
        const uint64_t len = std::min(run.end - cursor, kSpanPiece);
        if (io_conveyor::IoStatus st = push(lease, k, len, cursor); !st.ok()) return st;
        cursor += len;
        ++in_flight;
      }
      return {};
    };
    if (io_conveyor::IoStatus st = fill(); !st.ok()) return st;
    std::vector<uint64_t> completed;
    while (in_flight > 0) {
      if (io_conveyor::IoStatus st = reap(lease, slots, completed); !st.ok()) return st;
      // Landed pieces keep their slots until visited.
      in_flight -= completed.size();
      // One piece flies free, so the units to keep are one fewer than the pieces in flight. With 4
      // in flight and 3 units held, 2 landings leave 2 in flight, keep 1 unit and give 2 back.
      const uint64_t keep = in_flight > 0 ? in_flight - 1 : 0;
      if (held.units > keep) {
        budget.give(held.units - keep);
        held.units = keep;
      }
      if (io_conveyor::IoStatus st = fill(); !st.ok()) return st;
      for (uint64_t k : completed) {
        const ReadSlot s = slots_[k];
        visit_slot(lease, k, s);
        // Cleared after the visit, unlike in read_run, because the fill above runs while these
        // pieces are still unread.
        slots_[k].busy = false;
      }
      // If every slot had landed, the fill before the visits found none free and in_flight may be
      // 0. This one starts the next pieces, without which the loop would end with runs left over.
      if (io_conveyor::IoStatus st = fill(); !st.ok()) return st;
    }
    return {};
  }

  // Waits for at least one completion and gathers the slots that completed;
  // a failed or short read is the answer.
  io_conveyor::IoStatus reap(io::PoolGuard& lease, uint64_t slots, std::vector<uint64_t>& completed) {
    // Blocks until at least one read has completed; the loop below then takes whatever else is
    // ready.
    if (io_conveyor::IoResult<uint32_t> n = io::uring_enter(lease.ring(), 1); !n.ok()) return n.error();
    completed.clear();
    io_conveyor::IoStatus failed;
    io::RawRing& ring = lease.ring();
    while (io_uring_cqe* cqe = ring.peek_cqe()) {
      const uint64_t k = cqe->user_data;
      const int32_t res = cqe->res;
      ring.cqe_seen();
      // After the first failure the remaining completions are still consumed, but no longer looked
      // at, and the first error is the one returned.
      if (!failed.ok()) continue;
      if (res < 0) {
        runtime::counter_bump(runtime::integrity_extra[IntegrityExtra::kPageReadErrors], 1);
        failed = io_conveyor::IoError::os(-res);
        continue;
      }
      // Tested before the slot table is indexed with a number that came from the ring.
      if (k >= slots) base::panic("scan_range_tiered_on_span: a completion names slot " + std::to_string(k) +
                                  " past the table of " + std::to_string(slots));
      // A short read is not resumed: the visitor expects whole pieces, so it ends the span as an
      // unexpected end of file.
      if (slots_[k].busy && static_cast<uint64_t>(res) < slots_[k].length) {
        runtime::counter_bump(runtime::integrity_extra[IntegrityExtra::kShortPageReads], 1);
        failed = io_conveyor::IoError::msg(kShortSpanReadText, io_conveyor::IoError::Kind::kUnexpectedEof);
        continue;
      }
      completed.push_back(k);
    }
    // The ring learns here that all the entries seen above are consumed, and this has to happen on
    // the failure path too.
    ring.cq_publish();
    if (!failed.ok()) return failed;
    runtime::counter_bump(runtime::snapshot[Snapshot::kPageReadCompletions], completed.size());
    for (uint64_t k : completed) {
      if (!slots_[k].busy) base::panic("completed slot was in flight");
    }
    return {};
  }

  // The bytes lie in the slot's part of the ring buffer and hold only until the slot is reused, so
  // a visitor must copy what it wants to keep. Admission comes after the visit and reads the same
  // bytes, which the visitor gets as const.
  void visit_slot(io::PoolGuard& lease, uint64_t k, const ReadSlot& s) {
    runtime::disk_read_add(shard_.belt_file_key, s.length);
    const uint8_t* bytes = lease.buf() + k * kSpanPiece;
    const uint64_t t0 = now_ns();
    visit_(s.offset, bytes, s.length);
    runtime::counter_bump(runtime::op_extra[OpExtra::kTieredVisitNs], now_ns() - t0);
    record_device(s.offset, s.length);
    if (admit_) admit_piece(s.offset, bytes, s.length);
  }

  void record_device(uint64_t offset, uint64_t length) {
    io::TierStats& tier = shard_.tier;
    if (!tier.recording()) return;
    const uint64_t pages = length / io::kPageSize;
    for (uint64_t i = 0; i < pages; ++i) tier.note_disk_read(offset + i * io::kPageSize);
    tier.add_disk_pages(pages);
  }

  void admit_piece(uint64_t offset, const uint8_t* bytes, uint64_t length) {
    if (length < io::kPageSize) return;
    // Read once for the whole piece. A log page is admitted only if it lies wholly below this end,
    // and since offsets rise, the first page past it ends the loop. The test against the maximum
    // keeps q + kPageSize from wrapping to a small value that would pass.
    const uint64_t durable = shard_.durable_end.load(std::memory_order_acquire);
    for (uint64_t i = 0; i < length / io::kPageSize; ++i) {
      const uint64_t q = offset + i * io::kPageSize;
      if (src_.kind == belt::kKindLog && (q > std::numeric_limits<uint64_t>::max() - io::kPageSize ||
                                          q + io::kPageSize > durable)) {
        break;
      }
      // Another reader may have admitted the page since gather_runs missed it.
      if (belt_.lookup(src_.file_key, src_.kind, q)) continue;
      belt_.admit(src_.file_key, src_.kind, q, belt::PageRef::new_single(bytes + i * io::kPageSize),
                  belt::kOriginDemand, 0, belt::kNoClass, src_.epoch, src_.expected);
    }
  }

 private:
  const io::ShardPages& shard_;
  const SpanSource& src_;
  bool admit_;
  SpanVisitor visit_;
  belt::Belt& belt_;
  std::vector<ReadSlot> slots_;
  struct Resubmit {
    uint64_t slot, length, offset;
  };
  std::vector<Resubmit> resubmit_;
};

// Visits the pages of [s, e) resident on the belt (when armed) and appends
// the runs of the others to `runs`.
void gather_runs(const io::ShardPages& shard, const SpanSource& source, uint64_t s, uint64_t e, bool armed,
                 SpanVisitor& visitor, std::vector<Run>& runs) {
  // Needs s < e, both page-aligned, as span_start delivers them. Neighbouring misses are joined
  // into one run: of pages 0 to 5 with 0 and 3 resident, the runs are [1, 3) and [4, 6).
  belt::Belt& belt = shard.belt();
  if (armed) {
    uint64_t hits = 0;
    // The first page of the run of misses being gathered, kNoRun when none.
    constexpr uint64_t kNoRun = std::numeric_limits<uint64_t>::max();
    uint64_t open = kNoRun;
    // The pages are looked up a piece at a time, each stripe locked once per
    // piece, and visited in order from the handles.
    std::vector<belt::PageRef> refs(std::min<uint64_t>((e - s) / io::kPageSize, belt::Belt::kLookupManyPages));
    for (uint64_t piece = s; piece < e; piece += refs.size() * io::kPageSize) {
      const uint64_t n = std::min<uint64_t>((e - piece) / io::kPageSize, refs.size());
      belt.lookup_many(source.file_key, source.kind, piece, n, refs.data());
      for (uint64_t i = 0; i < n; ++i) {
        const uint64_t p = piece + i * io::kPageSize;
        // Moved out of the array so that the handle is dropped right after its page is visited,
        // not held until the next piece is looked up.
        belt::PageRef ref = std::move(refs[i]);
        if (!ref) {
          if (open == kNoRun) open = p;
          continue;
        }
        if (open != kNoRun) {
          runs.push_back({open, p});
          open = kNoRun;
        }
        visitor(p, ref.data(), io::kPageSize);
        if (shard.tier.recording()) shard.tier.note_sighting(p);
        ++hits;
      }
    }
    // Misses that reach the end of the span have no later hit to close them.
    if (open != kNoRun) runs.push_back({open, e});
    runtime::counter_bump(runtime::snapshot[Snapshot::kRunPagesFromBelt], hits);
  } else {
    // With the belt unarmed no page is looked up and the whole span is read from the device.
    runs.push_back({s, e});
  }
}

// The page span of [start, end), the admission test of its reads and the
// counters every span bumps.
struct SpanStart {
  uint64_t s = 0, e = 0;
  bool armed = false, admit_pages = false;
};
SpanStart span_start(const io::ShardPages& shard, const SpanSource& source, uint64_t start, uint64_t end,
                     const SpanAdmit& admit) {
  SpanStart b;
  // Both ends round down. With page size P, [P/2, 3P + 5) becomes [0, 3P): the visitor also gets
  // the bytes before start on its page, and never the partial last page.
  b.s = start & ~(io::kPageSize - 1);
  b.e = end & ~(io::kPageSize - 1);
  if (b.s >= b.e) return b;
  belt::Belt& belt = shard.belt();
  b.armed = belt.armed() && !source.bypass_belt;
  runtime::counter_bump(runtime::sat_extra[SatExtra::kTieredSpanBytes], b.e - b.s);
  if (b.armed) {
    // With tag 1 the caller's own figure is tested in place of this span's length, so the parts of
    // a larger scan can all get the same answer.
    const uint64_t figure = admit.tag == 1 ? admit.admit_figure : b.e - b.s;
    // The limit is half of all the stripes' budgets together: with 1 GiB in total, a figure of
    // exactly 512 MiB is still admitted and one byte more is not. The product is taken in 128 bits
    // so that it cannot overflow.
    const unsigned __int128 half = static_cast<unsigned __int128>(belt.stripe_budget()) * belt::kBeltStripeCount / 2;
    b.admit_pages = figure <= half;
  }
  runtime::counter_bump(runtime::op_extra[OpExtra::kTieredSpans], 1);
  return b;
}

}  // namespace

SpanSource span_source_log(const io::ShardPages& shard) {
  SpanSource s{belt::kKindLog, shard.log_fd, nullptr, 0};
  s.file_key = shard.belt_file_key;
  return s;
}

SpanSource span_source_image(const io::ShardPages& shard, const io::DataFiles& files) {
  SpanSource s{belt::kKindImage, files.fd_direct, &shard.image_generation, files.epoch};
  s.file_key = shard.belt_file_key;
  return s;
}

// bypass_belt keeps the belt unarmed in span_start, and admission is decided only when armed, so
// these pages are neither looked up, admitted nor read ahead. Without it they would be handled as
// kKindImage pages like those of the first image.
SpanSource span_source_second_image(int fd) {
  SpanSource s{belt::kKindImage, fd, nullptr, 0};
  s.bypass_belt = true;
  return s;
}

SpanSource span_source_column(const io::ShardPages& shard, int fd, uint64_t checkpoint_generation) {
  SpanSource s{belt::kKindColumn, fd, &shard.checkpoint_generation, checkpoint_generation};
  s.file_key = shard.belt_file_key;
  return s;
}

uint64_t span_disk_device(uint64_t slot) noexcept { return g_disk_devices[slot % runtime::kDiskSlots].load(); }

void span_note_disk_device(uint64_t file_key, int fd) noexcept {
  std::atomic<uint64_t>& cell = g_disk_devices[file_key % runtime::kDiskSlots];
  // The first device noted for a slot stays. A failed fstat leaves 0, so a later span tries again,
  // and the exchange lets only one of several racing threads store its value.
  if (cell.load(std::memory_order_acquire) != 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_dev != 0) {
    uint64_t zero = 0;
    cell.compare_exchange_strong(zero, st.st_dev);
  }
}

io_conveyor::IoStatus scan_range_tiered_on_span(const io::ShardPages& shard, const SpanSource& source, uint64_t start,
                                   uint64_t end, const SpanAdmit& admit, SpanVisitor visitor, io::RingPool* pool) {
  const SpanStart b = span_start(shard, source, start, end, admit);
  const uint64_t s = b.s, e = b.e;
  if (s >= e) return {};
  const bool armed = b.armed, admit_pages = b.admit_pages;
  uint64_t t0 = now_ns();

  std::vector<Run> runs;
  gather_runs(shard, source, s, e, armed, visitor, runs);
  uint64_t t1 = now_ns();
  runtime::counter_bump(runtime::op_extra[OpExtra::kTieredBeltNs], t1 - t0);

  // A span found whole on the belt takes no ring.
  if (!runs.empty()) {
    uint64_t missing = 0;
    for (const Run& r : runs) missing += r.end - r.start;
    if (armed && missing >= io::kPageSize) {
      runtime::counter_bump(runtime::snapshot[Snapshot::kRunPagesToDevice], missing / io::kPageSize);
    }
    // One slot per whole piece missing, at least 1, capped by the queue depth and kSpanMaxDepth:
    // 5.5 pieces missing give 5 slots, half a piece gives 1.
    uint64_t depth = std::min({std::max<uint64_t>(missing / kSpanPiece, 1), io::uring_qd(32), kSpanMaxDepth});
    // With a budget the slots stay at the span's depth, so that pieces can be
    // in flight while landed ones are visited; max_pieces bounds the flight.
    const uint64_t limit = admit.max_pieces > 0 ? std::min(depth, admit.max_pieces) : depth;
    if (admit.budget == nullptr) depth = limit;
    SpanRing ring;
    if (io_conveyor::IoStatus st = ring.take(admit, pool != nullptr ? *pool : io::scan_ring_pool()); !st.ok()) return st;
    // Slot offsets are computed from the depth alone, so with a smaller buffer the last slots
    // would lie outside it.
    if (ring.guard().buf_len() < depth * kSpanPiece) {
      base::panic("scan_range_tiered_on_span: a ring buffer of " + std::to_string(ring.guard().buf_len()) +
                  " B holds fewer than " + std::to_string(depth) + " slots of 1 MiB (wrong pool class)");
    }
    span_note_disk_device(shard.belt_file_key, source.fd);
    SpanRead reader(shard, source, admit_pages, visitor);
    for (const Run& r : runs) {
      const io_conveyor::IoStatus status = admit.budget != nullptr
                                               ? reader.read_run_budget(ring.guard(), r, depth, limit, *admit.budget)
                                               : reader.read_run(ring.guard(), r, depth);
      if (!status.ok()) return status;
    }
  }
  runtime::counter_bump(runtime::op_extra[OpExtra::kTieredReadNs], now_ns() - t1);

  // Reads on past the span only when its pages were admitted, under the shard's own file key. With
  // tag 1 that waits for the span that reaches scan_end, so that inner spans of a scan do not
  // prefetch what the next span reads anyway.
  if (admit_pages && source.file_key == shard.belt_file_key && (admit.tag != 1 || e >= admit.scan_end)) {
    std::vector<uint64_t> ahead = io::belt_lookup_batch(shard, e, source.kind, kSpanReadAheadPages);
    if (!ahead.empty()) io::tier_prefetch_admitbatch(shard, source.fd, source.kind, ahead);
  }
  return {};
}

io_conveyor::IoStatus scan_spans_tiered_on_source(const io::ShardPages& shard, const SpanSource& source,
                                                  SpanFeed& feed, const SpanAdmit& admit, SpanVisitor visitor,
                                                  io::RingPool* pool) {
  // Without a budget each span is scanned by itself, in feed order, with its own ring lease, and
  // its reads end before the next span starts.
  if (admit.budget == nullptr) {
    for (uint64_t a = 0, z = 0; feed.next(a, z);) {
      if (io_conveyor::IoStatus st = scan_range_tiered_on_span(shard, source, a, z, admit, visitor, pool); !st.ok()) {
        return st;
      }
    }
    return {};
  }
  const uint64_t t_start = now_ns();
  uint64_t belt_ns = 0;
  // How much the feed will miss is not known yet, so the slots take the largest depth instead of
  // being sized by the missing bytes.
  const uint64_t slots = std::min(io::uring_qd(32), kSpanMaxDepth);
  const uint64_t limit = admit.max_pieces > 0 ? std::min(slots, admit.max_pieces) : slots;
  SpanRing ring;
  SpanRead reader(shard, source, false, visitor);
  bool admit_pages = false, any = false;
  uint64_t last_end = 0;
  std::vector<Run> runs;
  size_t at = 0;
  // The next run of misses, gathered span by span as the reads reach it.
  auto next_run = [&](Run& r) -> bool {
    // Loops because a span that is empty or wholly resident adds no run; only the end of the feed
    // makes this return false.
    while (at == runs.size()) {
      runs.clear();
      at = 0;
      uint64_t a = 0, z = 0;
      if (!feed.next(a, z)) return false;
      const SpanStart b = span_start(shard, source, a, z, admit);
      if (b.s >= b.e) continue;
      if (!any) {
        // Admission follows admit_figure, the same for every span of the feed.
        admit_pages = b.admit_pages;
        reader.set_admit(admit_pages);
        any = true;
      }
      const uint64_t t0 = now_ns();
      // Visits the hits of the next span at once, possibly while pieces of earlier spans are still
      // in flight, so visits of different spans can mix.
      gather_runs(shard, source, b.s, b.e, b.armed, visitor, runs);
      belt_ns += now_ns() - t0;
      uint64_t missing = 0;
      for (const Run& run : runs) missing += run.end - run.start;
      if (b.armed && missing >= io::kPageSize) {
        runtime::counter_bump(runtime::snapshot[Snapshot::kRunPagesToDevice], missing / io::kPageSize);
      }
      // Set for wholly resident spans too, so that the read-ahead below starts after the last span
      // of the feed.
      last_end = b.e;
    }
    r = runs[at++];
    return true;
  };
  // The ring is leased when the first run needs it, so that spans the belt
  // holds whole take none.
  Run first{0, 0};
  if (next_run(first)) {
    if (io_conveyor::IoStatus st = ring.take(admit, pool != nullptr ? *pool : io::scan_ring_pool()); !st.ok()) return st;
    if (ring.guard().buf_len() < slots * kSpanPiece) {
      base::panic("scan_spans_tiered_on_source: a ring buffer of " + std::to_string(ring.guard().buf_len()) +
                  " B holds fewer than " + std::to_string(slots) + " slots of 1 MiB (wrong pool class)");
    }
    span_note_disk_device(shard.belt_file_key, source.fd);
    // next_run has already used up the first run to find out whether a ring is needed, so it is
    // handed over again before the others.
    bool first_given = false;
    auto feed_runs = [&](Run& r) -> bool {
      if (!first_given) {
        first_given = true;
        r = first;
        return true;
      }
      return next_run(r);
    };
    if (io_conveyor::IoStatus st = reader.read_runs_budget(ring.guard(), feed_runs, slots, limit, *admit.budget);
        !st.ok()) {
      return st;
    }
  }
  runtime::counter_bump(runtime::op_extra[OpExtra::kTieredBeltNs], belt_ns);
  // next_run works inside the reads, so its belt time is taken out of the total: 10 ms in all with
  // 3 ms on the belt counts as 7 ms of reading, visits of the pieces included.
  runtime::counter_bump(runtime::op_extra[OpExtra::kTieredReadNs], now_ns() - t_start - belt_ns);
  if (admit_pages && source.file_key == shard.belt_file_key && (admit.tag != 1 || last_end >= admit.scan_end)) {
    std::vector<uint64_t> ahead = io::belt_lookup_batch(shard, last_end, source.kind, kSpanReadAheadPages);
    if (!ahead.empty()) io::tier_prefetch_admitbatch(shard, source.fd, source.kind, ahead);
  }
  return {};
}

}  // namespace orvane_engine::scan
