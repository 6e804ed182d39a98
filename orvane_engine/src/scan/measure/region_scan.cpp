/*
 * Cuts a byte range of a log into 1 MiB runs, answers the runs that the belt holds whole, and
 * sends the rest to the device through one leased ring. Exclusive-or joins the two sources, so
 * neither completion order nor the mix of belt and device changes the checksum word. The ring is
 * leased and the slot count fixed before the reader starts, since a run's bytes live in its slot
 * until they are consumed. An error ends the scan without an answer, even when some runs were
 * already folded.
 */
#include "orvane_engine/src/scan/measure/region_scan.hpp"

#include <cstring>
#include <limits>
#include <vector>

#include "base/src/panic.hpp"
#include "orvane_engine/src/belt/belt.hpp"
#include "orvane_engine/src/io/page_read.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/scan/scan_span.hpp"
#include "orvane_engine/src/store/engine.hpp"

namespace orvane_engine::scan {

namespace {

using runtime::IntegrityExtra;
using runtime::Snapshot;
using io::IoError;
using io::IoResult;
using io::IoStatus;
using io::kPageSize;

struct Run {
  uint64_t offset;
  uint64_t length;
};

uint64_t first_word(const uint8_t* page) {
  uint64_t v;
  std::memcpy(&v, page, 8);
  return v;
}

// The belt pass over one run: the checksum of its pages when every one is
// resident, nothing at the first miss (a run is never split between the
// belt and the device).
std::optional<uint64_t> run_from_belt(const io::ShardPages& pages, belt::Belt& belt, const Run& run) {
  // The references are collected first, and folding waits until the whole run is known to be
  // resident. Without this delay, the pages before a miss would be noted as sightings here and
  // noted again when the run is read from the device.
  std::vector<belt::PageRef> held;
  held.reserve(run.length / kPageSize);
  for (uint64_t p = run.offset; p < run.offset + run.length; p += kPageSize) {
    belt::PageRef ref = belt.lookup(pages.belt_file_key, belt::kKindLog, p);
    if (!ref) return std::nullopt;
    held.push_back(std::move(ref));
  }
  uint64_t x = 0;
  for (size_t i = 0; i < held.size(); ++i) {
    x ^= first_word(held[i].data());
    if (pages.tier.recording()) pages.tier.note_sighting(run.offset + i * kPageSize);
  }
  return x;
}

class RegionRead {
 public:
  RegionRead(const io::ShardPages& pages, io::PoolGuard& lease, bool admit)
      : pages_(pages), lease_(lease), admit_(admit), belt_(pages.belt()) {}

  IoStatus submit(uint64_t slot, const Run& run) {
    io::RawRing& ring = lease_.ring();
    io_uring_sqe* sqe = ring.get_sqe();
    if (sqe == nullptr) return IoError::msg("sq full");
    // The slot number does two jobs: it places the read at slot * 1 MiB in the leased buffer, and
    // it comes back as the completion's user data. Slot 3 reads into the bytes from 3 MiB on.
    io::prep_lease_read(sqe, lease_, pages_.log_fd, run.offset, slot * kRegionRun, static_cast<uint32_t>(run.length),
                        slot);
    // Counts one per request, not per page: a full run of 256 pages adds 1 here.
    runtime::counter_bump(runtime::snapshot[Snapshot::kDevicePageReads], 1);
    return {};
  }

  // Reads every run of `runs`, `depth` at a time; the checksum of their
  // pages goes into `x` and their lengths into `bytes`.
  IoStatus read_all(const std::vector<Run>& runs, uint64_t depth, uint64_t& x, uint64_t& bytes) {
    std::vector<size_t> slot_run(depth, 0);
    std::vector<bool> busy(depth, false);
    size_t next = 0;
    uint64_t in_flight = 0;
    // Fills the slots first; after that `next` is the first run not yet submitted. With 5 runs and
    // depth 2, slots 0 and 1 take runs 0 and 1, and whichever completes first takes run 2.
    for (; next < runs.size() && next < depth; ++next) {
      if (IoStatus st = submit(next, runs[next]); !st.ok()) return st;
      slot_run[next] = next;
      busy[next] = true;
      ++in_flight;
    }
    std::vector<uint64_t> completed;
    io::RawRing& ring = lease_.ring();
    while (in_flight > 0) {
      // A signal that interrupts the wait ends nothing: the reads go on.
      IoResult<uint32_t> n = io::uring_enter_retrying(ring, 1);
      if (!n.ok()) return n.error();
      completed.clear();
      IoStatus failed;
      while (io_uring_cqe* cqe = ring.peek_cqe()) {
        const uint64_t slot = cqe->user_data;
        const int32_t res = cqe->res;
        ring.cqe_seen();
        if (slot >= depth || !busy[slot]) base::panic("completed slot was in flight");
        if (res < 0) {
          runtime::counter_bump(runtime::integrity_extra[IntegrityExtra::kPageReadErrors], 1);
          failed = IoError::os(-res);
          break;
        }
        if (static_cast<uint64_t>(res) < runs[slot_run[slot]].length) {
          runtime::counter_bump(runtime::integrity_extra[IntegrityExtra::kShortPageReads], 1);
          failed = IoError::msg(kShortRegionReadText, IoError::Kind::kUnexpectedEof);
          break;
        }
        runtime::counter_bump(runtime::snapshot[Snapshot::kPageReadCompletions], 1);
        completed.push_back(slot);
      }
      ring.cq_publish();
      // A failure drops the completions gathered in this round, so neither `x` nor `bytes`
      // includes them.
      if (!failed.ok()) return failed;
      for (uint64_t slot : completed) {
        const Run& run = runs[slot_run[slot]];
        // Consuming must come before the refill: the next submit aims the device at the same 1 MiB
        // of buffer and would overwrite pages not yet folded.
        consume(slot, run, x);
        if (pages_.tier.recording()) pages_.tier.add_disk_pages(run.length / kPageSize);
        runtime::disk_read_add(pages_.belt_file_key, run.length);
        // A refilled slot stays busy and leaves `in_flight` unchanged. Only a slot with no run
        // left to take lowers it, which is what ends the outer loop.
        if (next < runs.size()) {
          if (IoStatus st = submit(slot, runs[next]); !st.ok()) return st;
          slot_run[slot] = next++;
        } else {
          busy[slot] = false;
          --in_flight;
        }
        bytes += run.length;
      }
    }
    return {};
  }

 private:
  void consume(uint64_t slot, const Run& run, uint64_t& x) {
    const uint8_t* base = lease_.buf() + slot * kRegionRun;
    const uint64_t durable = pages_.durable_end.load(std::memory_order_acquire);
    for (uint64_t i = 0; i < run.length / kPageSize; ++i) {
      const uint64_t at = run.offset + i * kPageSize;
      const uint8_t* page = base + i * kPageSize;
      if (pages_.tier.recording()) pages_.tier.note_disk_read(at);
      // Only a page that lies wholly below the durable end may enter the belt.
      if (admit_ && at + kPageSize <= durable) {
        belt_.admit(pages_.belt_file_key, belt::kKindLog, at, belt::PageRef::new_single(page), belt::kOriginDemand, 0,
                    belt::kNoClass, nullptr, 0);
      }
      x ^= first_word(page);
    }
  }

  const io::ShardPages& pages_;
  io::PoolGuard& lease_;
  bool admit_;
  belt::Belt& belt_;
};

}  // namespace

uint64_t region_queue_depth(uint64_t queue_depth) {
  const uint64_t asked = queue_depth == 0 ? kRegionSlots : std::clamp<uint64_t>(queue_depth, 8, kRegionSlots);
  // The second cap is needed because the override can exceed the slots: 0 asks for 64, 3 becomes
  // 8, and an override of 256 is cut back to 64.
  return std::min<uint64_t>(io::uring_qd(asked), kRegionSlots);
}

IoResult<RegionAnswer> scan_region_uring(store::ShardEngine& engine, uint64_t offset, uint64_t length, uint64_t queue_depth,
                                         io::RingPool* pool, belt::Belt* belt) {
  const uint64_t start = offset & ~(kPageSize - 1);
  // A length that would carry the end past 2^64 reads to the durable end.
  const uint64_t asked_end = length > std::numeric_limits<uint64_t>::max() - offset ? std::numeric_limits<uint64_t>::max()
                                                                                    : offset + length;
  // Both ends go down to a page, so a partial last page is left out: offset 5000 and length 10000
  // give [4096, 12288), two pages, when the durable end lies beyond.
  const uint64_t end = std::min(engine.durable_end.load(std::memory_order_acquire), asked_end) & ~(kPageSize - 1);
  if (end <= start) return RegionAnswer{};
  const uint64_t depth = region_queue_depth(queue_depth);

  // A region longer than one run reads into a buffer on transparent huge
  // pages: each 1 MiB read then reaches the device as one request instead of
  // two halves cut at its segment limit, and neighbouring reads merge. On a
  // quiet device that doubled the rate at 256 MiB (3.8 against 1.95 GB/s)
  // and beat the small-page buffer in every round at 4 GiB; a region of one
  // run or less is a single request either way.
  io::RingPool& fallback = end - start >= kRegionWholeRequests ? io::sweep_ring_pool() : io::scan_ring_pool();
  IoResult<io::PoolGuard> lease = io::ring_pool_take(pool != nullptr ? *pool : fallback);
  if (!lease.ok()) return lease.error();
  io::PoolGuard& guard = lease.value();
  if (guard.buf_len() < kRegionSlots * kRegionRun) {
    base::panic("scan_region_uring: a ring buffer of " + std::to_string(guard.buf_len()) +
                " B holds fewer than 64 slots of 1 MiB (wrong pool class)");
  }
  const io::ShardPages pages = engine.pages(belt);
  span_note_disk_device(pages.belt_file_key, pages.log_fd);

  std::vector<Run> runs;
  runs.reserve((end - start + kRegionRun - 1) / kRegionRun);
  // The last run may be short: 2.5 MiB give two full runs and one of 512 KiB.
  for (uint64_t at = start; at < end; at += kRegionRun) runs.push_back({at, std::min(kRegionRun, end - at)});

  belt::Belt& cache = pages.belt();
  const bool armed = cache.armed();
  bool admit = false;
  if (armed) {
    // The product is taken in 128 bits so that a large stripe budget cannot wrap and make the half
    // look small. The test uses the region's full size, resident pages included.
    const unsigned __int128 half = static_cast<unsigned __int128>(cache.stripe_budget()) * belt::kBeltStripeCount / 2;
    admit = end - start <= half;
  }

  RegionAnswer answer;
  if (armed) {
    std::vector<Run> missing;
    for (const Run& run : runs) {
      const uint64_t run_pages = run.length / kPageSize;
      if (const std::optional<uint64_t> x = run_from_belt(pages, cache, run)) {
        answer.checksum ^= *x;
        answer.bytes += run.length;
        runtime::counter_bump(runtime::snapshot[Snapshot::kRunPagesFromBelt], run_pages);
      } else {
        runtime::counter_bump(runtime::snapshot[Snapshot::kRunPagesToDevice], run_pages);
        missing.push_back(run);
      }
    }
    runs.swap(missing);
    // A region answered wholly by the belt ends here, so the read-ahead below follows only scans
    // that had to reach the device.
    if (runs.empty()) return answer;
  }

  RegionRead reader(pages, guard, admit);
  if (IoStatus st = reader.read_all(runs, depth, answer.checksum, answer.bytes); !st.ok()) return st.error();
  if (admit) {
    std::vector<uint64_t> ahead = io::belt_lookup_batch(pages, end, belt::kKindLog, kSpanReadAheadPages);
    if (!ahead.empty()) io::tier_prefetch_admitbatch(pages, pages.log_fd, belt::kKindLog, ahead);
  }
  return answer;
}

}  // namespace orvane_engine::scan
