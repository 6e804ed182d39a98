/*
 * Folds the live containers of one shard into a LiveKind. With an adopted image, tasks sweep the
 * image slots, slots that fail their check are answered separately, and the overlay stage corrects
 * the fold: it adds the log versions named by the live map and takes back the image versions they
 * replace. The plane's runs are merged last, against the same map. Without an image the log itself
 * is swept, minus the slots masked in the snapshot. The sweep must come before the overlays,
 * because a kind can panic on taking back what it never counted.
 */
#include "orvane_engine/src/scan/scan_live.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>
#include <vector>

#include "base/src/panic.hpp"
#include "orvane_engine/src/image/arith_file.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/plane/idrun_lookup.hpp"
#include "orvane_engine/src/io/file_io.hpp"
#include "orvane_engine/src/io/log_pages.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/store/resolve.hpp"
#include "orvane_engine/src/scan/scan_allowance.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"

namespace orvane_engine::scan {
namespace {

constexpr uint64_t kPage = io::kPageSize;
constexpr const char* kImagePageMissing = "COUNT-LIVE overlay: an image page the batch did not return";
constexpr const char* kLogPageMissing = "COUNT-LIVE overlay: a log page the batch did not return";
constexpr const char* kPlaneLogPageMissing = "ID-RUN overlay: a log page the batch did not return";
constexpr const char* kPlaneMarkedPageMissing = "ID-RUN overlay: a marked log page the batch did not return";

// Values in the last page of the 64-bit range clamp to the highest page multiple instead of
// wrapping to 0. With 4096-byte pages, 4097 becomes 8192 and 8192 stays.
uint64_t round_up_page(uint64_t v) { return v > UINT64_MAX - (kPage - 1) ? UINT64_MAX & ~(kPage - 1) : (v + kPage - 1) & ~(kPage - 1); }

io_conveyor::IoError eof_error(const char* text) { return io_conveyor::IoError::msg(text, io_conveyor::IoError::Kind::kUnexpectedEof); }

// The sibling count of one sweep: raised for the sweep's length, and the
// belt budget it carries when it is the first sibling sweep on the shard.
class SiblingSweep {
 public:
  SiblingSweep(store::ShardEngine& engine, uint64_t siblings, uint64_t span) : engine_(engine), siblings_(siblings) {
    // Tested before the counter is raised: a constructor that does not finish runs no destructor,
    // so nothing would lower the count again.
    if (siblings > kSiblingsMax) {
      base::panic("BELT-SPAN-ADMIT: siblings = " + std::to_string(siblings) + " is not a sub-shard count of one node");
    }
    if (siblings == 0) return;
    const uint64_t before = engine.sibling_scans_in_flight.fetch_add(1);
    if (before == 0) {
      // Multiplied in 128 bits so that an oversized product is seen and saturated rather than
      // wrapped to a small budget.
      const unsigned __int128 b = static_cast<unsigned __int128>(span) * siblings;
      budget_ = b > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(b);
    }
  }
  ~SiblingSweep() {
    // Mirrors the constructor's test, so a sweep that never raised the count does not lower it.
    if (siblings_ != 0) engine_.sibling_scans_in_flight.fetch_sub(1);
  }
  SiblingSweep(const SiblingSweep&) = delete;
  SiblingSweep& operator=(const SiblingSweep&) = delete;
  const std::optional<uint64_t>& budget() const { return budget_; }

 private:
  store::ShardEngine& engine_;
  uint64_t siblings_;
  std::optional<uint64_t> budget_;
};

enum class SweepMode : uint8_t { kImage, kLog };

// What the tasks of one sweep share, read-only.
struct SweepContext {
  store::ShardEngine& engine;
  io::ShardPages pages;
  SweepMode mode;
  SpanSource source;
  // In image mode visits are clipped to [lo, hi), which drops the container at offset 0 and the
  // padding after the last slot. Log mode uses only hi, as the end of an admitted scan.
  uint64_t lo;
  uint64_t hi;
  // Borrowed: scan_live keeps the snapshot referenced until the sweep has returned.
  const store::LiveSnapshot* snapshot;  // log mode
  std::optional<uint64_t> sibling_budget;
  bool vector_image = false;  // image mode: the slots are the vector image's
  bool check_slots = true;    // image mode: each slot is checked before it is visited
};

// Image slots handed on at a time: a run is checked and then visited while
// it is still in the cache.
constexpr uint64_t kCheckedRun = 32 << 10;

// Hands the image slots of [bytes, bytes + len), from file offset `off`, to
// the kind, each checked against the id its position is for; the ids of the
// slots that fail go to `damaged` instead, for the log to answer.
void visit_checked(const SweepContext& ctx, LiveKind& target, uint64_t off, const uint8_t* bytes, uint64_t len,
                   std::vector<uint64_t>& damaged) {
  const uint64_t n = std::max<uint64_t>(ctx.engine.n_shards, 1);
  const uint64_t k = ctx.engine.shard_index;
  // A trailing piece shorter than one container is not visited.
  const uint64_t whole = len - len % kContainer;
  if (!ctx.check_slots) {
    target.visit_run(bytes, whole);
    return;
  }
  uint64_t run = 0;
  for (uint64_t i = 0; i < whole; i += kContainer) {
    // Slots [run, i) have all passed their check by now, so they can be handed on before slot i is
    // looked at.
    if (i - run >= kCheckedRun) {
      target.visit_run(bytes + run, i - run);
      run = i;
    }
    // Slot 0 sits one container into the file: file offset 64 is slot 0 and offset 4096 is slot
    // 63.
    const uint64_t slot = (off + i) / kContainer - 1;
    const uint64_t id = ctx.vector_image ? store::vector_slot_id(slot, n, k) : store::arith_slot_id(slot, n, k);
    if (image::image_slot_sound(bytes + i, id)) [[likely]] continue;
    // The good slots before the failed one go out as a run and the next run starts behind it, so
    // the failed bytes do not reach the kind.
    if (i > run) target.visit_run(bytes + run, i - run);
    damaged.push_back(id);
    run = i + kContainer;
  }
  if (whole > run) target.visit_run(bytes + run, whole - run);
}

// `pool`: where the task's ring comes from (nullptr: the scan pool).
io_conveyor::IoStatus scan_span_task(const SweepContext& ctx, LiveKind& target, uint64_t start, uint64_t end,
                        std::vector<uint64_t>& damaged, io::RingPool* pool) {
  SpanAdmit admit;
  // Sweeps without a budget, which includes those that found another sibling sweep in flight, scan
  // with the default admit.
  if (ctx.sibling_budget) {
    admit.tag = 1;
    admit.admit_figure = *ctx.sibling_budget;
    admit.scan_end = ctx.hi;
  }
  if (ctx.mode == SweepMode::kImage) {
    auto visit = [&](uint64_t off, const uint8_t* bytes, uint64_t len) {
      // With lo = 64, a region of 4096 bytes at offset 0 is visited from byte 64 on; a region
      // wholly outside the slots gives a >= b and is skipped.
      const uint64_t a = std::max(off, ctx.lo);
      const uint64_t b = std::min(off + len, ctx.hi);
      if (a < b) visit_checked(ctx, target, a, bytes + (a - off), b - a, damaged);
    };
    return scan_range_tiered_on_span(ctx.pages, ctx.source, start, end, admit, visit, pool);
  }
  auto visit = [&](uint64_t off, const uint8_t* bytes, uint64_t len) {
    // Log containers get no slot check, so damaged stays untouched in this mode.
    overlay_page_mask(ctx.snapshot->masks, target, off, bytes, len);
  };
  return scan_range_tiered_on_span(ctx.pages, ctx.source, start, end, admit, visit, pool);
}

// The sweep's tasks; `damaged` gathers the ids of image slots that failed
// their check.
io_conveyor::IoResult<uint64_t> live_sweep(const SweepContext& ctx, LiveKind& kind, uint64_t span_end, uint64_t width,
                              std::vector<uint64_t>& damaged) {
  const uint64_t count = sweep_task_count(span_end, width, io::uring_qd(32));
  // A single task folds straight into the caller's kind on the calling thread, with no partial to
  // merge.
  if (count < 2) {
    if (io_conveyor::IoStatus st = scan_span_task(ctx, kind, 0, span_end, damaged, nullptr); !st.ok()) return st.error();
    return uint64_t{1};
  }
  // Tasks side by side, each with its queue of reads in order: the sweep's
  // rings, whose reads reach the device whole and merge.
  io::RingPool* pool = &io::sweep_ring_pool();
  const uint64_t pages = span_end / kPage;
  // Rounded up to whole pages: 10 pages over 4 tasks gives 3 each, covering 3, 3, 3 and 1.
  // span_end must be a page multiple, or bytes after the last whole page could fall to no task.
  const uint64_t per = std::max<uint64_t>((pages + count - 1) / count, 1) * kPage;
  struct Part {
    std::unique_ptr<LiveKind> acc;
    std::optional<io_conveyor::IoError> error;
    std::vector<uint64_t> damaged;
  };
  // Sized once, before the tasks take pointers to its elements, and not resized afterwards.
  std::vector<Part> parts(count);
  for (Part& p : parts) p.acc = kind.partial();
  runtime::Tasks tasks;
  tasks.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t a = i * per;
    const uint64_t b = std::min(span_end, a + per);
    Part* part = &parts[i];
    const SweepContext* c = &ctx;
    tasks.emplace_back([c, part, a, b, pool] {
      // Rounding up can leave late tasks without work: 5 pages over 4 tasks gives 2 each, so the
      // fourth would start at page 6.
      if (a >= b) return;
      if (io_conveyor::IoStatus st = scan_span_task(*c, *part->acc, a, b, part->damaged, pool); !st.ok()) part->error = st.error();
    });
  }
  runtime::worker_pool_start();
  // The parts are read without a lock right after this call, which relies on it returning only
  // when the tasks are done.
  runtime::run_scoped(std::move(tasks));
  for (Part& p : parts) {
    // Parts before the failed one are already merged by now, so after an error the kind holds an
    // incomplete fold and its result must not be used.
    if (p.error) return *p.error;
    kind.merge(*p.acc);
    damaged.insert(damaged.end(), p.damaged.begin(), p.damaged.end());
  }
  return count;
}

// Gathers the slot counts of both image parts in the form in which image_slot_offset looks up an
// id.
store::ImageHandle image_handle_of(const io::DataFilesRef& files) {
  store::ImageHandle h;
  h.dense_slots = files->slot_count;
  h.vector_slots = files->second_slot_count;
  h.has_vector = files->second != nullptr;
  h.hold = files;
  return h;
}

// The overlay stage of one scan.
class Overlays {
 public:
  // The files and the map are kept by reference, so both must outlive this object; the scan keeps
  // them in its own frame or in a static.
  Overlays(store::ShardEngine& engine, const io::ShardPages& pages, LiveKind& kind, const io::DataFilesRef& files,
           const store::LiveIdMap& map)
      : engine_(engine), pages_(pages), kind_(kind), files_(files), image_(image_handle_of(files)), map_(map) {}

  // The log-tail pass, the log-page overlay and their image take-backs.
  io_conveyor::IoResult<uint64_t> log_overlays(uint64_t t0, uint64_t t1) {
    // Map entries are handled in two groups. Those with an offset in [t0, t1) are met by sweeping
    // that stretch of the log once; the others are read by page in batches. Both groups queue the
    // image version of their id to be taken back.
    uint64_t matched = 0;
    // The visitor returns nothing, so a failure inside it is parked here; later regions are then
    // ignored and the error is returned after the scan.
    std::optional<io_conveyor::IoError> kept;
    if (t1 > t0) {
      auto visit = [&](uint64_t off, const uint8_t* bytes, uint64_t len) {
        if (kept) return;
        for (uint64_t i = 0; i + kContainer <= len; i += kContainer) {
          const uint64_t o = off + i;
          // Containers at or past t1 belong to the second group, so adding them here would count
          // them twice.
          if (o >= t1) break;
          const uint8_t* c = bytes + i;
          const store::LiveIdHit e = map_.find(read_u64(c + 8));
          // Only the container at the offset the map names is the id's current version; older
          // versions of the same id in the tail fall out here.
          if (e == nullptr || e->offset != o) continue;
          // Counted before the flags are tested, because the covered count below ignores the flags
          // too and the two are compared.
          ++matched;
          if ((e->flags & store::kLiveSparseOnly) != 0) continue;
          // A dead id adds nothing but is still queued below, so that its image version leaves the
          // fold.
          if ((e->flags & store::kLiveDead) == 0) kind_.add(c);
          take_back_ids_.push_back(read_u64(c + 8));
          // Flushing in the middle of the sweep bounds the queue, however long the tail is.
          if (take_back_ids_.size() >= kOverlayBatch) {
            if (io_conveyor::IoStatus st = image_overlay(); !st.ok()) {
              kept = st.error();
              return;
            }
          }
        }
      };
      if (io_conveyor::IoStatus st = scan_range_tiered_on_span(pages_, span_source_log(pages_), t0, t1, SpanAdmit{}, visit);
          !st.ok()) {
        return st.error();
      }
      if (kept) return *kept;
    }
    if (io_conveyor::IoStatus st = image_overlay(); !st.ok()) return st.error();
    runtime::counter_bump(runtime::count_overlay_extra[runtime::CountOverlayExtra::kTailMatched], matched);
    // All entries were met in the tail, so no log page is left to read singly.
    if (matched >= map_.entries.size()) return matched;

    uint64_t covered = 0;
    uint64_t handled = 0;
    for (const auto& [id, e] : map_.entries) {
      // The tail sweep was responsible for these; they are only counted here, for the comparison
      // at the end.
      if (e.offset >= t0 && e.offset < t1) {
        ++covered;
        continue;
      }
      if ((e.flags & store::kLiveSparseOnly) != 0) continue;
      log_batch_.push_back({id, e.offset, (e.flags & store::kLiveDead) != 0});
      ++handled;
      if (log_batch_.size() >= kOverlayBatch) {
        if (io_conveyor::IoStatus st = log_overlay(); !st.ok()) return st.error();
      }
    }
    if (io_conveyor::IoStatus st = log_overlay(); !st.ok()) return st.error();
    runtime::counter_bump(runtime::count_overlay_extra[runtime::CountOverlayExtra::kLogOverlayEntries], handled);
    // Ten covered entries against nine matched would mean that one offset holds some other
    // container, so that entry was neither added nor taken back.
    if (covered != matched) {
      return io_conveyor::IoError::msg("COUNT-LIVE overlay: " + std::to_string(covered) +
                              " delta entries name an offset inside the swept tail [" + std::to_string(t0) + ", " +
                              std::to_string(t1) + ") but the sweep matched " + std::to_string(matched) +
                              ": a delta offset that is not its id's container (refusing a miscount)",
                          io_conveyor::IoError::Kind::kInvalidData);
    }
    return matched;
  }

  io_conveyor::IoStatus idrun(const plane::PlaneSnapshotRef& snap);

 private:
  struct LogEntry {
    uint64_t id;
    uint64_t offset;
    bool dead;
  };

  // Takes back the image versions of the queued ids.
  io_conveyor::IoStatus image_overlay() {
    if (take_back_ids_.empty()) return {};
    struct Slot {
      uint64_t key;
      uint64_t in_page;
    };
    // One element per queued id, in queue order, so that slots[i] and ids[i] belong together
    // below. An id without an image slot gets an empty element and is skipped, as the sweep added
    // nothing for it.
    std::vector<std::optional<Slot>> slots;
    slots.reserve(take_back_ids_.size());
    std::vector<uint64_t> first, second;
    for (uint64_t id : take_back_ids_) {
      std::optional<store::ImageSlot> s = store::image_slot_offset(engine_.n_shards, engine_.shard_index, image_, id);
      if (!s) {
        slots.emplace_back();
        continue;
      }
      // Clearing the low bits leaves the page offset, with the bit that marks the vector image
      // still set, so one key names both file and page. Offset 4160 gives key 4096 and place 64 in
      // the page.
      const uint64_t key = s->offset & ~(kPage - 1);
      slots.push_back(Slot{key, s->offset & (kPage - 1)});
      ((key & store::kVectorImageBit) != 0 ? second : first).push_back(key);
    }
    // The ids move to a local list because the checks below still need them; clear() then puts the
    // moved-from queue into a known empty state for the next batch.
    const std::vector<uint64_t> ids = std::move(take_back_ids_);
    take_back_ids_.clear();
    io::PageMap first_pages, second_pages;
    auto read = [&](std::vector<uint64_t>& keys, int fd, io::PageMap& out) -> io_conveyor::IoStatus {
      // Many ids can share a page; sorting and dropping duplicates asks for each page once.
      std::sort(keys.begin(), keys.end());
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
      if (keys.empty()) return {};
      io_conveyor::IoResult<io::PageMap> got = io::log_pages_read(pages_, fd, io::kClassDataFiles, keys, io::uring_qd(32));
      if (!got.ok()) return got.error();
      out = std::move(got.value());
      return {};
    };
    if (io_conveyor::IoStatus st = read(first, files_->fd_direct, first_pages); !st.ok()) return st;
    if (!second.empty()) {
      // The second file is rewritten in place without a guard on its belt
      // pages: read from the device, as its sweep did.
      if (!files_->second) return eof_error(kImagePageMissing);
      std::sort(second.begin(), second.end());
      second.erase(std::unique(second.begin(), second.end()), second.end());
      io::PageBuf buf = io::page_buf_alloc(kPage);
      for (uint64_t key : second) {
        // The marking bit is no part of the file position, so it is masked off for the read, while
        // the map entry keeps the whole key that the lookup below uses.
        if (io_conveyor::IoStatus st = io::pread_exact(files_->second->fd, buf.addr(), kPage, key & ~store::kVectorImageBit); !st.ok()) {
          return st;
        }
        second_pages.insert(key, belt::PageRef::new_owned(buf.addr()));
      }
    }
    std::vector<uint64_t> damaged;
    for (size_t i = 0; i < slots.size(); ++i) {
      const std::optional<Slot>& s = slots[i];
      if (!s) continue;
      const io::PageMap& map = (s->key & store::kVectorImageBit) != 0 ? second_pages : first_pages;
      const uint8_t* page = map.page(s->key);
      // A page without its bytes must fail the scan: skipping it would leave a superseded version
      // in the fold.
      if (page == nullptr) return eof_error(kImagePageMissing);
      // The sweep added what the log says for a slot that fails its check:
      // that is what comes back.
      if (!image::image_slot_sound(page + s->in_page, ids[i])) {
        damaged.push_back(ids[i]);
        continue;
      }
      kind_.take_back(page + s->in_page);
    }
    if (damaged.empty()) return {};
    // Asked with the same epoch as in scan_live, which added the answers for damaged slots from
    // this same source, so that adding and taking back match.
    auto sound = engine_.store->slot_repairs.answer(engine_, files_->epoch, damaged);
    if (!sound.ok()) return sound.error();
    for (const Container& c : sound.value()) kind_.take_back(c.data());
    return {};
  }

  // Adds the log versions of a batch of entries outside the tail window and
  // takes back their image versions.
  io_conveyor::IoStatus log_overlay() {
    if (log_batch_.empty()) return {};
    std::vector<uint64_t> keys;
    for (const LogEntry& e : log_batch_) {
      // A dead entry needs no log page, as it only causes a take-back.
      if (!e.dead) keys.push_back(e.offset & ~(kPage - 1));
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    io::PageMap map;
    if (!keys.empty()) {
      io_conveyor::IoResult<io::PageMap> read = io::log_pages_read(pages_, engine_.log_fd, io::kClassOwnFile, keys, io::uring_qd(32));
      if (!read.ok()) return read.error();
      map = std::move(read.value());
    }
    for (const LogEntry& e : log_batch_) {
      if (!e.dead) {
        const uint8_t* page = map.page(e.offset & ~(kPage - 1));
        if (page == nullptr) return eof_error(kLogPageMissing);
        // An entry at offset 8256 is found 64 bytes into the page with key 8192.
        kind_.add(page + (e.offset & (kPage - 1)));
      }
      take_back_ids_.push_back(e.id);
    }
    log_batch_.clear();
    // Draining the queue after each batch keeps it to the ids of that batch.
    return image_overlay();
  }

  // Takes back the log containers at the queued offsets.
  io_conveyor::IoStatus plane_take_backs() {
    // The offsets come from idrun: log versions named by the live map that a newer plane entry
    // replaces.
    if (plane_offsets_.empty()) return {};
    std::vector<uint64_t> keys;
    keys.reserve(plane_offsets_.size());
    for (uint64_t o : plane_offsets_) keys.push_back(o & ~(kPage - 1));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    io_conveyor::IoResult<io::PageMap> read = io::log_pages_read(pages_, engine_.log_fd, io::kClassOwnFile, keys, io::uring_qd(32));
    if (!read.ok()) return read.error();
    for (uint64_t o : plane_offsets_) {
      const uint8_t* page = read.value().page(o & ~(kPage - 1));
      if (page == nullptr) return eof_error(kPlaneLogPageMissing);
      kind_.take_back(page + (o & (kPage - 1)));
    }
    plane_offsets_.clear();
    return {};
  }

  // Visits the marked slots of one page as maximal runs.
  void visit_marked_page(const uint8_t* page, uint64_t word) {
    if (word == ~uint64_t{0}) {
      kind_.visit_run(page, kPage);
      return;
    }
    // A word with bits 1 to 3 and 5 to 6 set gives two runs: 192 bytes from byte 64 and 128 bytes
    // from byte 320.
    uint64_t i = 0;
    while (i < 64) {
      if (((word >> i) & 1) == 0) {
        ++i;
        continue;
      }
      uint64_t j = i;
      while (j < 64 && ((word >> j) & 1) != 0) ++j;
      kind_.visit_run(page + kContainer * i, kContainer * (j - i));
      i = j;
    }
  }

  store::ShardEngine& engine_;
  io::ShardPages pages_;
  LiveKind& kind_;
  const io::DataFilesRef& files_;
  store::ImageHandle image_;
  const store::LiveIdMap& map_;
  std::vector<uint64_t> take_back_ids_;
  std::vector<LogEntry> log_batch_;
  std::vector<uint64_t> plane_offsets_;
};

// The merged pass's budget is the overlay's allowance.
class OverlayPlaneAllowance final : public plane::PlaneAllowance {
 public:
  explicit OverlayPlaneAllowance(MemoryAllowance& a) : hold_(a) {}
  plane::PlaneStatus charge(uint64_t bytes, const std::string& what) override {
    // The hold's charge takes a total while this interface passes an increment: with 1000 bytes
    // charged, a request for 500 becomes a target of 1500.
    auto r = hold_.charge(hold_.charged() + bytes, what);
    if (!r.ok()) return plane::PlaneError::msg(plane::PlaneError::Kind::kOutOfMemory, r.error().text);
    return {};
  }
  // The byte count is ignored, since the hold can only return everything it has charged.
  void give_back(uint64_t) noexcept override { hold_.release(); }

 private:
  AllowanceHold hold_;
};

// Merges the plane's runs and marks, in one 64-bit word per log page, the slot of each live entry
// that wins against the live map; the marked slots are then visited. If the mask for the whole log
// does not fit the cap, the log is cut into windows and the merge is repeated for each. It must
// follow log_overlays, because it takes back log versions that were added there.
io_conveyor::IoStatus Overlays::idrun(const plane::PlaneSnapshotRef& snap) {
  const std::vector<plane::RunDescriptor>& runs = snap->runs();
  const uint64_t n = runs.size();
  if (n == 0) return {};
  const uint64_t wm = snap->manifest.watermark;
  // A watermark of 0 still counts as one page, which keeps the window from shrinking to zero words
  // and the division for passes defined.
  const uint64_t p = std::max<uint64_t>((wm + kPage - 1) / kPage, 1);
  const uint64_t run_bytes = n * plane::kCursorBytesPerRun;
  // The cursors' bytes come off the cap first and the mask gets the rest. As an illustration, a
  // cap of 1024 bytes with 224 for cursors leaves 100 words, so a log of 250 pages takes three
  // passes.
  const uint64_t w = run_bytes >= kPlaneOverlayCap ? 1 : std::min((kPlaneOverlayCap - run_bytes) / 8, p);

  // Declared ahead of the holds that borrow it, so it is destroyed after them.
  MemoryAllowance allowance("plane_overlay_allowance_refused", kPlaneOverlayCap);
  AllowanceHold mask_hold(allowance);
  // Charged before the vector is allocated and held through all passes, so mask and cursors draw
  // on one cap.
  if (auto r = mask_hold.charge(w * 8, "ID-RUN: the live-slot mask of " + engine_.path); !r.ok()) {
    return allowance_refused_error(r.error());
  }
  std::vector<uint64_t> mask(w, 0);
  plane::ShardPlanePages plane_pages(pages_);
  const plane::PlaneShard shard{engine_.path, engine_.n_shards, true, &plane_pages};
  const uint64_t passes = (p + w - 1) / w;
  for (uint64_t k = 0; k < passes; ++k) {
    const uint64_t lo = k * w;
    const uint64_t hi = std::min(p, lo + w);
    // Words are relative to the window, so marks left from the previous pass would select the
    // wrong pages.
    std::fill(mask.begin(), mask.end(), 0);
    // A new budget for each pass: its hold releases on destruction, so cursor charges do not pile
    // up from pass to pass. It is declared before the cursor that uses it and thus outlives it.
    OverlayPlaneAllowance cursor_budget(allowance);
    auto cursor = plane::idrun_overlay_collect(shard, snap, runs, &cursor_budget);
    if (!cursor.ok()) return store::plane_error_to_io(cursor.error());
    for (;;) {
      auto next = plane::run_merge_next(cursor.value());
      if (!next.ok()) return store::plane_error_to_io(next.error());
      if (!next.value()) break;
      const plane::PlaneEntry& e = *next.value();
      // Tested before the offset is turned into a page and a bit, because the divisions below
      // would quietly round: offset 100 would mark slot 1.
      if (e.offset >= wm || e.offset % kContainer != 0) {
        return io_conveyor::IoError::msg("ID-RUN: " + engine_.path + ": id " + std::to_string(e.id) + " names log offset " +
                                std::to_string(e.offset) + ", not a container below the plane watermark " +
                                std::to_string(wm),
                            io_conveyor::IoError::Kind::kInvalidData);
      }
      if (const store::LiveIdHit live = map_.find(e.id)) {
        // The one precedence rule: an equal generation goes to the later container.
        if (!store::container_is_newer(e.gen, e.offset, live->generation, live->offset)) continue;
        // Later passes merge the same entries again, so the take-back happens in the first pass
        // only; otherwise one version would come off once per pass. A dead entry added nothing and
        // has nothing to give back.
        if (k == 0 && (live->flags & store::kLiveDead) == 0) {
          plane_offsets_.push_back(live->offset);
          if (plane_offsets_.size() >= kOverlayBatch) {
            if (io_conveyor::IoStatus st = plane_take_backs(); !st.ok()) return st;
          }
        }
      }
      const uint64_t page = e.offset / kPage;
      // Offset 8384 is page 2, slot 3, so with lo = 0 it sets bit 3 of mask[2]. Entries outside
      // the window wait for their own pass, and a dead entry sets no bit.
      if (page >= lo && page < hi && e.dead == 0) mask[page - lo] |= uint64_t{1} << ((e.offset / kContainer) % 64);
    }
    plane::run_merge_drop(cursor.value());

    // c counts the pages with marks; f and l are the first and last of them, relative to the
    // window.
    uint64_t c = 0, f = 0, l = 0;
    for (uint64_t j = 0; j < hi - lo; ++j) {
      if (mask[j] == 0) continue;
      if (c == 0) f = j;
      l = j;
      ++c;
    }
    if (c == 0) continue;
    // Dense means at least one marked page in eight of the stretch. Five marked among 40 pages
    // gives 40 >= 40 and one range scan; four give 32 and only the marked pages are read.
    if (8 * c >= l - f + 1) {
      // Dense: one tiered range, runs of marked slots may cross page borders.
      const uint8_t* open = nullptr;
      uint64_t open_len = 0;
      auto close = [&] {
        if (open != nullptr) kind_.visit_run(open, open_len);
        open = nullptr;
        open_len = 0;
      };
      auto visit = [&](uint64_t off, const uint8_t* bytes, uint64_t len) {
        // The walk below looks at all 64 slots of each page, so a region ending inside a page
        // would be read past its end.
        if (len % kPage != 0) {
          base::panic("ID-RUN overlay: a region of " + std::to_string(len) + " bytes is not whole pages");
        }
        for (uint64_t q = 0; q < len; q += kPage) {
          const uint64_t page = (off + q) / kPage;
          // A page outside the window has no word here; treating it as unmarked keeps the index in
          // range.
          const uint64_t word = page >= lo && page < hi ? mask[page - lo] : 0;
          const uint8_t* base = bytes + q;
          if (word == 0) {
            close();
            continue;
          }
          for (uint64_t i = 0; i < 64; ++i) {
            if (((word >> i) & 1) != 0) {
              // Pages within a region are contiguous, so a run that reaches slot 63 simply goes on
              // with slot 0 of the next page; open keeps its start while open_len grows.
              if (open == nullptr) open = base + 64 * i;
              open_len += kContainer;
            } else {
              close();
            }
          }
        }
        close();  // a belt page and a read piece are separate buffers
      };
      // f and l are relative to the window, hence the shift by lo; the end is exclusive, hence l +
      // 1.
      io_conveyor::IoStatus st = scan_range_tiered_on_span(pages_, span_source_log(pages_), (lo + f) * kPage, (lo + l + 1) * kPage,
                                              SpanAdmit{}, visit);
      if (!st.ok()) return st;
    } else {
      std::vector<uint64_t> batch;
      batch.reserve(std::min<uint64_t>(c, kOverlayBatch));
      auto flush = [&]() -> io_conveyor::IoStatus {
        // Lets the closing flush follow a batch that has just been emptied without issuing a read.
        if (batch.empty()) return {};
        io_conveyor::IoResult<io::PageMap> read =
            io::log_pages_read(pages_, engine_.log_fd, io::kClassOwnFile, batch, io::uring_qd(32));
        if (!read.ok()) return read.error();
        for (uint64_t key : batch) {
          const uint8_t* page = read.value().page(key);
          if (page == nullptr) return eof_error(kPlaneMarkedPageMissing);
          // The key is an absolute log offset, so the window's first page is subtracted to find
          // its word.
          visit_marked_page(page, mask[key / kPage - lo]);
        }
        batch.clear();
        return {};
      };
      // Going upwards makes the keys sorted and distinct by construction, so this batch needs none
      // of the sorting that the other page reads do.
      for (uint64_t j = f; j <= l; ++j) {
        if (mask[j] == 0) continue;
        batch.push_back((lo + j) * kPage);
        if (batch.size() >= kOverlayBatch) {
          if (io_conveyor::IoStatus st = flush(); !st.ok()) return st;
        }
      }
      if (io_conveyor::IoStatus st = flush(); !st.ok()) return st;
    }
  }
  // Offsets that never filled a whole batch are still queued and must come off before the fold is
  // complete.
  return plane_take_backs();
}

}  // namespace

// Takes the smallest of the page count, the width and one task per started stretch of qd MiB, each
// at least 1. With qd 32 and a width of 8, 100 MiB gives the minimum of 25600, 8 and 4, so four
// tasks.
uint64_t sweep_task_count(uint64_t span_end, uint64_t width, uint64_t qd) {
  const uint64_t pages = span_end / kPage;
  const uint64_t per_ring = std::max<uint64_t>(qd, 1) << 20;
  const uint64_t by_ring = std::max<uint64_t>((span_end + per_ring - 1) / per_ring, 1);
  return std::min({std::max<uint64_t>(pages, 1), std::max<uint64_t>(width, 1), by_ring});
}

// Visits the bytes except for the slots marked in the masks, in runs as long as the marks allow.
// The masks are looked up by the file offset of a page, so file_offset must be a page multiple for
// a region that has marks.
void overlay_page_mask(const std::unordered_map<uint64_t, uint64_t, runtime::KeyedU64Hash>& masks, LiveKind& kind,
                       uint64_t file_offset, const uint8_t* bytes, uint64_t len) {
  if (len < kPage || masks.empty()) {
    kind.visit_run(bytes, len);
    return;
  }
  uint64_t b = 0;
  for (uint64_t k = 0; k + kPage <= len; k += kPage) {
    const auto it = masks.find(file_offset + k);
    // Leaving b alone lets the open run continue across a page without marks.
    if (it == masks.end()) continue;
    uint64_t m = it->second;
    while (m != 0) {
      const uint64_t i = static_cast<uint64_t>(std::countr_zero(m));
      // Clears the lowest set bit, so the marks come in ascending order. Slots 1 and 3 marked on
      // the first page give the runs [0, 64) and [128, 192), and the next run starts at 256.
      m &= m - 1;
      const uint64_t t = k + 64 * i;
      // Neighbouring marked slots give t == b, and no empty run is visited.
      if (t > b) kind.visit_run(bytes + b, t - b);
      b = t + kContainer;
    }
  }
  if (b < len) kind.visit_run(bytes + b, len - b);
}

// Chooses between the image path and the plain log path and reports what was swept. An error can
// leave the kind partly folded, so the caller should use its result only on success.
io_conveyor::IoResult<LiveScanStats> scan_live(store::ShardEngine& engine, LiveKind& kind, const LiveScanOptions& options) {
  store::ShardStore& store = *engine.store;
  store::LiveIndex& live = store.live;
  // Has to come before live_map() below, so that the map taken there can include the changes still
  // waiting in the ring.
  if (live.ring() != nullptr && live.ring()->unapplied() > 0) live.catch_up();
  const uint64_t watermark = store.image.image_watermark.load(std::memory_order_acquire);
  const store::LiveIdMapRef map = live.live_map();
  const io::DataFilesRef files = io::data_files_get(engine.data_files);
  LiveScanStats stats;
  const io::ShardPages pages = engine.pages(options.belt);

  const bool plane_runs = files && files->plane && files->plane->plane && !files->plane->plane->runs().empty();
  // An adopted image, even one of no slots, makes the live map the whole
  // truth about the log past its watermark: the overlays answer for it. A
  // raw log sweep would count every older version of a rewritten id.
  if (files && (files->slot_count > 0 || plane_runs || live.image_backed.load(std::memory_order_acquire))) {
    stats.mode = LiveScanStats::kImage;
    std::vector<uint64_t> damaged;
    // Once a sweep of the image finds no damaged slot, the epoch is marked as checked, and later
    // scans of that epoch skip the check.
    const bool check = !store.slot_repairs.checked(files->epoch);
    if (files->slot_count > 0) {
      const uint64_t lo = kContainer;
      // The slots start one container in: 100 slots end at byte 6464 and the span rounds up to
      // 8192, while visits stay clipped to hi.
      const uint64_t hi = kContainer + kContainer * files->slot_count;
      const uint64_t span_end = round_up_page(hi);
      SiblingSweep siblings(engine, options.siblings, span_end);
      const SweepContext ctx{engine, pages, SweepMode::kImage, span_source_image(pages, *files),
                             lo,     hi,    nullptr,         siblings.budget(),
                             false,  check};
      io_conveyor::IoResult<uint64_t> tasks = live_sweep(ctx, kind, span_end, options.width, damaged);
      if (!tasks.ok()) return tasks.error();
      stats.sweep_tasks = tasks.value();
      stats.swept_bytes = span_end;
    }
    // The image's second part holds the foreign ids whose block of 16 falls
    // to this shard; the overlays take their versions back from it, so the
    // sweep must have added them.
    if (files->second && files->second_slot_count > 0) {
      const uint64_t hi = kContainer + kContainer * files->second_slot_count;
      const uint64_t span_end = round_up_page(hi);
      SiblingSweep siblings(engine, options.siblings, span_end);
      // The vector flag makes the slot check derive its ids with vector_slot_id; the arithmetic
      // mapping would expect other ids and report good slots as damaged.
      const SweepContext ctx{engine,     pages, SweepMode::kImage, span_source_second_image(files->second->fd),
                             kContainer, hi,    nullptr,           siblings.budget(),
                             true,       check};
      io_conveyor::IoResult<uint64_t> tasks = live_sweep(ctx, kind, span_end, options.width, damaged);
      if (!tasks.ok()) return tasks.error();
      stats.sweep_tasks += tasks.value();
      stats.swept_bytes += span_end;
    }
    // Slots that failed their check count as the log says they should.
    if (check && damaged.empty()) store.slot_repairs.mark_checked(files->epoch);
    if (!damaged.empty()) {
      // Must be added before the overlays run, because image_overlay takes back these same answers
      // when such an id was rewritten or deleted.
      auto sound = store.slot_repairs.answer(engine, files->epoch, damaged);
      if (!sound.ok()) return sound.error();
      for (const Container& c : sound.value()) kind.add(c.data());
    }
    // Without the overlays the kind holds the image's versions only, with no changes from the live
    // map or the plane.
    if (options.sweep_only) return stats;
    runtime::counter_bump(runtime::count_overlay_extra[runtime::CountOverlayExtra::kOverlayScans], 1);
    // Static because Overlays keeps only a reference to the map it is given.
    static const store::LiveIdMap kNoEntries;
    Overlays overlays(engine, pages, kind, files, map ? *map : kNoEntries);
    stats.live_entries = map ? map->entries.size() : 0;
    if (stats.live_entries > 0) {
      // Both ends round down: a watermark of 10000 starts the tail at 8192 and a durable end of
      // 20000 stops it at 16384. Entries in the unfinished last page are read singly by
      // log_overlays, so the window decides how an entry is read, not whether.
      const uint64_t t0 = watermark & ~(kPage - 1);
      const uint64_t t1 = engine.durable_end.load(std::memory_order_acquire) & ~(kPage - 1);
      io_conveyor::IoResult<uint64_t> matched = overlays.log_overlays(t0, t1);
      if (!matched.ok()) return matched.error();
      stats.tail_matched = matched.value();
    }
    // Runs after log_overlays, whose added log versions it may have to take back.
    if (plane_runs) {
      if (io_conveyor::IoStatus st = overlays.idrun(files->plane->plane); !st.ok()) return st.error();
    }
    return stats;
  }

  // No image to sweep: the log itself, without the relocated slots.
  const store::LiveSnapshotRef snap = live.snapshot();
  static const store::LiveSnapshot kNoMasks;
  // Only whole durable pages are swept, which also gives live_sweep the page-aligned end it needs.
  const uint64_t l = engine.durable_end.load(std::memory_order_acquire) & ~(kPage - 1);
  if (l == 0) return stats;
  SiblingSweep siblings(engine, options.siblings, l);
  // Without a snapshot the empty masks apply, and overlay_page_mask then visits each region in one
  // call.
  const SweepContext ctx{engine, pages, SweepMode::kLog, span_source_log(pages), 0, l, snap ? snap.get() : &kNoMasks, siblings.budget()};
  // Stays empty, since the log path checks no slots; live_sweep only needs somewhere to put them.
  std::vector<uint64_t> none;
  io_conveyor::IoResult<uint64_t> tasks = live_sweep(ctx, kind, l, options.width, none);
  if (!tasks.ok()) return tasks.error();
  stats.sweep_tasks = tasks.value();
  stats.swept_bytes = l;
  return stats;
}

}  // namespace orvane_engine::scan
