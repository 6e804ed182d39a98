#include "orvane_engine/src/store/log_walk.hpp"

#include <linux/io_uring.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/src/panic.hpp"
#include "orvane_engine/src/io/file_io.hpp"
#include "orvane_engine/src/belt/belt.hpp"

namespace orvane_engine::store {

namespace {

using enum runtime::Snapshot;
using io::IoError;
using io::IoResult;
using io::IoStatus;
using io::kPageSize;

constexpr uint64_t kNoSlot = ~uint64_t{0};

uint64_t page_floor(uint64_t v) { return v & ~(kPageSize - 1); }

// pread until `len` bytes are in, through partial and interrupted reads.
IoStatus pread_exact(int fd, uint8_t* buf, uint64_t len, uint64_t offset) {
  uint64_t got = 0;
  while (got < len) {
    const ssize_t n = ::pread(fd, buf + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::os(errno);
    }
    if (n == 0) {
      return IoError::msg("log read: the file ends at byte " + std::to_string(offset + got) + " before byte " +
                              std::to_string(offset + len),
                          IoError::Kind::kUnexpectedEof);
    }
    got += static_cast<uint64_t>(n);
  }
  return {};
}

// uring_enter, waited through interruptions.
IoStatus enter(io::RawRing& ring, uint32_t min_complete) {
  for (;;) {
    IoResult<uint32_t> n = io::uring_enter(ring, min_complete);
    if (n.ok()) return {};
    const IoError& e = n.error();
    if (e.kind != IoError::Kind::kOs || e.os_error != EINTR) return e;
  }
}

// The visitor's answer as the walk's: stopped or not, or its error.
IoResult<bool> stopped_by(const ChunkStep& step) {
  if (step.failed()) return IoError::msg(step.text(), IoError::Kind::kOther);
  return !step.goes_on();
}

void record_device_chunk(io::TierStats& tier, const LogChunkPlan& plan, uint64_t chunk) {
  if (!tier.recording()) return;
  const uint64_t pages = plan.pages(chunk);
  for (uint64_t k = 0; k < pages; ++k) tier.note_disk_read(plan.offset(chunk) + k * kPageSize);
  tier.add_disk_pages(pages);
}

// One walk over a planned span.
class Walk {
 public:
  Walk(const LogWalkSource& source, const LogChunkPlan& plan, const ChunkVisitor& visit)
      : src_(source), plan_(plan), visit_(visit), belt_(source.pages.belt()) {
    const uint64_t n = plan_.count();
    resident_.assign(n, false);
    if (belt_.armed()) {
      uint64_t hit_pages = 0, miss_pages = 0;
      for (uint64_t i = 0; i < n; ++i) {
        resident_[i] = log_chunk_all_resident(src_, plan_, i);
        (resident_[i] ? hit_pages : miss_pages) += plan_.pages(i);
      }
      runtime::counter_bump(runtime::snapshot[kRunPagesFromBelt], hit_pages);
      runtime::counter_bump(runtime::snapshot[kRunPagesToDevice], miss_pages);
      const unsigned __int128 bound = static_cast<unsigned __int128>(kWalkAdmitStripes) * belt_.stripe_budget();
      fits_belt_ = plan_.end - plan_.start <= bound;
    }
  }

  // Whether the visitor stopped the walk, or the first error.
  IoResult<bool> run() {
    const bool any_device = std::find(resident_.begin(), resident_.end(), false) != resident_.end();
    IoResult<bool> out = false;
    if (!any_device) {
      out = visit_in_order();
    } else {
      io::RingPool& pool = src_.ring_pool != nullptr ? *src_.ring_pool : io::scan_ring_pool();
      IoResult<io::PoolGuard> lease = io::ring_pool_take(pool);
      out = lease.ok() ? through_ring(lease.value()) : visit_in_order();
    }
    if (out.ok()) read_ahead();
    return out;
  }

 private:
  ChunkStep visit(uint64_t chunk, const uint8_t* bytes) {
    const LogChunk c{std::span<const uint8_t>(bytes, plan_.length(chunk)), plan_.offset(chunk), plan_.start,
                     plan_.end};
    return visit_(c);
  }

  uint8_t* buffer() {
    if (buf_.addr() == nullptr) buf_ = io::page_buf_alloc(kLogChunkBytes);
    return buf_.addr();
  }

  // A resident chunk: copied, visited, recorded as sightings.
  IoResult<bool> resident_chunk(uint64_t chunk) {
    if (src_.resident_in_place) return resident_pages(chunk);
    uint8_t* dst = buffer();
    if (IoStatus st = log_chunk_copy_resident(src_, plan_, chunk, dst); !st.ok()) return st.error();
    const ChunkStep step = visit(chunk, dst);
    tier_stats_record_chunk(src_.pages.tier, plan_, chunk);
    return stopped_by(step);
  }

  // The same, each page visited where the belt holds it; a page that left
  // the belt since the chunk was judged resident is read from the device into
  // the buffer, as the copy does.
  IoResult<bool> resident_pages(uint64_t chunk) {
    // One lookup for the chunk's pages: a lock per stripe, not per page.
    std::vector<belt::PageRef>& refs = page_refs_;
    refs.resize(plan_.pages(chunk));
    belt_.lookup_many(src_.pages.belt_file_key, belt::kKindLog, plan_.offset(chunk), refs.size(), refs.data());
    ChunkStep step = ChunkStep::go_on();
    for (uint64_t k = 0; k < plan_.pages(chunk) && step.goes_on(); ++k) {
      const uint64_t page = plan_.offset(chunk) + k * kPageSize;
      const uint8_t* bytes = refs[k] ? refs[k].data() : nullptr;
      if (bytes == nullptr) {
        uint8_t* dst = buffer();
        runtime::counter_bump(runtime::snapshot[kDevicePageReads], 1);
        if (IoStatus st = pread_exact(src_.pages.log_fd, dst, kPageSize, page); !st.ok()) return st.error();
        runtime::counter_bump(runtime::snapshot[kPageReadCompletions], 1);
        runtime::disk_read_add(src_.pages.belt_file_key, kPageSize);
        bytes = dst;
      }
      step = visit_(LogChunk{std::span<const uint8_t>(bytes, kPageSize), page, plan_.start, plan_.end});
    }
    // The chunk's pages are let go before the next chunk is looked up.
    for (belt::PageRef& ref : refs) ref.reset();
    tier_stats_record_chunk(src_.pages.tier, plan_, chunk);
    return stopped_by(step);
  }

  // Every chunk in order, from the belt or with positional reads into one
  // buffer: the walk without a ring.
  IoResult<bool> visit_in_order() {
    for (uint64_t i = 0; i < plan_.count(); ++i) {
      IoResult<bool> stopped = resident_[i] ? resident_chunk(i) : positional_chunk(i);
      if (!stopped.ok() || stopped.value()) return stopped;
    }
    return false;
  }

  IoResult<bool> positional_chunk(uint64_t chunk) {
    uint8_t* dst = buffer();
    const uint64_t len = plan_.length(chunk);
    runtime::counter_bump(runtime::snapshot[kDevicePageReads], 1);
    if (IoStatus st = pread_exact(src_.pages.log_fd, dst, len, plan_.offset(chunk)); !st.ok()) return st.error();
    runtime::counter_bump(runtime::snapshot[kPageReadCompletions], 1);
    runtime::disk_read_add(src_.pages.belt_file_key, len);
    const ChunkStep step = visit(chunk, dst);
    record_device_chunk(src_.pages.tier, plan_, chunk);
    return stopped_by(step);
  }

  // Pages of a chunk read from the device that are durable and not yet on the
  // belt are admitted, when the whole walk fits the belt's bound.
  void admit_chunk(uint64_t chunk, const uint8_t* bytes) {
    if (!fits_belt_) return;
    const uint64_t durable = src_.pages.durable_end.load(std::memory_order_acquire);
    for (uint64_t k = 0; k < plan_.pages(chunk); ++k) {
      const uint64_t page = plan_.offset(chunk) + k * kPageSize;
      if (page + kPageSize > durable) break;
      if (belt_.lookup(src_.pages.belt_file_key, belt::kKindLog, page)) continue;
      belt_.admit(src_.pages.belt_file_key, belt::kKindLog, page, belt::PageRef::new_single(bytes + k * kPageSize),
                  belt::kOriginDemand, 0, belt::kNoClass);
    }
  }

  // Up to 64 chunk reads in flight through the leased ring, one 1 MiB slot
  // each; chunks are visited in log order whatever order the reads complete
  // in, and a slot is reused only once its chunk has been visited.
  IoResult<bool> through_ring(io::PoolGuard& lease) {
    io::RawRing& ring = lease.ring();
    const uint64_t n = plan_.count();
    std::vector<uint64_t> reads;
    for (uint64_t i = 0; i < n; ++i) {
      if (!resident_[i]) reads.push_back(i);
    }
    const uint64_t buffer_slots = lease.buf_len() / kLogChunkBytes;
    if (buffer_slots == 0) {
      base::panic("for_each_log_chunk: a ring buffer of " + std::to_string(lease.buf_len()) +
                  " B holds no 1 MiB chunk slot (wrong pool class)");
    }
    const uint64_t window = std::min<uint64_t>({kLogChunkReadsInFlight, reads.size(), buffer_slots});
    std::vector<uint64_t> slot_chunk(window, kNoSlot);
    std::vector<uint64_t> chunk_slot(n, kNoSlot);
    std::vector<bool> done(n, false);
    size_t next = 0;
    uint64_t in_flight = 0;

    const auto submit = [&](uint64_t slot) -> IoStatus {
      if (next == reads.size()) return {};
      const uint64_t chunk = reads[next];
      io_uring_sqe* sqe = ring.get_sqe();
      if (sqe == nullptr) return IoError::msg("sq full");
      // The chunk's length is whole pages already.
      io::prep_lease_read(sqe, lease, src_.pages.log_fd, plan_.offset(chunk), slot * kLogChunkBytes,
                          static_cast<uint32_t>(plan_.length(chunk)), slot);
      slot_chunk[slot] = chunk;
      chunk_slot[chunk] = slot;
      ++next;
      ++in_flight;
      runtime::counter_bump(runtime::snapshot[kDevicePageReads], 1);
      return {};
    };

    // Files every completion now posted under its chunk; waits for one
    // first when asked.
    const auto harvest = [&](bool wait) -> IoStatus {
      if (IoStatus st = enter(ring, wait ? 1 : 0); !st.ok()) return st;
      IoStatus status;
      uint64_t harvested = 0;
      while (status.ok()) {
        io_uring_cqe* cqe = ring.peek_cqe();
        if (cqe == nullptr) break;
        const uint64_t slot = cqe->user_data;
        const int32_t res = cqe->res;
        ring.cqe_seen();
        ++harvested;
        --in_flight;
        if (slot >= window || slot_chunk[slot] == kNoSlot) base::panic("for_each_log_chunk: a completion for no slot");
        const uint64_t chunk = slot_chunk[slot];
        if (res < 0) {
          runtime::counter_bump(runtime::integrity_extra[runtime::IntegrityExtra::kPageReadErrors], 1);
          status = IoError::os(-res);
          break;
        }
        runtime::disk_read_add(src_.pages.belt_file_key, static_cast<uint64_t>(res));
        if (static_cast<uint64_t>(res) < plan_.length(chunk)) {
          runtime::counter_bump(runtime::integrity_extra[runtime::IntegrityExtra::kShortPageReads], 1);
          status = IoError::msg("short run read in for_each_log_chunk", IoError::Kind::kUnexpectedEof);
          break;
        }
        done[chunk] = true;
      }
      ring.cq_publish();
      runtime::counter_bump(runtime::snapshot[kPageReadCompletions], harvested);
      return status;
    };

    for (uint64_t slot = 0; slot < window; ++slot) {
      if (IoStatus st = submit(slot); !st.ok()) return st.error();
    }
    if (IoStatus st = enter(ring, 0); !st.ok()) return st.error();

    bool stopped = false;
    for (uint64_t i = 0; i < n && !stopped; ++i) {
      if (resident_[i]) {
        IoResult<bool> r = resident_chunk(i);
        if (!r.ok()) return r;
        stopped = r.value();
        continue;
      }
      while (!done[i]) {
        if (in_flight == 0) base::panic("for_each_log_chunk: waiting for a chunk that was never submitted");
        if (IoStatus st = harvest(true); !st.ok()) return st.error();
      }
      const uint64_t slot = chunk_slot[i];
      const uint8_t* bytes = lease.buf() + slot * kLogChunkBytes;
      const ChunkStep step = visit(i, bytes);
      record_device_chunk(src_.pages.tier, plan_, i);
      admit_chunk(i, bytes);
      IoResult<bool> r = stopped_by(step);
      if (!r.ok()) return r;
      stopped = r.value();
      if (!stopped) {
        slot_chunk[slot] = kNoSlot;
        if (IoStatus st = submit(slot); !st.ok()) return st.error();
        if (IoStatus st = enter(ring, 0); !st.ok()) return st.error();
      }
    }
    // A stopped walk still answers for the reads it left in flight.
    while (in_flight > 0) {
      if (IoStatus st = harvest(true); !st.ok()) return st.error();
    }
    return stopped;
  }

  // Past the walk's end: up to 64 durable pages that are not on the belt,
  // read ahead and admitted. Its failures are nobody's concern.
  void read_ahead() {
    if (!belt_.armed() || !fits_belt_) return;
    const std::vector<uint64_t> missing =
        io::belt_lookup_batch(src_.pages, plan_.end, belt::kKindLog, kWalkReadAheadPages);
    if (!missing.empty()) io::tier_prefetch_admitbatch(src_.pages, src_.pages.log_fd, belt::kKindLog, missing);
  }

  const LogWalkSource& src_;
  const LogChunkPlan plan_;
  const ChunkVisitor& visit_;
  belt::Belt& belt_;
  std::vector<bool> resident_;
  bool fits_belt_ = false;
  io::PageBuf buf_;  // resident copies and positional reads
  std::vector<belt::PageRef> page_refs_;  // a resident chunk's pages, visited in place
};

}  // namespace

io::IoResult<LogWalkSpan> for_each_log_chunk(const LogWalkSource& source, uint64_t from, uint64_t to,
                                             WalkBound bound, const ChunkVisitor& visit) {
  if (source.log_walks != nullptr) runtime::counter_add(*source.log_walks, 1);
  IoResult<uint64_t> size = io::file_size(source.pages.log_fd);
  if (!size.ok()) return size.error();
  uint64_t end = std::min(to, size.value());
  if (bound == WalkBound::kDurableEnd) end = std::min(end, source.pages.durable_end.load(std::memory_order_acquire));
  if (bound == WalkBound::kFileEnd) end = std::min(end, source.file_end_cap);
  end = page_floor(end);
  const uint64_t start = page_floor(from);
  LogWalkSpan span{start, end, false};
  if (end <= start) return span;
  Walk walk(source, LogChunkPlan{start, end}, visit);
  IoResult<bool> stopped = walk.run();
  if (!stopped.ok()) return stopped.error();
  span.stopped = stopped.value();
  return span;
}

bool log_chunk_all_resident(const LogWalkSource& source, const LogChunkPlan& plan, uint64_t chunk) {
  belt::Belt& belt = source.pages.belt();
  if (!belt.armed()) return false;
  for (uint64_t k = 0; k < plan.pages(chunk); ++k) {
    if (!belt.lookup(source.pages.belt_file_key, belt::kKindLog, plan.offset(chunk) + k * kPageSize)) return false;
  }
  return true;
}

io::IoStatus log_chunk_copy_resident(const LogWalkSource& source, const LogChunkPlan& plan, uint64_t chunk,
                                     uint8_t* buffer) {
  belt::Belt& belt = source.pages.belt();
  for (uint64_t k = 0; k < plan.pages(chunk); ++k) {
    const uint64_t page = plan.offset(chunk) + k * kPageSize;
    uint8_t* dst = buffer + k * kPageSize;
    belt::PageRef ref = belt.lookup(source.pages.belt_file_key, belt::kKindLog, page);
    if (ref) {
      std::memcpy(dst, ref.data(), kPageSize);
      continue;
    }
    // Evicted since the residency check: the device still has it.
    runtime::counter_bump(runtime::snapshot[kDevicePageReads], 1);
    if (IoStatus st = pread_exact(source.pages.log_fd, dst, kPageSize, page); !st.ok()) return st;
    runtime::counter_bump(runtime::snapshot[kPageReadCompletions], 1);
    runtime::disk_read_add(source.pages.belt_file_key, kPageSize);
  }
  return {};
}

void tier_stats_record_chunk(io::TierStats& tier, const LogChunkPlan& plan, uint64_t chunk) {
  if (!tier.recording()) return;
  for (uint64_t k = 0; k < plan.pages(chunk); ++k) tier.note_sighting(plan.offset(chunk) + k * kPageSize);
}

io::IoError grid_store_walker_refused(std::string_view operation) {
  return IoError::msg("grid_store_walker_refused: " + std::string(operation) +
                      " walks the log container by container and this store holds grid runs; use the grid reader");
}

}  // namespace orvane_engine::store
