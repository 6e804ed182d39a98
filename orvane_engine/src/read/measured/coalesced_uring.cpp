/*
 * Times the reading of an id range and returns checksum, count and nanoseconds.
 * read_coalesced_uring clamps the range and chooses among three roads: log_pages_road for a store
 * without an image, image_runs_road when the image alone can answer, and planned_road when
 * needs_planning finds that the log or a second slot region may matter. The image road turns ids
 * into slot numbers and back, so its two conversions must stay inverse to each other. The planned
 * road decides for each id whether the log or the image copy is current.
 */
#include "orvane_engine/src/read/measured/coalesced_uring.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "base/src/panic.hpp"
#include "orvane_engine/src/read/fetch_plan.hpp"
#include "orvane_engine/src/read/measured/page_runs.hpp"
#include "orvane_engine/src/read/measured/pages_uring.hpp"
#include "orvane_engine/src/read/measured/read_range.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::read {

namespace {

constexpr uint64_t kPageMask = ~(io::kPageSize - 1);
// Ids planned at once on the planned road.
constexpr uint64_t kPlanChunk = 65536;

// The test for slots taken from the image, which may hold no record; containers taken from the log
// are not put through it.
bool counts(const uint8_t* c) { return container_generation(c) != 0 && container_is_record_head(c); }

// At least 1, so a rate computed by dividing by the time never divides by zero.
uint64_t elapsed_since(uint64_t start) { return std::max<uint64_t>(monotonic_ns() - start, 1); }

// The located ids' pages of a store without an image.
io::IoResult<TimedFold> log_pages_road(store::ShardEngine& engine, IdRange range, uint64_t depth, io::RingPool& pool) {
  store::LiveIndex& live = engine.store->live;
  std::vector<uint64_t> pages;
  // Caps the memory reserved up front; a wider range lets the vector grow as ids are really
  // located.
  pages.reserve(std::min<uint64_t>(range.size(), 1u << 20));
  uint64_t counted = 0;
  for (uint64_t id = range.first; id < range.end; ++id) {
    if (live.dead_plane().is_dead(id)) continue;
    const std::optional<store::IndexHit> hit = live.locate().lookup(id);
    if (!hit) continue;
    pages.push_back(hit->offset & kPageMask);
    // Counts ids, not pages: the duplicates removed below would make pages.size() too small when
    // ids share a page.
    ++counted;
  }
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  // Lookup, sorting and removal of duplicates stay outside the measured time.
  const uint64_t start = monotonic_ns();
  io::IoResult<uint64_t> sum = read_pages_uring(engine, pages, depth, pool);
  if (!sum.ok()) return sum.error();
  return TimedFold{sum.value(), counted, elapsed_since(start)};
}

// Whether a later write or a vector region keeps the range from being read
// straight off the image.
bool needs_planning(const store::LiveIdMapRef& map, IdRange range, const store::ShardEngine& engine) {
  if (engine.store->live.has_vector_image.load(std::memory_order_acquire)) {
    const io::DataFilesRef files = engine.data_files.get();
    if (files && files->second_slot_count > 0) return true;
  }
  if (!map) return false;
  // A shortcut that bounds the scan below by the size of the range. For 100 ids and a map of 101
  // entries it answers true unseen; at worst the planned road is taken where the image would have
  // done.
  if (map->entries.size() > range.size()) return true;
  for (const auto& [id, v] : map->entries) {
    (void)v;
    if (id >= range.first && id < range.end) return true;
  }
  return false;
}

// 1 MiB runs of the image's slots of the range.
io::IoResult<TimedFold> image_runs_road(store::ShardEngine& engine, IdRange range, uint64_t depth, io::RingPool& pool) {
  const io::DataFilesRef files = engine.data_files.get();
  if (!files) return TimedFold{};
  const uint64_t n = std::max<uint64_t>(engine.store->live.n_shards.load(std::memory_order_acquire), 1);
  // The shard index matters only when ids are spread over several shards; with one shard, slot and
  // id are the same number.
  const uint64_t k = n > 1 ? engine.store->live.shard_index.load(std::memory_order_acquire) : 0;
  // The slots s whose id s n + k lies in the range.
  const auto first_slot_at = [&](uint64_t id) { return id <= k ? 0 : (id - k + n - 1) / n; };
  const uint64_t s_lo = first_slot_at(range.first);
  const uint64_t s_hi = std::min(first_slot_at(range.end), files->slot_count);
  if (s_lo >= s_hi) return TimedFold{};
  std::vector<uint64_t> pages;
  // Slot s sits at byte (s + 1) * 64, so the last wanted slot, s_hi - 1, sits at s_hi * 64 and its
  // page is included. With s_lo = 63 and s_hi = 130 the bounds are 4096 and 8320, giving pages
  // 4096 and 8192.
  for (uint64_t p = ((s_lo + 1) * 64) & kPageMask; p <= ((s_hi * 64) & kPageMask); p += io::kPageSize) {
    pages.push_back(p);
  }
  const std::vector<PageRun> runs = cut_page_runs(pages);
  struct stat st{};
  if (::fstat(files->fd_direct, &st) != 0) return io::IoError::os(errno);
  // Started before the lease, so waiting for a ring is part of the time reported here.
  const uint64_t start = monotonic_ns();
  io::IoResult<io::PoolGuard> leased = io::ring_pool_take(pool);
  if (!leased.ok()) return leased.error();
  // One fold per run, joined in run order after the read, so the order of completion does not
  // matter.
  std::vector<FoldPair> parts(runs.size());
  const RunReads how{.fd = files->fd_direct,
                     .window_bytes = kRunMaxPages * io::kPageSize,
                     .in_flight = std::min<uint64_t>(depth, 64),
                     .file_end = static_cast<uint64_t>(st.st_size),
                     .disk_key = engine.belt_file_key,
                     .what = "read_coalesced_uring"};
  io::IoStatus read = read_page_runs(leased.value(), how, runs, [&](size_t r, const uint8_t* window) {
    FoldPair& part = parts[r];
    const uint64_t positions = runs[r].pages * (io::kPageSize / kContainerBytes);
    for (uint64_t p = 0; p < positions; ++p) {
      const uint64_t at = runs[r].first + p * kContainerBytes;
      // The first 64 bytes of the file belong to no slot, and the subtraction below would wrap for
      // them.
      if (at == 0) continue;
      const uint64_t slot = at / kContainerBytes - 1;
      // Positions only rise within a run, so everything after the first slot past the end is past
      // it too.
      if (slot >= files->slot_count) break;
      const uint64_t id = slot * n + k;
      const uint8_t* c = window + p * kContainerBytes;
      // The first and last pages also carry slots of neighbouring ids, hence the second range
      // test.
      if (id >= range.first && id < range.end && counts(c)) part.add(c[8]);
    }
  });
  leased.value().release();
  if (!read.ok()) return read.error();
  FoldPair all;
  for (const FoldPair& part : parts) all.join(part);
  return TimedFold{all.checksum, all.count, elapsed_since(start)};
}

const uint8_t* planned_container(const io::PageMap& map, uint64_t offset) {
  const uint8_t* page = map.page(offset & kPageMask);
  // Every offset asked for comes from the plan whose pages were just read, so an absent page is a
  // broken invariant and not a read error.
  if (page == nullptr) base::panic("read_coalesced_uring: no entry found for key " + std::to_string(offset & kPageMask));
  return page + (offset & ~kPageMask);
}

// The fetch plan's pages, chunk by chunk, each id judged in order.
io::IoResult<TimedFold> planned_road(store::ShardEngine& engine, IdRange range, uint64_t depth) {
  FoldPair all;
  uint64_t read_ns = 0;
  std::vector<uint64_t> ids;
  for (uint64_t from = range.first; from < range.end;) {
    const uint64_t to = from + std::min(kPlanChunk, range.end - from);
    ids.clear();
    for (uint64_t id = from; id < to; ++id) ids.push_back(id);
    from = to;
    io::IoResult<FetchPlan> plan = fetch_plan_fill(engine, ids);
    if (!plan.ok()) return plan.error();
    const uint64_t start = monotonic_ns();
    // Holds pointers to the engine and this chunk's plan, so the plan must stay alive through the
    // read. One reference goes in, and its pages are taken from the front of the result.
    const PlanRef ref{&engine, &plan.value()};
    io::IoResult<std::vector<PagePair>> pages = fetch_plan_read(std::span<const PlanRef>(&ref, 1), depth, false, false);
    if (!pages.ok()) return pages.error();
    // Adds up the plan reads alone; filling the plans and folding the containers are not timed.
    read_ns += monotonic_ns() - start;
    const PagePair& pair = pages.value().front();
    for (const PlanEntry& e : plan.value().entries) {
      const uint8_t* c = nullptr;
      switch (e.source) {
        case PlanEntry::kLogOnly:
          if (e.dead == 0) c = planned_container(pair.log, e.log_offset);
          break;
        case PlanEntry::kImageOnly: {
          const uint8_t* slot = planned_container(pair.image, e.image_offset);
          if (counts(slot)) c = slot;
          break;
        }
        case PlanEntry::kBoth: {
          const uint8_t* slot = planned_container(pair.image, e.image_offset);
          // The image wins only with a strictly higher generation. If the log entry has generation
          // 5, an image slot at 5 loses to it and one at 6 wins. A newer slot that fails counts()
          // yields nothing, with no return to the log copy, and a dead entry that is not outdone
          // yields nothing either.
          if (container_generation(slot) > e.generation) {
            if (counts(slot)) c = slot;
          } else if (e.dead == 0) {
            c = planned_container(pair.log, e.log_offset);
          }
          break;
        }
      }
      if (c != nullptr) all.add(c[8]);
    }
  }
  return TimedFold{all.checksum, all.count, std::max<uint64_t>(read_ns, 1)};
}

}  // namespace

uint64_t coalesced_depth(uint64_t depth) noexcept {
  // Unlike band_depth this sets no upper limit: 1000 stays 1000 here, and image_runs_road cuts it
  // to 64 for itself.
  if (depth == 0) return 256;
  return depth <= 8 ? 8 : depth;
}

io::IoResult<TimedFold> read_coalesced_uring(store::ShardEngine& engine, uint64_t first, uint64_t end, uint64_t depth,
                                             io::RingPool& pool) {
  io::IoResult<IdRange> range = clamp_engine_range(engine, "read_coalesced_uring", first, end);
  if (!range.ok()) return range.error();
  const uint64_t d = coalesced_depth(depth);
  store::LiveIndex& live = engine.store->live;
  // Comes before the test for an empty range, so log_pages_road must cope with one: it then
  // locates nothing and passes an empty page list on.
  if (!live.image_backed.load(std::memory_order_acquire)) return log_pages_road(engine, range.value(), d, pool);
  if (range.value().empty()) return TimedFold{};
  if (needs_planning(live.live_map(), range.value(), engine)) return planned_road(engine, range.value(), d);
  return image_runs_road(engine, range.value(), d, pool);
}

}  // namespace orvane_engine::read
