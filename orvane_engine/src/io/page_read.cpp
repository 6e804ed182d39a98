#include "orvane_engine/src/io/page_read.hpp"

#include <linux/io_uring.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "orvane_engine/src/runtime/settings.hpp"
#include "base/src/panic.hpp"

namespace orvane_engine::io {

namespace {

using enum runtime::Snapshot;

constexpr uint64_t kMaxDepth = 256;

std::atomic<HandoffWait> g_handoff_wait{nullptr};

using PageSet = std::unordered_set<uint64_t, runtime::KeyedU64Hash>;

// The epoch cell and seen key a belt admission is checked against.
struct AdmitGuard {
  const std::atomic<uint64_t>* cell = nullptr;
  uint64_t seen = 0;
};

// Pages of the shard's data files are admitted only while the image they
// were read from is still the shard's: a replaced image must not leave stale
// pages on the belt. Pages of other descriptors of that class never match.
AdmitGuard data_files_guard(const ShardPages& shard, int fd) {
  const io::DataFileKey g = shard.key_for(fd);
  if (!g.guarded) return {};
  return {&shard.image_generation, g.key};
}

void admit(belt::Belt& belt, const ShardPages& shard, uint8_t kind, uint64_t page, PageRef ref, uint8_t origin,
           uint8_t source, const AdmitGuard& guard) {
  belt.admit(shard.belt_file_key, kind, page, std::move(ref), origin, source, belt::kNoClass, guard.cell, guard.seen);
}


// Raised while a foreground read holds its ring.
class ForegroundRead {
 public:
  ForegroundRead() : counted_(!thread_background_io) {
    if (counted_) runtime::gauge_add(foreground_reads_in_flight, 1);
  }
  ~ForegroundRead() {
    if (counted_) runtime::gauge_sub(foreground_reads_in_flight, 1);
  }
  ForegroundRead(const ForegroundRead&) = delete;
  ForegroundRead& operator=(const ForegroundRead&) = delete;

 private:
  bool counted_;
};

[[noreturn]] void wrong_pool_class(const char* who, uint64_t slots, uint64_t buf_len) {
  base::panic(std::string(who) + ": " + std::to_string(slots) + " slots x " + std::to_string(kPageSize) +
                         " B do not fit the ring's " + std::to_string(buf_len) +
                         " B registered buffer (wrong pool class)");
}

// One 4096-byte read of `offset` into `slot` of the leased ring's buffer.
bool prep_page_read(PoolGuard& lease, int fd, uint64_t offset, uint64_t slot) {
  io_uring_sqe* sqe = lease.ring().get_sqe();
  if (sqe == nullptr) return false;
  prep_lease_read(sqe, lease, fd, offset, slot * kPageSize, kPageSize, slot);
  return true;
}

uint8_t* slot_bytes(PoolGuard& lease, uint64_t slot) { return lease.buf() + slot * kPageSize; }

// Enters the ring until nothing is in flight, handing every whole or short
// completion to on_page(slot, short_read), which may refill the slot. A
// failed enter, a failed read or an error of on_page ends the wait (the
// ring's return drains what is still in flight).
template <class OnPage>
IoStatus harvest_pages(PoolGuard& lease, uint64_t& in_flight, runtime::Counter& disk_bytes, OnPage&& on_page) {
  RawRing& ring = lease.ring();
  while (in_flight > 0) {
    IoResult<uint32_t> entered = uring_enter(ring, 1);
    if (!entered.ok()) return entered.error();
    uint64_t harvested = 0;
    IoStatus status;
    while (status.ok()) {
      io_uring_cqe* cqe = ring.peek_cqe();
      if (cqe == nullptr) break;
      const uint64_t slot = cqe->user_data;
      const int32_t res = cqe->res;
      ring.cqe_seen();
      ++harvested;
      --in_flight;
      if (res < 0) {
        runtime::counter_bump(runtime::integrity_extra[runtime::IntegrityExtra::kPageReadErrors], 1);
        status = IoError::os(-res);
        break;
      }
      const bool short_read = res != static_cast<int32_t>(kPageSize);
      if (short_read) runtime::counter_bump(runtime::integrity_extra[runtime::IntegrityExtra::kShortPageReads], 1);
      if (res > 0) disk_bytes.fetch_add(static_cast<uint64_t>(res), std::memory_order_relaxed);
      status = on_page(slot, short_read);
    }
    ring.cq_publish();
    runtime::counter_bump(runtime::snapshot[kPageReadCompletions], harvested);
    if (!status.ok()) return status;
  }
  return {};
}

bool past(uint64_t page, uint64_t bytes, uint64_t limit) {
  return page > UINT64_MAX - bytes || page + bytes > limit;
}

}  // namespace

uint64_t spatial_prefetch_min_win() { return runtime::spatial_prefetch_min_win(); }

bool spatial_prefetch_allowed(uint64_t used, uint64_t wasted, uint64_t min_win) noexcept {
  const unsigned __int128 sum = static_cast<unsigned __int128>(used) + wasted;
  const bool losing = min_win > 0 && sum >= 4096 && (wasted & ((1u << 20) - 1)) >= 4096 &&
                      static_cast<unsigned __int128>(used) * 100 < sum * min_win;
  return !losing;
}

void set_belt_handoff_wait(HandoffWait wait) noexcept { g_handoff_wait.store(wait, std::memory_order_release); }

PageRef belt_handoff_wait(uint64_t file_key, uint8_t kind, uint64_t page) {
  const HandoffWait wait = g_handoff_wait.load(std::memory_order_acquire);
  return wait != nullptr ? wait(file_key, kind, page) : PageRef{};
}

IoResult<PageMap> read_pages_batch(const ShardPages& shard, int fd, uint8_t file_class,
                                   std::span<const uint64_t> pages, uint64_t depth,
                                   std::span<const uint64_t> proposed, bool resident_only) {
  const AdmitGuard guard = file_class == kClassDataFiles ? data_files_guard(shard, fd) : AdmitGuard{};
  const uint8_t belt_kind = file_class == kClassDataFiles ? belt::kKindImage : belt::kKindLog;
  const uint64_t fk = shard.belt_file_key;
  PageMap map;
  if (pages.empty() && proposed.empty()) return map;

  belt::Belt& belt = shard.belt();
  const bool armed = belt.armed();
  // Every distinct demand page gets its entry now: a hit its handle, a miss
  // an absent one that its read fills (or the call fails and the map goes).
  map.reserve(pages.size());
  std::vector<uint64_t> misses;
  misses.reserve(pages.size());
  uint64_t hits = 0;
  for (const uint64_t p : pages) {
    const auto [slot, fresh] = map.try_emplace(p);
    if (!fresh) continue;
    if (armed) {
      PageRef r = belt.lookup_at(fk, belt_kind, p);
      if (!r) r = belt_handoff_wait(fk, belt_kind, p);
      if (r) {
        *slot = std::move(r);
        ++hits;
        continue;
      }
    }
    misses.push_back(p);
  }
  if (resident_only && (!misses.empty() || !proposed.empty())) {
    return IoError::msg("would_read_device", IoError::Kind::kWouldBlock);
  }
  runtime::counter_bump(runtime::page_extra[runtime::PageExtra::kBeltBatchHits], hits);
  if (misses.empty() && proposed.empty()) return map;
  const auto is_miss = [&](uint64_t q) {
    const PageRef* r = map.find(q);
    return r != nullptr && !r->present();
  };

  depth = std::clamp<uint64_t>(depth, 1, kMaxDepth);
  uint64_t spare = depth > misses.size() ? depth - misses.size() : 0;
  spare = armed ? std::min(spare, belt.prefetch_allowance()) : 0;

  const auto tagged = [](std::span<const uint64_t> list) {
    return std::any_of(list.begin(), list.end(), [](uint64_t p) { return (p & kPageTagBits) != 0; });
  };
  const uint64_t durable = shard.durable_end.load(std::memory_order_acquire);
  uint64_t limit = tagged(pages) || tagged(proposed) ? UINT64_MAX : durable;
  if (file_class != kClassDataFiles) limit = std::min(limit, durable);

  // Extra pages: read with the misses, admitted as read-ahead, never answered.
  std::vector<uint64_t> added;
  PageSet added_set;
  uint8_t added_source = 0;
  const auto add = [&](uint64_t q) {
    added.push_back(q);
    added_set.insert(q);
  };
  const auto resident = [&](uint64_t q) { return belt.lookup(fk, belt_kind, q).present(); };
  if (spare > 0 && armed) {
    if (!proposed.empty()) {
      added_source = 1;
      for (const uint64_t q : proposed) {
        if (added.size() >= spare) break;
        if (is_miss(q) || added_set.count(q) != 0 || past(q, kPageSize, limit) || resident(q)) continue;
        add(q);
      }
      runtime::counter_bump(runtime::predict_extra[runtime::PredictExtra::kProposedPrefetchPages], added.size());
    } else if (spatial_prefetch_allowed(belt.source_used(0), belt.source_wasted(0), spatial_prefetch_min_win())) {
      added_source = 0;
      for (const uint64_t p : misses) {
        if (added.size() >= spare) break;
        if (past(p, 2 * kPageSize, limit)) continue;
        const uint64_t q = p + kPageSize;
        if (is_miss(q) || added_set.count(q) != 0 || resident(q)) continue;
        add(q);
      }
    }
  }

  const size_t total = misses.size() + added.size();
  if (total == 0) return map;
  const auto page_at = [&](size_t i) { return i < misses.size() ? misses[i] : added[i - misses.size()]; };

  const ForegroundRead foreground;
  IoResult<PoolGuard> leased = ring_pool_take(page_ring_pool());
  if (!leased.ok()) return leased.error();
  PoolGuard& lease = leased.value();
  if (depth * kPageSize > lease.buf_len()) wrong_pool_class("read_pages_batch_ref_on", depth, lease.buf_len());

  const uint64_t window = std::max<uint64_t>(1, std::min<uint64_t>(total, depth));
  std::vector<size_t> slot_item(window);
  size_t next = 0;
  uint64_t in_flight = 0;
  const auto submit = [&](uint64_t slot) {
    const size_t i = next;
    if (!prep_page_read(lease, fd, page_at(i) & ~kPageTagBits, slot)) return false;
    ++next;
    slot_item[slot] = i;
    ++in_flight;
    runtime::counter_bump(i < misses.size() ? runtime::snapshot[kDevicePageReads] : runtime::snapshot[kPrefetchPageReads], 1);
    return true;
  };
  for (uint64_t slot = 0; slot < window; ++slot) {
    if (!submit(slot)) return IoError::msg("sq full");
  }

  const uint8_t demand_origin = file_class == kClassWalkFile ? belt::kOriginOther : belt::kOriginDemand;
  const IoStatus done = harvest_pages(lease, in_flight, runtime::disk_read_bytes[fk % runtime::kDiskSlots], [&](uint64_t slot,
                                                                                           bool short_read) {
    const size_t item = slot_item[slot];
    const uint64_t page = page_at(item);
    const bool durable_ok =
        file_class == kClassDataFiles || !past(page, kPageSize, shard.durable_end.load(std::memory_order_acquire));
    const uint8_t* bytes = slot_bytes(lease, slot);
    if (item >= misses.size()) {
      if (!short_read && armed && durable_ok) {
        admit(belt, shard, belt_kind, page, PageRef::new_single(bytes), belt::kOriginReadAhead, added_source, guard);
      }
    } else {
      if (short_read) {
        return IoStatus(IoError::msg("short read at page " + std::to_string(page) + ": fewer than " +
                                     std::to_string(kPageSize) + " bytes came back"));
      }
      if (!armed || !durable_ok) {
        map[page] = PageRef::new_owned(bytes);
      } else {
        PageRef record = PageRef::new_single(bytes);
        admit(belt, shard, belt_kind, page, record.clone(), demand_origin, 0, guard);
        map[page] = std::move(record);
      }
      if (shard.tier.recording()) shard.tier.add_disk_pages(1);
    }
    // The window never exceeds the ring's entries, so a refill finds room.
    if (next < total && !submit(slot)) return IoStatus(IoError::msg("sq full"));
    return IoStatus();
  });
  if (!done.ok()) return done.error();
  return map;
}

void tier_prefetch_admitbatch(const ShardPages& shard, int fd, uint8_t kind, std::span<const uint64_t> pages) {
  belt::Belt& belt = shard.belt();
  if (pages.empty() || !belt.armed()) return;
  AdmitGuard guard;
  if (kind == belt::kKindColumn) {
    guard = {&shard.checkpoint_generation, shard.checkpoint_generation.load(std::memory_order_acquire)};
  } else if (kind == belt::kKindImage) {
    guard = data_files_guard(shard, fd);
  }
  runtime::counter_bump(runtime::snapshot[kPrefetchPageReads], pages.size());
  IoResult<PoolGuard> leased = ring_pool_take(page_ring_pool());
  if (!leased.ok()) {
    runtime::counter_bump(runtime::snapshot[kPrefetchRingFailures], 1);
    return;
  }
  PoolGuard& lease = leased.value();
  if (lease.buf_len() < kPageRingBufLen) wrong_pool_class("tier_prefetch_admit", kMaxDepth, lease.buf_len());

  const uint64_t window = std::min<uint64_t>(pages.size(), kMaxDepth);
  std::vector<size_t> slot_item(window);
  size_t next = 0;
  uint64_t in_flight = 0;
  const auto submit = [&](uint64_t slot) {
    if (!prep_page_read(lease, fd, pages[next], slot)) return false;
    slot_item[slot] = next++;
    ++in_flight;
    return true;
  };
  for (uint64_t slot = 0; slot < window; ++slot) {
    if (!submit(slot)) break;
  }
  // Every failure ends the prefetch silently.
  (void)harvest_pages(lease, in_flight, runtime::disk_read_bytes[shard.belt_file_key % runtime::kDiskSlots],
                      [&](uint64_t slot, bool short_read) {
                        const uint64_t page = pages[slot_item[slot]];
                        const bool beyond = kind == belt::kKindLog &&
                                            past(page, kPageSize, shard.durable_end.load(std::memory_order_acquire));
                        if (!short_read && !beyond && !belt.lookup(shard.belt_file_key, kind, page).present()) {
                          belt.admit(shard.belt_file_key, kind, page, PageRef::new_single(slot_bytes(lease, slot)),
                                     belt::kOriginReadAhead, 2, belt::kNoClass, guard.cell, guard.seen);
                        }
                        // A full submission queue stops the refills.
                        if (next < pages.size()) (void)submit(slot);
                        return IoStatus();
                      });
}

IoResult<std::span<const uint8_t>> belt_short_walk(WalkPageCache& cache, const ShardPages& shard, uint64_t page) {
  const std::pair<uint64_t, uint64_t> key{shard.engine_id, page};
  auto it = cache.pages.find(key);
  if (it == cache.pages.end()) {
    belt::Belt& belt = shard.belt();
    PageRef found;
    if (cache.belt_only) {
      found = belt.lookup(shard.belt_file_key, belt::kKindLog, page);
      if (!found) return IoError::msg("short_walk_no_handoff: page not on the belt", IoError::Kind::kWouldBlock);
    } else {
      found = belt.lookup_at(shard.belt_file_key, belt::kKindLog, page);
      if (!found) {
        const uint64_t one[] = {page};
        IoResult<PageMap> read = read_pages_batch(shard, shard.log_fd, kClassOwnFile, one, 1, {}, false);
        if (!read.ok()) return read.error();
        found = read.value().take(page);
        if (!found) return std::span<const uint8_t>{};
      }
    }
    it = cache.pages.insert_or_assign(key, std::move(found)).first;
  }
  return std::span<const uint8_t>(it->second.data(), kPageSize);
}

}  // namespace orvane_engine::io
