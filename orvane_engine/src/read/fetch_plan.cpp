/*
 * Decides which image and log pages a batch of ids needs, then brings those pages into memory.
 * fetch_plan_fill turns each id into at most one entry holding its candidate offsets, and gathers
 * the pages of the entries into one image list and one log list. fetch_plan_read takes such plans,
 * possibly of several shards, serves pages from the belt first and reads the remainder through one
 * leased ring, giving one pair of page maps per plan. No container is looked at here: where an id
 * has both an image slot and a live log copy, both pages are brought in and the entry carries the
 * log copy's generation. A plan shares ownership of the data files it was made from, so it has to
 * outlive the read that uses it.
 */
#include "orvane_engine/src/read/fetch_plan.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/plane/idrun_lookup.hpp"
#include "orvane_engine/src/io/log_pages.hpp"
#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::read {

namespace {

using io::IoError;
using io::IoResult;
using io::PageMap;
using io::PageRef;

constexpr uint64_t kPage = 4096;
// Clears the offset within a page: 12388 & kPageMask is 12288, the page that holds byte 12388.
constexpr uint64_t kPageMask = ~(kPage - 1);
// Ids whose quotient by the shard count reaches this lie outside the dense
// range: only the plane can place them.
constexpr uint64_t kDenseQuotientEnd = 0xFFFFFFFFull;

uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// A shard count of 0 counts as 1, which avoids a division by zero. With 4 shards, id 10 has
// quotient 2 and is dense, while 17179869180 (4 * 0xFFFFFFFF) is the first id outside.
bool in_dense_range(uint64_t id, uint64_t n) { return id / std::max<uint64_t>(n, 1) < kDenseQuotientEnd; }

// One id's entry of the live map, copied out so that the map reference need not be held. The
// default state is kAbsent, so ids the map lacks need no write.
struct LiveRecord {
  enum State : uint8_t { kLive, kDead, kAbsent };
  uint64_t offset = 0;
  uint32_t generation = 0;
  uint8_t state = kAbsent;
};

// Appends `page` unless it equals the last page appended.
void push_page(std::vector<uint64_t>& pages, uint64_t page) {
  // Only neighbours are compared: offsets 0, 64, 4096, 128 give pages 0, 4096, 0. This keeps the
  // list short for ids in order; sort_unique removes the repeats that remain.
  if (pages.empty() || pages.back() != page) pages.push_back(page);
}

// Leaves `v` ascending and distinct. The order has to come first, because std::unique drops only
// equal neighbours.
void sort_unique(std::vector<uint64_t>& v) {
  // Ids asked in order give their pages in order.
  if (!std::is_sorted(v.begin(), v.end())) std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// The plane's answers for `ids`, in order; none per id it does not know.
IoResult<std::vector<std::optional<plane::PlaneEntry>>> plane_answers(store::ShardEngine& engine, const io::DataFiles* files,
                                                                     std::span<const uint64_t> ids) {
  if (files == nullptr || !files->plane || !files->plane->plane) {
    // With no plane the result still has one empty answer per id, so callers can index it by the
    // position in their own list.
    return std::vector<std::optional<plane::PlaneEntry>>(ids.size());
  }
  const io::ShardPages pages = engine.pages();
  plane::ShardPlanePages source(pages);
  // A grid store sends every id to the plane whatever the gate says.
  const plane::PlaneShard shard{engine.path, std::max<uint64_t>(engine.n_shards, 1), !engine.holds_grid_runs,
                                &source};
  auto answers = plane::plane_lookup_batch(shard, files->plane.get(), ids);
  if (!answers.ok()) return store::plane_error_to_io(answers.error());
  return std::move(answers).value();
}

}  // namespace

std::optional<store::ImageSlot> plan_image_slot(const store::ShardEngine& engine, const store::ImageHandle& image, uint64_t id) {
  return store::image_slot_offset(std::max<uint64_t>(engine.n_shards, 1), engine.shard_index, image, id);
}

// Sorts the ids into three routes: those the live map and the image slot settle at once, those
// only the plane can place (plane_list), and those whose image slot the plane has to confirm
// (confirm_list). A position that ends without an entry has nothing to serve, being deleted or
// unknown. Repeated ids get an entry each but share their pages. A failed plane lookup fails the
// whole fill; no partial plan is returned.
IoResult<FetchPlan> fetch_plan_fill(store::ShardEngine& engine, std::span<const uint64_t> ids) {
  const uint64_t t0 = now_ns();
  store::ShardStore& store = *engine.store;
  store::LiveIndex& live = store.live;
  // Has to precede the map reference taken below: a write still waiting in the ring is not in the
  // map yet, and its id would be planned from an older record.
  if (store::RecentWriteRing* ring = live.ring(); ring != nullptr && ring->unapplied() != 0) live.catch_up();

  FetchPlan plan;
  plan.entries.reserve(ids.size());
  plan.image_pages.reserve(ids.size());
  // Log pages are as many as the ids at most too; grown from empty they
  // took several allocations a shard on every resident get.
  plan.log_pages.reserve(ids.size());

  // Live lookups against one reference of the map.
  std::vector<LiveRecord> live_records(ids.size());
  {
    // The block ends the reference before the plane lookups further down; from here on only the
    // copies in live_records are used.
    const store::LiveIdMapRef map = live.live_map();
    if (map) {
      for (size_t p = 0; p < ids.size(); ++p) {
        if (const store::LiveIdHit v = map->find(ids[p])) {
          // A dead record keeps its generation too, since the plane's answer is compared with it
          // later.
          live_records[p] = {v->offset, v->generation,
                             static_cast<uint8_t>((v->flags & store::kLiveDead) != 0 ? LiveRecord::kDead : LiveRecord::kLive)};
        }
      }
    }
  }

  plan.image = store.services.resolve.image();
  // The cast shares the count of the image's hold, so the data files object stays alive as long as
  // the plan, even if the shard moves to another image meanwhile.
  if (plan.image) plan.data_files = std::static_pointer_cast<const io::DataFiles>(plan.image->hold);
  store::ImageHandle::Gate gate = store::ImageHandle::Gate::kNone;
  if (engine.holds_grid_runs) {
    // On a grid store every id counts as gated, so an id without an image slot goes to the plane
    // even when the live map knows it.
    gate = store::ImageHandle::Gate::kAll;
  } else if (plan.image && store.plane_gate_on.load(std::memory_order_acquire)) {
    gate = plan.image->gate;
  }
  const bool gating = gate != store::ImageHandle::Gate::kNone;
  // The binary search needs gate_ids in ascending order. A missing image or list holds no id.
  const auto gate_holds = [&](uint64_t id) {
    if (gate == store::ImageHandle::Gate::kAll) return true;
    if (gate != store::ImageHandle::Gate::kList || !plan.image || !plan.image->gate_ids) return false;
    return std::binary_search(plan.image->gate_ids->begin(), plan.image->gate_ids->end(), id);
  };

  const uint64_t n = std::max<uint64_t>(engine.n_shards, 1);
  std::vector<uint64_t> plane_list;                             // positions
  // These ids have an image slot but no live record, and the gate names them, so the plane may
  // know a log copy or a deletion that overrides the slot.
  std::vector<std::pair<uint64_t, uint64_t>> confirm_list;      // (position, image offset)
  const auto push_log = [&](uint64_t position, uint64_t offset, uint32_t gen) {
    plan.entries.push_back({position, 0, offset, 0, PlanEntry::kLogOnly, gen});
    push_page(plan.log_pages, offset & kPageMask);
  };
  for (size_t p = 0; p < ids.size(); ++p) {
    const uint64_t id = ids[p];
    const LiveRecord& lr = live_records[p];
    std::optional<store::ImageSlot> slot;
    if (plan.image) slot = plan_image_slot(engine, *plan.image, id);
    if (!slot) {
      // The live record is not ignored on this route: it is weighed against the plane's answer
      // once the batch lookup returns.
      if (gate_holds(id) || !in_dense_range(id, n)) {
        plane_list.push_back(p);
        continue;
      }
    } else if (!engine.holds_grid_runs && gating && lr.state == LiveRecord::kAbsent && in_dense_range(id, n) &&
               gate_holds(id)) {
      confirm_list.emplace_back(p, slot->offset);
      continue;
    }
    switch (lr.state) {
      case LiveRecord::kLive:
        if (slot) {
          // Both pages are planned because the choice between the two copies is made from the
          // pages, not here.
          plan.entries.push_back({p, slot->offset, lr.offset, 0, PlanEntry::kBoth, lr.generation});
          push_page(plan.image_pages, slot->offset & kPageMask);
          push_page(plan.log_pages, lr.offset & kPageMask);
        } else {
          push_log(p, lr.offset, lr.generation);
        }
        break;
      case LiveRecord::kDead:
        if (slot) {
          // The entry is marked dead and carries the record's generation, to be weighed against
          // the image slot. The log page is not planned. Without a slot a dead id gets no entry.
          plan.entries.push_back({p, slot->offset, lr.offset, 1, PlanEntry::kBoth, lr.generation});
          push_page(plan.image_pages, slot->offset & kPageMask);
        }
        break;
      default:
        if (slot) {
          plan.entries.push_back({p, slot->offset, 0, 0, PlanEntry::kImageOnly, 0});
          push_page(plan.image_pages, slot->offset & kPageMask);
        }
        break;
    }
  }

  if (!plane_list.empty()) {
    // Answers come back in the order of `asked`, so answer k belongs to position plane_list[k].
    std::vector<uint64_t> asked;
    asked.reserve(plane_list.size());
    for (const uint64_t p : plane_list) asked.push_back(ids[p]);
    auto answers = plane_answers(engine, plan.data_files.get(), asked);
    if (!answers.ok()) return answers.error();
    for (size_t k = 0; k < plane_list.size(); ++k) {
      const uint64_t p = plane_list[k];
      const LiveRecord& lr = live_records[p];
      const std::optional<plane::PlaneEntry>& pa = answers.value()[k];
      // Equal generations keep the live record.
      const bool plane_wins = pa && (lr.state == LiveRecord::kAbsent || pa->gen > lr.generation);
      // A winning dead answer leaves the position empty instead of falling back to the live
      // record. With a live record of generation 7, a dead answer of generation 9 gives no entry,
      // while one of generation 6 loses and the live offset is used.
      if (plane_wins) {
        if (pa->dead == 0) push_log(p, pa->offset, pa->gen);
      } else if (lr.state == LiveRecord::kLive) {
        push_log(p, lr.offset, lr.generation);
      }
    }
  }
  if (!confirm_list.empty()) {
    std::vector<uint64_t> asked;
    asked.reserve(confirm_list.size());
    for (const auto& c : confirm_list) asked.push_back(ids[c.first]);
    auto answers = plane_answers(engine, plan.data_files.get(), asked);
    if (!answers.ok()) return answers.error();
    for (size_t k = 0; k < confirm_list.size(); ++k) {
      const auto [p, image_offset] = confirm_list[k];
      const std::optional<plane::PlaneEntry>& pa = answers.value()[k];
      // An id unknown to the plane is served by its image slot. A live answer replaces the slot
      // with the log copy, and a dead one leaves the position without an entry.
      if (!pa) {
        plan.entries.push_back({p, image_offset, 0, 0, PlanEntry::kImageOnly, 0});
        push_page(plan.image_pages, image_offset & kPageMask);
      } else if (pa->dead == 0) {
        push_log(p, pa->offset, pa->gen);
      }
    }
  }

  // Entries go in by position unless the plane or a confirmation placed
  // some; each position has one entry at most, so skipping the sort of a
  // list already in order changes nothing.
  const auto by_position = [](const PlanEntry& a, const PlanEntry& b) { return a.position < b.position; };
  if (!std::is_sorted(plan.entries.begin(), plan.entries.end(), by_position)) {
    std::sort(plan.entries.begin(), plan.entries.end(), by_position);
  }
  // Vector pages carry a high tag bit in their number, so they stay distinct from dense pages at
  // the same offset and sort behind them.
  sort_unique(plan.image_pages);
  sort_unique(plan.log_pages);
  // Reached only by fills that succeed; the time of a failed one is not counted.
  runtime::counter_bump(runtime::op_extra[runtime::OpExtra::kPlanFillNs], now_ns() - t0);
  return plan;
}

void page_map_extend(PageMap& target, PageMap&& source) { target.absorb(std::move(source)); }

// One image list can name pages of two files, told apart by kVectorImageBit. The list is split,
// each part is read from its own descriptor, and the results are merged. The dense part is read
// first, and an error in either part fails the call.
IoResult<PageMap> read_planned_pages(store::ShardEngine& engine, const io::DataFiles& files, std::span<const uint64_t> read_list,
                                     uint64_t batch, std::span<const uint64_t> readahead) {
  const io::ShardPages pages = engine.pages();
  const auto flagged = [](uint64_t p) { return (p & store::kVectorImageBit) != 0; };
  const bool any_vector = std::any_of(read_list.begin(), read_list.end(), flagged) ||
                          std::any_of(readahead.begin(), readahead.end(), flagged);
  if (!any_vector) {
    return io::read_pages_batch(pages, files.fd_direct, io::kClassDataFiles, read_list, batch, readahead, false);
  }
  std::vector<uint64_t> dense_read, vector_read, dense_ahead, vector_ahead;
  for (const uint64_t p : read_list) (flagged(p) ? vector_read : dense_read).push_back(p);
  for (const uint64_t p : readahead) (flagged(p) ? vector_ahead : dense_ahead).push_back(p);
  auto dense = io::read_pages_batch(pages, files.fd_direct, io::kClassDataFiles, dense_read, batch, dense_ahead, false);
  if (!dense.ok()) return dense.error();
  // Without a second file the dense pages are returned alone, and flagged pages are simply absent
  // from the map.
  if (!files.second) return dense;
  auto vector = io::read_pages_batch(pages, files.second->fd, io::kClassDataFiles, vector_read, batch, vector_ahead,
                                     false);
  if (!vector.ok()) return vector.error();
  page_map_extend(dense.value(), std::move(vector).value());
  return dense;
}

// ---- fetch_plan_read --------------------------------------------------------------

namespace {

// One page to read. `plan` indexes the plans of the call, `image` picks the image map or the log
// map, and `readahead` marks a page nobody asked for, which never enters a page map.
struct MissRecord {
  uint64_t page;  // as planned (bit 62 kept)
  uint32_t plan;
  uint8_t image;
  uint8_t readahead;
};

// The range [begin, end) of misses that one page list of one plan produced. `vector` is set as
// soon as one of them carries the vector bit.
struct MissGroup {
  size_t begin, end;
  uint32_t plan;
  uint8_t image;
  bool vector;
};

// Raised while a foreground read holds its ring, so the janitor yields.
class ForegroundReads {
 public:
  ForegroundReads() : counted_(!io::thread_background_io) {
    if (counted_) runtime::gauge_add(io::foreground_reads_in_flight, 1);
  }
  ~ForegroundReads() {
    if (counted_) runtime::gauge_sub(io::foreground_reads_in_flight, 1);
  }
  // A copy would lower the gauge a second time on destruction.
  ForegroundReads(const ForegroundReads&) = delete;
  ForegroundReads& operator=(const ForegroundReads&) = delete;

 private:
  // Remembered from construction, so the destructor undoes exactly what was added even if the
  // thread's background flag changes in between.
  bool counted_;
};

// Whether [page, page + bytes) runs beyond `limit`, with a sum that would overflow counted as
// beyond. Page 8192 with 4096 bytes fits a limit of 12288 exactly and fails one of 12287.
bool sat_past(uint64_t page, uint64_t bytes, uint64_t limit) { return page > UINT64_MAX - bytes || page + bytes > limit; }

int plan_fd(const PlanRef& ref, const MissRecord& m) {
  if (m.image == 0) return ref.engine->log_fd;
  const io::DataFiles* files = ref.plan->data_files.get();
  if (files == nullptr) return -1;
  if ((m.page & store::kVectorImageBit) == 0) return files->fd_direct;
  return files->second ? files->second->fd : -1;
}

// The memory a chunk of pages no belt takes is read into: one block the
// chunk's page handles share, on huge pages when it is large (a cold batch
// of a million pages otherwise faults each 4 KiB in, and allocates and
// copies each page on its own).
void slab_give_back(void*, uint8_t* base, uint64_t) { std::free(base); }

// Returns null when the allocation fails; the caller then reads through the ring's buffer. From
// 512 pages (2 MiB) on, the size is rounded up to whole huge pages: 600 pages are 2457600 bytes
// and take 4 MiB.
belt::RunMemory* chunk_slab(uint64_t pages) {
  constexpr uint64_t kHuge = 2ull << 20;
  const uint64_t bytes = pages * kPage;
  const bool huge = bytes >= kHuge;
  // std::aligned_alloc wants a size that is a multiple of the alignment; the small case already is
  // one, being whole pages.
  const uint64_t size = huge ? (bytes + kHuge - 1) / kHuge * kHuge : bytes;
  void* p = std::aligned_alloc(huge ? kHuge : kPage, size);
  if (p == nullptr) return nullptr;
  // Only a hint, so its result is ignored: the memory works with ordinary pages as well.
  if (huge) (void)::madvise(p, size, MADV_HUGEPAGE);
  return belt::run_memory_new(belt::LentBuffer{static_cast<uint8_t*>(p), size, nullptr, slab_give_back}, pages, 0, 0);
}

// Drops the chunk's own count on its slab; the page handles keep it.
struct SlabHold {
  belt::RunMemory* run = nullptr;
  ~SlabHold() {
    if (run != nullptr) run->release();
  }
};

}  // namespace

// Lookup, read-ahead and admission all take the image key from here, so a page is found again
// under the key it was admitted with.
uint64_t plan_image_belt_key(const store::ShardEngine& engine, const FetchPlan& plan) {
  return plan.data_files ? engine.belt_file_key : UINT64_MAX;
}

// pairs[j] answers plans[j]. Misses of all plans are pooled, so one ring lease and shared chunks
// serve every shard; an error on any of them fails the whole call. With `belt_only` the call
// answers kWouldBlock instead of touching the device.
IoResult<std::vector<PagePair>> fetch_plan_read(std::span<const PlanRef> plans, uint64_t batch, bool wait_for_ring,
                                               bool belt_only) {
  std::vector<PagePair> pairs(plans.size());
  std::vector<MissRecord> misses;
  std::vector<MissGroup> groups;
  uint64_t hits = 0;
  for (size_t j = 0; j < plans.size(); ++j) {
    store::ShardEngine& engine = *plans[j].engine;
    const FetchPlan& plan = *plans[j].plan;
    const io::ShardPages shard = engine.pages();
    belt::Belt& belt = shard.belt();
    const bool armed = belt.armed();
    pairs[j].image.reserve(plan.image_pages.size());
    pairs[j].log.reserve(plan.log_pages.size());
    // Each list is walked to its end before the next one starts, so its misses lie side by side
    // and a group can describe them as a range.
    for (const uint8_t image : {uint8_t{1}, uint8_t{0}}) {
      const std::vector<uint64_t>& list = image != 0 ? plan.image_pages : plan.log_pages;
      PageMap& map = image != 0 ? pairs[j].image : pairs[j].log;
      const uint8_t kind = image != 0 ? belt::kKindImage : belt::kKindLog;
      const uint64_t key = image != 0 ? plan_image_belt_key(engine, plan) : engine.belt_file_key;
      const size_t begin = misses.size();
      bool vector = false;
      for (const uint64_t p : list) {
        if (armed) {
          PageRef r = belt.lookup_at(key, kind, p);
          if (!r) r = io::belt_handoff_wait(key, kind, p);
          if (r) {
            map.insert(p, std::move(r));
            ++hits;
            continue;
          }
        }
        misses.push_back({p, static_cast<uint32_t>(j), image, 0});
        vector = vector || (p & store::kVectorImageBit) != 0;
      }
      if (misses.size() > begin) groups.push_back({begin, misses.size(), static_cast<uint32_t>(j), image, vector});
    }
  }
  if (belt_only && !misses.empty()) return IoError::msg(kWouldReadDevice, IoError::Kind::kWouldBlock);
  runtime::counter_bump(runtime::page_extra[runtime::PageExtra::kBeltBatchHits], hits);
  // An empty `plans` also leaves here, which is what makes plans[0] below valid.
  if (misses.empty()) return pairs;

  const ForegroundReads foreground;
  // Taken before read-ahead records are appended. Those go behind the planned misses, so the
  // ranges in `groups` stay correct.
  const size_t planned = misses.size();
  belt::Belt& belt = plans[0].engine->pages().belt();
  if (belt.armed()) {
    // Read-ahead only fills the room the planned misses leave in a batch: with a batch of 256 and
    // 200 misses, at most 56 pages, and fewer if the belt allows fewer.
    uint64_t budget = batch > planned ? batch - planned : 0;
    budget = std::min<uint64_t>(budget, belt.prefetch_allowance());
    if (budget > 0 &&
        io::spatial_prefetch_allowed(belt.source_used(0), belt.source_wasted(0), io::spatial_prefetch_min_win())) {
      std::unordered_set<uint64_t> added;
      for (const MissGroup& g : groups) {
        if (budget == 0) break;
        store::ShardEngine& engine = *plans[g.plan].engine;
        const uint64_t limit = g.vector ? UINT64_MAX : engine.durable_end.load(std::memory_order_acquire);
        std::unordered_set<uint64_t> group_pages;
        // Holds the group's own misses so that none is read twice. For misses 0, 4096 and 12288,
        // the page after 0 is already there, and 8192 and 16384 are the ones added.
        for (size_t i = g.begin; i < g.end; ++i) group_pages.insert(misses[i].page);
        added.clear();
        const uint8_t kind = g.image != 0 ? belt::kKindImage : belt::kKindLog;
        const uint64_t key = g.image != 0 ? plan_image_belt_key(engine, *plans[g.plan].plan) : engine.belt_file_key;
        for (size_t i = g.begin; i < g.end && budget > 0; ++i) {
          // Copied by value, because the push_back below may move the vector's storage.
          const uint64_t p = misses[i].page;
          if (p > UINT64_MAX - kPage) continue;
          const uint64_t q = p + kPage;
          if (group_pages.count(q) != 0 || added.count(q) != 0) continue;
          // Checks the page and its successor together: page 8192 needs a limit of at least 16384.
          if (sat_past(p, 2 * kPage, limit)) continue;
          if (belt.lookup(key, kind, q).present()) continue;
          added.insert(q);
          misses.push_back({q, g.plan, g.image, 1});
          --budget;
        }
      }
    }
  }

  IoResult<io::PoolGuard> leased = wait_for_ring ? io::ring_pool_take_bounded(io::scan_ring_pool())
                                                 : io::ring_pool_take(io::scan_ring_pool());
  if (!leased.ok()) return leased.error();
  io::PoolGuard& lease = leased.value();
  // Every page of a chunk gets its own 4096-byte slot, so a chunk may not hold more pages than the
  // ring's buffer has slots; a 1 MiB buffer gives at most 256.
  const uint64_t chunk_cap = std::min<uint64_t>(kPlanReadChunk, lease.buf_len() / kPage);
  const uint32_t depth = static_cast<uint32_t>(std::clamp<uint64_t>(batch, 1, io::kPoolRingEntries));

  // What the completions of each plan admit under, taken once.
  struct PlanAdmit {
    belt::Belt* belt;
    bool armed;
    uint64_t image_key;
    uint64_t image_seen;
  };
  std::vector<PlanAdmit> admit_of;
  admit_of.reserve(plans.size());
  for (const PlanRef& ref : plans) {
    belt::Belt& b = ref.engine->pages().belt();
    const FetchPlan& plan = *ref.plan;
    // Admitted only while the image the pages came from is still the
    // shard's: an adoption moves the generation first, then drops the
    // pages it rewrote, then installs the new files.
    admit_of.push_back(
        {&b, b.armed(), plan_image_belt_key(*ref.engine, plan), plan.data_files ? plan.data_files->epoch : UINT64_MAX});
  }

  // With no belt to admit them, the pages go straight into memory the page
  // maps keep rather than through the ring's buffer and a copy each.
  bool any_armed = false;
  // A chunk can mix pages of several plans, so a single armed belt sends every chunk through the
  // ring's buffer.
  for (const PlanAdmit& pa : admit_of) any_armed = any_armed || pa.armed;

  std::vector<io::WaveRequest> requests;
  for (size_t first = 0; first < misses.size(); first += chunk_cap) {
    const size_t count = std::min<size_t>(chunk_cap, misses.size() - first);
    SlabHold slab;
    if (!any_armed) slab.run = chunk_slab(count);
    // Falls back to the ring's buffer both when a belt is armed and when the slab could not be
    // allocated.
    uint8_t* const base = slab.run != nullptr ? slab.run->page_data(0) : lease.buf();
    requests.clear();
    requests.reserve(count);
    for (size_t k = 0; k < count; ++k) {
      const MissRecord& m = misses[first + k];
      const PlanRef& ref = plans[m.plan];
      // Tag bits are stripped only for the device offset. The record keeps the tagged number,
      // under which the page maps and the belt know the page.
      requests.push_back({m.page & ~io::kPageTagBits, k * kPage, ref.engine->belt_file_key, plan_fd(ref, m),
                          static_cast<uint32_t>(kPage), 0});
    }
    const io::WaveCheck complete = [&](const io::WaveRequest& r, int32_t res) -> io::IoStatus {
      // The index comes from the request's address, so the wave has to hand back elements of
      // `requests` itself, and the vector must not change while the wave runs.
      const size_t k = static_cast<size_t>(&r - requests.data());
      const MissRecord& m = misses[first + k];
      const PlanAdmit& pa = admit_of[m.plan];
      store::ShardEngine& engine = *plans[m.plan].engine;
      // A negative result is a negated errno. It fails the wave even for a read-ahead page,
      // whereas a short read of such a page is merely skipped.
      if (res < 0) {
        runtime::counter_bump(runtime::integrity_extra[runtime::IntegrityExtra::kPageReadErrors], 1);
        return IoError::os(-res);
      }
      if (res != static_cast<int32_t>(kPage)) {
        runtime::counter_bump(runtime::integrity_extra[runtime::IntegrityExtra::kShortPageReads], 1);
        if (m.readahead != 0) return {};
        return IoError::msg("short read at page " + std::to_string(m.page) + ": fewer than " + std::to_string(kPage) +
                                " bytes came back",
                            IoError::Kind::kUnexpectedEof);
      }
      const uint8_t* bytes = base + k * kPage;
      // A log page has to lie wholly below the durable end to enter the belt. With the end at
      // 10000, page 8192 reaches 12288, so it is served to this call but not admitted.
      const bool admissible =
          pa.armed && (m.image != 0 || !sat_past(m.page, kPage, engine.durable_end.load(std::memory_order_acquire)));
      const uint8_t kind = m.image != 0 ? belt::kKindImage : belt::kKindLog;
      const uint64_t key = m.image != 0 ? pa.image_key : engine.belt_file_key;
      // Image pages enter the belt only while the image they came from is
      // still the shard's: a replaced image leaves no stale page behind.
      const std::atomic<uint64_t>* epoch = m.image != 0 ? &engine.image_generation : nullptr;
      const uint64_t seen = m.image != 0 ? pa.image_seen : 0;
      belt::Belt& b = *pa.belt;
      // Read-ahead pages go to the belt or nowhere; one that is not admissible is dropped.
      if (m.readahead != 0) {
        runtime::counter_bump(runtime::snapshot[runtime::Snapshot::kPrefetchPageReads], 1);
        if (admissible) {
          b.admit(key, kind, m.page, PageRef::new_single(bytes), belt::kOriginReadAhead, 0, belt::kNoClass, epoch,
                  seen);
        }
        return {};
      }
      PageMap& map = m.image != 0 ? pairs[m.plan].image : pairs[m.plan].log;
      if (slab.run != nullptr) {
        // No copy: the handle points at page k of the slab and keeps the whole slab alive.
        map.insert(m.page, PageRef::share_run(slab.run, static_cast<uint32_t>(k)));
      } else if (!admissible) {
        // The bytes have to be copied out, since the next chunk overwrites the ring's buffer.
        map.insert(m.page, PageRef::new_owned(bytes));
      } else {
        PageRef record = PageRef::new_single(bytes);
        // The belt gets a clone and the map the original, so the move into the map has to come
        // after this call.
        b.admit(key, kind, m.page, record.clone(), belt::kOriginDemand, 0, belt::kNoClass, epoch,
                seen);
        map.insert(m.page, std::move(record));
      }
      if (engine.tier.recording()) engine.tier.add_disk_pages(1);
      return {};
    };
    // The registered-buffer flag holds only for the lease's own buffer, so it is off whenever the
    // chunk is read into a slab.
    io::IoStatus wave = io::wave_uring(lease.ring(), depth, requests, 1, depth, base,
                                       slab.run == nullptr && lease.buf_registered(), false, complete);
    if (!wave.ok()) return wave.error();
  }
  return pairs;
}

}  // namespace orvane_engine::read
