/*
 * Reserves page-multiple regions in several engine logs as one unit, and collects the containers
 * of given ids for relocation. A write starts in anchored_write, which returns a Crossing with one
 * extent per engine. The caller fills those extents, for instance through crossing_targets and
 * write_run_blocks, then hands the Crossing to crossing_commit or crossing_abort. A Crossing that
 * reaches neither is sealed by its destructor, so a reserved range isn't left open. On the
 * relocation side, ids are resolved to log offsets once, and that resolution feeds both the page
 * estimate and the gather.
 */
#include "orvane_engine/src/write/crossing.hpp"

#include <algorithm>
#include <atomic>
#include <map>

#include "orvane_engine/src/io/log_pages.hpp"
#include "orvane_engine/src/io/page_read.hpp"
#include "orvane_engine/src/read/fetch_exec.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"
#include "orvane_engine/src/write/active_append.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/src/write/durable.hpp"

namespace orvane_engine::write {

namespace {

// Refusals of anchored writes since the process began.
std::atomic<uint64_t> g_anchored_refusals{0};

// While set, crossing_commit calls this hook before committing anything. A text it returns aborts
// the crossing with that text as the error; nullopt lets the commit go on.
std::atomic<CrossingCommitFault> g_commit_fault{nullptr};

// Offsets handled per round of gather_resolved. A round touches at most this many distinct pages,
// which bounds the pages held in memory at once.
constexpr uint64_t kGatherChunk = 8192;
// Reads the gather keeps in flight: a deep queue keeps the device busy
// while the scattered pages come back one 4 KiB read each.
constexpr uint64_t kGatherDepth = 128;

// Restores the thread's background mark on every path.
class BackgroundMark {
 public:
  // The old value is kept rather than assumed false, so a mark taken on a thread already in
  // background mode leaves that mode on.
  BackgroundMark() : saved_(io::thread_background_io) { io::thread_background_io = true; }
  ~BackgroundMark() { io::thread_background_io = saved_; }
  BackgroundMark(const BackgroundMark&) = delete;
  BackgroundMark& operator=(const BackgroundMark&) = delete;

 private:
  bool saved_;
};

}  // namespace

// Seals every extent of an unresolved crossing with `code`: a lock-free
// extent becomes a failed extent (sealed by the next durability wait or
// flush), a serialised one is sealed with pads under its still-held mutex.
void crossing_seal(Crossing& crossing, uint32_t code) {
  // Set before sealing, so the destructor of the same object doesn't seal the extents a second
  // time.
  crossing.committed_ = true;
  for (const CrossingExtent& e : crossing.extents) {
    store::LogWriter w = engine_log_writer(*e.engine);
    if (e.engine->lock_free_append) {
      extent_seal_pad(w, e.start, e.end, code, true);
    } else {
      (void)serial_extent_seal(w, e.start, e.end);
    }
  }
}

Crossing::~Crossing() {
  // Sealing comes before the guards are released, because a serialised extent has to be sealed
  // while its append mutex is still held.
  if (!committed_) crossing_seal(*this, kCrossingCancelled);
  // The mutexes go in the order taken; a guard left while a panic unwinds
  // (one that was not unwinding when it took the mutex) poisons it.
  for (Held& h : held_) h.mutex.reset();
}

// Every item is checked for a runway and for its length before an engine is entered, so those
// refusals leave the cursors untouched. On a later error return the local crossing is destroyed,
// which seals whatever extents had been reserved by then.
base::Result<Crossing> anchored_write(std::span<const AnchoredItem> items) {
  for (const AnchoredItem& item : items) {
    if (item.engine->runway.get() != nullptr) {
      g_anchored_refusals.fetch_add(1, std::memory_order_relaxed);
      return base::error(
          "runway_store_refuses_anchored: this log has a pre-written runway (KORVEL_LOG_RUNWAY); grid runs, anchored "
          "runs, object blocks and the striped relocate are not covered in v1");
    }
  }
  // One engine's share of the request: total is the sum of its item lengths, and next is the log
  // offset its next item will get.
  struct Group {
    store::ShardEngine* engine;
    uint64_t total = 0;
    uint64_t next = 0;
  };
  std::vector<Group> groups;
  std::map<store::ShardEngine*, size_t> group_of;
  for (const AnchoredItem& item : items) {
    if (item.length == 0 || item.length % store::kLogPage != 0) {
      return base::error("anchored_reserve: " + std::to_string(item.length) + " B is no page-multiple region");
    }
    // The map stores the index the new group is about to take. For an engine seen before,
    // try_emplace changes nothing and it->second leads to the existing group.
    auto [it, fresh] = group_of.try_emplace(item.engine, groups.size());
    if (fresh) groups.push_back({item.engine});
    groups[it->second].total += item.length;
  }
  std::vector<size_t> order(groups.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Mutexes are taken in ascending engine id and kept until commit or destruction. With one shared
  // order, two crossings over the same engines can't each hold a mutex the other waits for.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return groups[a].engine->id < groups[b].engine->id; });

  Crossing crossing;
  // All engines are entered before the first cursor moves, so finding one closed here ends the
  // request with nothing reserved.
  for (size_t g : order) {
    store::ShardEngine& engine = *groups[g].engine;
    // The crossing writes while it holds the engine as an append does.
    std::optional<AppendEntry> entry = AppendEntry::enter(engine);
    if (!entry || store::engine_closed(engine)) return base::error(closed_for_write_text(engine));
    crossing.entries_.push_back(std::move(*entry));
  }
  // The first write to a log since its checkpoint syncs its superblock:
  // the logs' syncs go out together rather than one after another.
  std::vector<store::ShardEngine*> unmarked;
  for (size_t g : order) {
    if (!groups[g].engine->store->superblock.marked()) unmarked.push_back(groups[g].engine);
  }
  // A single unmarked log gains nothing from the pool; the reservation loop below marks it.
  if (unmarked.size() > 1) {
    // Each task writes only its own slot, so the slots need no lock. A slot still empty afterwards
    // isn't taken as an error, since mark_written is called again below for every engine.
    std::vector<std::optional<std::string>> marks(unmarked.size());
    runtime::worker_pool_start();
    runtime::Tasks tasks;
    for (size_t k = 0; k < unmarked.size(); ++k) {
      tasks.emplace_back([&, k] {
        auto r = unmarked[k]->store->superblock.mark_written(unmarked[k]->path);
        marks[k] = r.ok() ? std::string() : r.error().text();
      });
    }
    runtime::run_scoped(std::move(tasks));
    for (const std::optional<std::string>& m : marks) {
      if (m && !m->empty()) return base::error(*m);
    }
  }
  for (size_t g : order) {
    store::ShardEngine& engine = *groups[g].engine;
    // The superblock is marked before the cursor moves, for every engine, including those marked
    // just above. If this fails for a later engine, the extents of the earlier ones are sealed as
    // the crossing is destroyed.
    if (auto r = engine.store->superblock.mark_written(engine.path); !r.ok()) return base::error(r.error().text());
    store::LogWriteState& st = *engine.store->write;
    uint64_t start = 0;
    if (engine.lock_free_append) {
      // One atomic add claims the whole share and yields the old cursor: with the cursor at 40960
      // and a total of 12288, the extent is [40960, 53248).
      start = st.append_cursor.fetch_add(groups[g].total, std::memory_order_acq_rel);
    } else {
      // The guard moves into the crossing and outlives this function. Load and store can be
      // separate steps because the mutex is held across both.
      auto guard = std::make_unique<base::MutexGuard>(st.append_mutex);
      start = st.append_cursor.load(std::memory_order_acquire);
      st.append_cursor.store(start + groups[g].total, std::memory_order_release);
      crossing.held_.push_back({&engine, std::move(guard)});
    }
    crossing.extents.push_back({&engine, start, start + groups[g].total});
    groups[g].next = start;
  }
  crossing.item_offsets.reserve(items.size());
  // Items of one engine lie back to back in request order. For A 4096, B 8192, A 4096, with A's
  // extent at 40960 and B's at 0, the offsets are 40960, 0 and 45056.
  for (const AnchoredItem& item : items) {
    Group& g = groups[group_of.at(item.engine)];
    crossing.item_offsets.push_back(g.next);
    g.next += item.length;
  }
  return crossing;
}

void set_crossing_commit_fault(CrossingCommitFault fault) noexcept { g_commit_fault.store(fault); }

// Takes the crossing by value, so it is used up whatever the result. Success means every lock-free
// extent has been waited for; an error from a wait can come after other logs of the crossing were
// already committed.
base::Status crossing_commit(Crossing crossing) {
  if (CrossingCommitFault fault = g_commit_fault.load()) {
    if (std::optional<std::string> text = fault()) {
      return base::error(crossing_abort(std::move(crossing), io::IoError::msg(*text)).text());
    }
  }
  // From here on the destructor no longer seals, even when a wait below is refused.
  crossing.committed_ = true;
  for (const CrossingExtent& e : crossing.extents) {
    store::LogWriter w = engine_log_writer(*e.engine);
    if (e.engine->lock_free_append) {
      durable_commit(w, e.start, e.end);
    } else {
      // The append mutex has been held since the reservation, so the durable end can be set
      // straight to the end of this extent.
      w.durable_end.store(e.end, std::memory_order_release);
    }
  }
  // Released before the waits, so appends to the serialised logs aren't held up by the lock-free
  // ones.
  for (Crossing::Held& h : crossing.held_) h.mutex.reset();
  // The waits form a second pass: every extent is already committed, so a slow wait on one log
  // doesn't delay the commit of the next.
  for (const CrossingExtent& e : crossing.extents) {
    if (!e.engine->lock_free_append) continue;
    store::LogWriter w = engine_log_writer(*e.engine);
    const ExtentRange range{e.start, e.end};
    if (std::optional<std::string> refused = append_wait_durable(w, std::span(&range, 1), e.end)) {
      return base::error(std::move(*refused));
    }
  }
  return base::ok_status();
}

// An OS error with a positive number seals the extents with that number, so os_error 5 gives code
// 5; anything else gives kFailNotOs. The error comes back unchanged for the caller to report.
io::IoError crossing_abort(Crossing crossing, io::IoError error) {
  const uint32_t code = error.kind == io::IoError::Kind::kOs && error.os_error > 0
                            ? static_cast<uint32_t>(error.os_error)
                            : store::kFailNotOs;
  crossing_seal(crossing, code);
  return error;
}

// The items have to be the ones given to anchored_write, since item_offsets is indexed by the same
// position. The range is cut at the end: of 5 items, first 3 and count 4 give items 3 and 4.
std::vector<TargetPair> crossing_targets(const Crossing& crossing, std::span<const AnchoredItem> items, size_t first,
                                         size_t count) {
  std::vector<TargetPair> out;
  for (size_t i = first; i < first + count && i < items.size(); ++i) {
    out.push_back({items[i].engine, crossing.item_offsets[i]});
  }
  return out;
}

// Block i is paired with run i, hence the equal sizes. An empty block list succeeds before the
// sizes are compared.
base::Status write_run_blocks(std::span<const TargetPair> blocks, std::span<const PageRun> runs, uint8_t* data) {
  if (blocks.empty()) return base::ok_status();
  if (blocks.size() != runs.size()) return base::error("write_run_blocks: one block per sub");
  std::vector<io::RunSub> subs;
  std::vector<io::RunSpan> spans;
  for (size_t i = 0; i < blocks.size(); ++i) {
    subs.push_back({blocks[i].engine->pages(), blocks[i].offset});
    spans.push_back({runs[i].first_page, runs[i].pages});
  }
  const std::vector<bool> need(blocks.size(), true);
  io::IoStatus s = io::run_wave(subs, spans, need, data, true);
  if (!s.ok()) return base::error(s.error().text());
  return base::ok_status();
}

// The first total_pages % n parts get one page more, and min(i, extra) shifts the later starts by
// the extras already given out. 10 pages in 4 parts give (0,3), (3,3), (6,2), (8,2) as first page
// and count. With fewer pages than parts, the last parts have zero pages.
std::vector<PageRun> even_parts(uint64_t n, uint64_t total_pages) {
  std::vector<PageRun> parts;
  if (n == 0 || total_pages == 0) return parts;
  const uint64_t base = total_pages / n;
  const uint64_t extra = total_pages % n;
  for (uint64_t i = 0; i < n; ++i) parts.push_back({base * i + std::min(i, extra), base + (i < extra ? 1 : 0)});
  return parts;
}

// Each target needs room for the rounded-up share, because the leading parts may be a page longer
// than the rest.
base::Status write_even_parts(std::span<const TargetPair> targets, uint64_t total_pages, uint8_t* data) {
  if (targets.empty() || total_pages == 0) return base::ok_status();
  const std::vector<PageRun> parts = even_parts(targets.size(), total_pages);
  return write_run_blocks(targets, parts, data);
}

namespace {

// The distinct ids of a request, ascending, and each one's log offset
// (kNoOffset when it does not resolve): the estimate and the gather share
// one resolution.
struct ResolvedIds {
  std::vector<uint64_t> distinct;
  std::vector<uint64_t> offsets;
};

// Both vectors run in parallel: offsets[i] belongs to distinct[i]. The ascending order is what
// lets gather_resolved find an id by binary search.
ResolvedIds resolve_distinct(store::ShardEngine& engine, std::span<const uint64_t> ids) {
  ResolvedIds r;
  r.distinct.assign(ids.begin(), ids.end());
  std::sort(r.distinct.begin(), r.distinct.end());
  r.distinct.erase(std::unique(r.distinct.begin(), r.distinct.end()), r.distinct.end());
  r.offsets.assign(r.distinct.size(), store::kNoOffset);
  if (!r.distinct.empty()) read::resolve_ids_to_offsets(engine, r.distinct, r.offsets);
  return r;
}

HotEstimate estimate_of(const ResolvedIds& r) {
  std::vector<uint64_t> pages;
  pages.reserve(r.offsets.size());
  for (uint64_t o : r.offsets) {
    if (o != store::kNoOffset) pages.push_back(o / store::kLogPage);
  }
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  HotEstimate e;
  e.occupied = pages.size();
  // Rounded up, and at least 1 so that an empty request is never worth moving. With 64 containers
  // to a page, 100 distinct ids need 2 pages, so moving pays from 4 occupied pages on. Ids that
  // didn't resolve count here but not in occupied.
  e.needed = std::max<uint64_t>(1, (r.distinct.size() + kContainersPerPage - 1) / kContainersPerPage);
  e.worth_moving = e.occupied >= 2 * e.needed;
  return e;
}

// The ids must be those r was built from, otherwise the binary search could land on another id's
// slot. Containers come out in request order: ids 9, 4, 9 give 9, then 4.
base::Result<RelocGather> gather_resolved(store::ShardEngine& engine, std::span<const uint64_t> ids,
                                          const ResolvedIds& r) {
  // The offsets in request order, each id at its first position.
  std::vector<uint64_t> resolved;
  resolved.reserve(r.distinct.size());
  {
    std::vector<bool> taken(r.distinct.size(), false);
    for (uint64_t id : ids) {
      const size_t at = static_cast<size_t>(std::lower_bound(r.distinct.begin(), r.distinct.end(), id) - r.distinct.begin());
      if (taken[at]) continue;
      taken[at] = true;
      if (r.offsets[at] != store::kNoOffset) resolved.push_back(r.offsets[at]);
    }
  }
  RelocGather out;
  {
    std::vector<uint64_t> pages;
    pages.reserve(resolved.size());
    for (uint64_t o : resolved) pages.push_back(o / store::kLogPage * store::kLogPage);
    std::sort(pages.begin(), pages.end());
    out.pages = static_cast<uint64_t>(std::unique(pages.begin(), pages.end()) - pages.begin());
  }
  out.bytes.reserve(resolved.size() * kContainerBytes);
  out.offsets.reserve(resolved.size());
  const uint64_t bound = engine.durable_end.load(std::memory_order_acquire) / store::kLogPage * store::kLogPage;
  io::LogPageSet read;
  // Within a round, pages are sorted and deduplicated, so a page shared by several offsets is read
  // once; the loop after the read goes back to request order.
  for (size_t from = 0; from < resolved.size(); from += kGatherChunk) {
    const size_t to = std::min(resolved.size(), from + kGatherChunk);
    std::vector<uint64_t> pages;
    for (size_t i = from; i < to; ++i) pages.push_back(resolved[i] / store::kLogPage * store::kLogPage);
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    if (io::IoStatus s = read.read(engine.pages(), pages, kGatherDepth); !s.ok()) return base::error(s.error().text());
    for (size_t i = from; i < to; ++i) {
      const uint64_t page = resolved[i] / store::kLogPage * store::kLogPage;
      const uint8_t* bytes = read.page(page);
      if (bytes == nullptr) continue;
      const uint8_t* c = bytes + (resolved[i] - page);
      // Tested before the record check below, which skips quietly. A grid run header must instead
      // fail the whole gather.
      if (engine.holds_grid_runs && run_header_classify(c, resolved[i], bound).tag != RunHeaderClass::Tag::kNotAHeader) {
        return base::error("grid_run_relocate_refused: id " + std::to_string(container_id(c)) +
                           " is a grid run header; relocate moves a run whole (build item 13), never a header alone");
      }
      // Bytes and offsets grow together, so the container at bytes k * kContainerBytes came from
      // offsets[k]. Count can be lower than the number of resolved ids.
      if (!container_is_record_head(c)) continue;
      out.bytes.insert(out.bytes.end(), c, c + kContainerBytes);
      out.offsets.push_back(resolved[i]);
      ++out.count;
    }
  }
  return out;
}

}  // namespace

HotEstimate relocate_hot_ids(store::ShardEngine& engine, std::span<const uint64_t> ids) {
  return estimate_of(resolve_distinct(engine, ids));
}

// Gathers whatever the estimate would say, and leaves the thread's background mark as it is.
base::Result<RelocGather> cold_gather(store::ShardEngine& engine, std::span<const uint64_t> ids) {
  return gather_resolved(engine, ids, resolve_distinct(engine, ids));
}

base::Result<RelocGather> relocate_gather(store::ShardEngine& engine, std::span<const uint64_t> ids) {
  BackgroundMark mark;
  const ResolvedIds resolved = resolve_distinct(engine, ids);
  const HotEstimate estimate = estimate_of(resolved);
  if (estimate.worth_moving) return gather_resolved(engine, ids, resolved);
  // Even when moving isn't worthwhile, a grid store still runs the gather for its refusal of run
  // headers. On success the gathered bytes are dropped and only the occupied page count is
  // returned.
  if (engine.holds_grid_runs) {
    base::Result<RelocGather> checked = gather_resolved(engine, ids, resolved);
    if (!checked.ok()) return checked;
  }
  RelocGather empty;
  empty.pages = estimate.occupied;
  return empty;
}

}  // namespace orvane_engine::write
