#include "orvane_engine/src/opening/store_open.hpp"

#include "orvane_engine/src/upkeep/reloc_image.hpp"
#include "orvane_engine/src/opening/plane_reinstall.hpp"
#include "orvane_engine/src/opening/log_end_walk.hpp"
#include "orvane_engine/src/opening/open_recovery_hooks.hpp"
#include "orvane_engine/src/write/append.hpp"

#include "orvane_engine/src/write/fold_spec.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "base/src/os_error.hpp"
#include "base/src/panic.hpp"
#include "orvane_engine/src/io/file_io.hpp"
#include "orvane_engine/src/image/arith_build.hpp"
#include "orvane_engine/src/image/arith_extend.hpp"
#include "orvane_engine/src/image/store_identity.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/column/column_build.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/opening/log_page0.hpp"
#include "orvane_engine/src/store/log_walk.hpp"
#include "orvane_engine/src/opening/partition_open.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/src/store/superblock.hpp"
#include "orvane_engine/src/opening/clean_tail.hpp"
#include "orvane_engine/src/opening/reservation_gaps.hpp"
#include "orvane_engine/src/opening/tail_replay.hpp"
#include "orvane_engine/src/opening/append_shape.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"

namespace orvane_engine::shard {

namespace cs = colocate_stream;

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kDenseSlotMax = 0xFFFFFFFEull;
constexpr uint64_t kLongTail = 64ull << 20;
// The longest tail an image open replays into a list in log order (twice the
// tail at which appends refresh the image and wait).
constexpr uint64_t kInOrderTailMax = 256ull << 20;
constexpr uint64_t kInstallBatch = 8'000'000;
// The shortest tail whose refresh the open hands to the refresher.
constexpr uint64_t kHandOffTail = 16ull << 20;

// Adds the time from its making to its end to an open_extra slot.
class OpenPhaseTimer {
 public:
  explicit OpenPhaseTimer(counters::OpenExtra slot) : slot_(slot), start_(std::chrono::steady_clock::now()) {}
  ~OpenPhaseTimer() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
    counter_add(counters::open_extra[slot_], static_cast<uint64_t>(ns.count()));
  }
  OpenPhaseTimer(const OpenPhaseTimer&) = delete;
  OpenPhaseTimer& operator=(const OpenPhaseTimer&) = delete;

 private:
  counters::OpenExtra slot_;
  std::chrono::steady_clock::time_point start_;
};

bool all_zero(const uint8_t* c) {
  return std::all_of(c, c + kContainerBytes, [](uint8_t b) { return b == 0; });
}

uint64_t sat_add(uint64_t a, uint64_t b) { return a > ~uint64_t{0} - b ? ~uint64_t{0} : a + b; }

// A grid store's data ends where its scan found it; whatever lies past the
// page holding that end is a torn write. It is punched out (the file keeps
// its size), so nothing of it is ever read back as data.
io::IoStatus grid_log_trim_tail(ShardEngine& engine, uint64_t log_end) {
  const io::IoResult<uint64_t> size = io::file_size(engine.log_fd);
  if (!size.ok()) return size.error();
  const uint64_t from = cs::page_ceil(log_end);
  if (from >= size.value()) return {};
  if (::fallocate(engine.log_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                  static_cast<off_t>(size.value() - from)) != 0) {
    const int err = errno;
    return io::IoError::msg("grid_torn_tail_punch_failed: [" + std::to_string(from) + ", " +
                            std::to_string(size.value()) + "): " + base::os_error_text(err));
  }
  return {};
}

// The stretches of a grid log the open's replay skipped, from a header that
// was due to the next header page: said on standard error, and their zeros
// sealed with pads as a plain log's gaps are (the bytes there are no run's:
// no header names them).
io::IoStatus grid_skips_seal(ShardEngine& engine, const std::vector<std::pair<uint64_t, uint64_t>>& skipped) {
  for (const auto& [from, to] : skipped) {
    auto sealed = zero_containers_seal(engine.log_fd, from, to);
    if (!sealed.ok()) return sealed.error();
    std::fprintf(stderr,
                 "[shard] %s: no run header at %llu where one was due (a write its writer did not finish, or a "
                 "damaged header page); the replay skipped the %llu bytes to the header page at %llu and goes on "
                 "there (%llu zero bytes among them sealed with pads)\n",
                 engine.path.c_str(), static_cast<unsigned long long>(from),
                 static_cast<unsigned long long>(to - from), static_cast<unsigned long long>(to),
                 static_cast<unsigned long long>(sealed.value()));
  }
  return {};
}

// Holds the image-build mutex for a scope; a holder that unwinds poisons
// it, and a poisoned mutex is never taken again.
class ImageLock {
 public:
  explicit ImageLock(ImageBuildMutex& m) : m_(m), unwinding_(std::uncaught_exceptions()) {
    m_.lock();
    if (m_.poisoned()) {
      m_.unlock();
      base::panic("image_lock: the lock is poisoned (a holder failed while holding it)");
    }
  }
  ~ImageLock() {
    if (std::uncaught_exceptions() > unwinding_) m_.poison();
    m_.unlock();
  }
  ImageLock(const ImageLock&) = delete;
  ImageLock& operator=(const ImageLock&) = delete;

 private:
  ImageBuildMutex& m_;
  int unwinding_;
};

// Walks [start, limit) of the log (from the page holding `start`, belt first
// and with reads in flight, as every log walk does) and hands every container
// at or past `start` to visit(offset, c) until the first all-zero one, whose
// offset is the answer (or `limit`); a page whose containers were all handed
// over, none of them all-zero, then goes to on_page(offset, page). A visit
// that answers false ends the walk there as an all-zero container does.
struct NoPageVisit {
  void operator()(uint64_t, const uint8_t*) const {}
};
template <class Visit, class OnPage = NoPageVisit>
io::IoResult<uint64_t> walk_log(ShardEngine& engine, uint64_t start, uint64_t limit, Visit&& visit,
                                OnPage&& on_page = NoPageVisit{}) {
  if (start / kPage * kPage >= limit) {
    engine.log_walks.fetch_add(1, std::memory_order_relaxed);  // a walk over nothing still counts
    return start;
  }
  uint64_t end = limit;
  auto span = for_each_log_chunk(engine_walk_source(engine), start / kPage * kPage, limit, WalkBound::kFileEnd,
                                 [&](const LogChunk& chunk) {
                                   for (uint64_t page = 0; page < chunk.bytes.size(); page += kPage) {
                                     const uint8_t* p = chunk.bytes.data() + page;
                                     bool whole = chunk.offset + page >= start;
                                     for (uint64_t off = 0; off < kPage; off += kContainerBytes) {
                                       const uint64_t at = chunk.offset + page + off;
                                       if (at < start) continue;
                                       const uint8_t* c = p + off;
                                       if (all_zero(c)) {
                                         end = at;
                                         return ChunkStep::stop();
                                       }
                                       if constexpr (std::is_same_v<decltype(visit(at, c)), bool>) {
                                         if (!visit(at, c)) {
                                           end = at;
                                           return ChunkStep::stop();
                                         }
                                       } else {
                                         visit(at, c);
                                       }
                                     }
                                     if (whole) on_page(chunk.offset + page, p);
                                   }
                                   return ChunkStep::go_on();
                                 });
  if (!span.ok()) return span.error();
  return end;
}

// The log's size, and the scan limit (the size rounded down to a page).
io::IoResult<std::pair<uint64_t, uint64_t>> log_size(ShardEngine& engine) {
  struct stat st {};
  if (::fstat(engine.log_fd, &st) != 0) return io::IoError::os(errno);
  const auto size = std::min(static_cast<uint64_t>(st.st_size), engine.open_data_cap);
  return std::pair<uint64_t, uint64_t>{size, size / kPage * kPage};
}

// The entry a container gives the live state, when it gives one.
std::optional<LiveEntry> entry_of(uint64_t offset, const uint8_t* c) {
  const uint8_t family = container_family(c);
  const uint64_t id = load_le64(c + kAtId);
  const uint32_t gen = load_le32(c + kAtGeneration);
  if (family == kFamilyPadTombstone) {
    if ((c[0] & 1) == 0) return std::nullopt;
    const bool edge = (c[1] & 1) != 0;
    return LiveEntry{id, offset, gen, static_cast<uint8_t>(kLiveDead | (edge ? kLiveSparseOnly : 0))};
  }
  if (family == kFamilyRecord) return LiveEntry{id, offset, gen, 0};
  if (family == kFamilyVector && c[0] != kKindCellLine) return LiveEntry{id, offset, gen, 0};
  return std::nullopt;
}

// The image step of a checkpoint and of the rebuild: extend the image or
// build it in full, then adopt it. REQUIRES: the image-build mutex held.
io::IoResult<uint8_t> image_extend_or_build(ShardEngine& engine, uint64_t durable_end) {
  ShardStore& store = *engine.store;
  const uint64_t n = std::max<uint64_t>(engine.n_shards, 1);
  if (auto r = plane_ensure_v2(engine.path, 0); !r.ok()) return r.error();
  EnginePlaneFeed feed(engine.path, n);
  return cs::arith_extend_or_build(engine.path, n, engine.shard_index, durable_end, &store.services.extend, &feed,
                                   engine_run_classifier(engine));
}

void note_image_end(ShardEngine& engine) {
  ShardStore& store = *engine.store;
  store.image_end.store(store.image.image_watermark.load(std::memory_order_acquire), std::memory_order_release);
  store.image_max_id.store(store.image.image_highest_id.load(std::memory_order_acquire), std::memory_order_release);
}

void raise_max(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t seen = a.load(std::memory_order_relaxed);
  while (seen < v && !a.compare_exchange_weak(seen, v, std::memory_order_acq_rel)) {
  }
}

// The image's commit record carries the counts of the log below its
// watermark: when they are not the scan's, the scan's are stamped in (its
// error dropped). REQUIRES: the image-build mutex held.
void count_trailer_check(ShardEngine& engine, uint64_t log_end, uint64_t real, uint64_t node_tombs) {
  DataFilesRef files = data_files_get(engine.data_files);
  const uint64_t n = files ? files->slot_count : 0;
  data_files_release(files);
  const std::string image_path = engine.path + ".arith";
  auto commit = cs::arith_commit_read(image_path, n, log_end);
  const bool committed = commit.ok() && commit.value().committed;
  if (committed && commit.value().versioned == real && commit.value().stub_kind == node_tombs) return;
  if (committed) {
    std::fprintf(stderr,
                 "[arith] %s: the COUNT TRAILER Counts { real: %llu, node_tombs: %llu } disagrees with the open scan "
                 "Counts { real: %llu, node_tombs: %llu }: re-stamped from the scan\n",
                 engine.path.c_str(), static_cast<unsigned long long>(commit.value().versioned),
                 static_cast<unsigned long long>(commit.value().stub_kind), static_cast<unsigned long long>(real),
                 static_cast<unsigned long long>(node_tombs));
  }
  cs::UniqueFd fd(::open(image_path.c_str(), O_WRONLY | O_CLOEXEC));
  // The slot digest is the image's, whatever the log's counts.
  const std::optional<uint64_t> slot_digest = committed ? commit.value().slot_digest : std::nullopt;
  if (fd.valid()) {
    (void)cs::arith_commit_write(fd.get(), n, real, node_tombs, log_end, slot_digest, cs::store_identity(engine.path));
  }
}

}  // namespace

io::IoResult<RebuildCounts> scan_rebuild(ShardEngine& engine, WalkBound bound) {
  ShardStore& store = *engine.store;
  if (engine.holds_grid_runs) {
    auto counts = log_end_walk(engine);
    if (!counts.ok()) return counts;
    if (bound == WalkBound::kDurableEnd) {
      counts.value().log_end =
          std::min(counts.value().log_end, cs::page_ceil(engine.durable_end.load(std::memory_order_acquire)));
    }
    engine.append_cursor.store(counts.value().log_end, std::memory_order_release);
    engine.durable_end.store(counts.value().log_end, std::memory_order_release);
    if (auto r = grid_log_trim_tail(engine, counts.value().log_end); !r.ok()) return r.error();
    // Every addressed run header (a lone one at slot 0, or those a chunk
    // carries) is indexed and the runs' data stepped over, so every
    // acknowledged run resolves after a reopen. Page 0 is the store marker.
    if (counts.value().log_end > kPage) {
      auto replay = replay_log(engine_walk_source(engine), kPage, counts.value().log_end, bound, ReplayFilter::every_id());
      if (!replay.ok()) return replay.error();
      if (bound == WalkBound::kFileEnd) {
        if (auto r = grid_skips_seal(engine, replay.value().skipped); !r.ok()) return r.error();
      }
      std::vector<LiveEntry> entries;
      entries.reserve(replay.value().table.entries.size());
      for (const auto& [id, v] : replay.value().table.entries) entries.push_back({id, v.offset, v.generation, v.flags});
      (void)store.live.apply_direct(entries);
      if (replay.value().updated_ids_seen) store.updated_ids_seen.store(true, std::memory_order_release);
    }
    recover_fat_at_open(engine, counts.value().log_end);
    return counts;
  }
  LiveIndex& live = store.live;
  LocateIndex& locate = live.locate();

  // Forget what the index knew.
  locate.dense().clear_below(std::max<uint64_t>(locate.dense_high_water.load(), 1));
  locate.dense().map().set_header_word(16, 0);
  locate.dense_high_water.store(0, std::memory_order_release);
  locate.id_ceiling.store(0, std::memory_order_release);
  if (locate.sparse_exists()) locate.sparse_reinit();
  store.dead.clear();
  store.holds_edges.store(false, std::memory_order_release);
  live.max_live_id.store(0, std::memory_order_release);

  auto size = log_size(engine);
  if (!size.ok()) return size.error();
  RebuildCounts counts;
  counts.file_size = size.value().first;
  const uint64_t n = std::max<uint64_t>(engine.n_shards, 1);
  uint64_t real = 0, node_tombs = 0, largest = 0, dense_ids = 0;
  bool updated = false, vector_runs = false;
  std::vector<LiveEntry> pending;
  auto install = [&] {
    if (pending.empty()) return;
    (void)live.install_to_locate_index(pending);
    pending.clear();
  };
  // An id the dense slot table has no slot for and the sparse index does not
  // take only raises the id ceiling when installed: it is not queued, and
  // the ceiling it would raise is raised at the end.
  const uint64_t dense_capacity = locate.dense().capacity();
  uint64_t ceiling = 0;
  // The image step's full build, fed by this walk when there is no image to
  // extend, so that the log is read once.
  const std::string image_path = engine.path + ".arith";
  std::optional<cs::ArithStreamBuild> stream;
  if (!io::path_exists(image_path)) {
    const std::vector<cs::ArithOutput> outputs = cs::full_build_outputs(engine.path, n);
    stream.emplace(engine.path, outputs, n, engine.shard_index, n > 1);
  }
  auto feed_page = [&](uint64_t at, const uint8_t* page) {
    if (stream) stream->page(at, page);
  };
  uint64_t limit = size.value().second;
  if (bound == WalkBound::kDurableEnd) {
    const uint64_t durable = engine.durable_end.load(std::memory_order_acquire);
    limit = std::min(limit, cs::page_ceil(durable));
  }
  // At the open, the log past what a checkpoint took in is judged as an
  // append would have judged it (a log the engine wrote: it has a
  // superblock).
  std::unique_ptr<AppendShapeJudge> judge;
  if (bound == WalkBound::kFileEnd) {
    const std::optional<Superblock> sb = superblock_read(engine.path);
    if (sb) judge = std::make_unique<AppendShapeJudge>(sb->durable_watermark);
  }
  auto end = walk_log(engine, 0, limit, [&](uint64_t at, const uint8_t* c) {
    if (judge && judge->wants(c) && !judge->feed(at, c)) return false;
    ++counts.containers;
    const uint32_t gen = load_le32(c + kAtGeneration);
    if (gen != 0) ++real;
    if (gen > 1) updated = true;
    const uint8_t family = container_family(c);
    const uint64_t id = load_le64(c + kAtId);
    if (family == kFamilyPadTombstone && (c[0] & 1) != 0) {
      ++counts.tombstones;
      updated = true;
      if ((c[1] & 1) == 0) {
        ++node_tombs;
        largest = std::max(largest, id);
      }
    } else if (family == kFamilyRecord) {
      ++counts.node_containers;
    } else if (family == kFamilyEdge) {
      ++counts.edge_containers;
      store.holds_edges.store(true, std::memory_order_relaxed);
      counts.edge_endpoint_max = std::max({counts.edge_endpoint_max, load_le64(c + 16), load_le64(c + 24)});
    }
    if (c[0] == kKindVectorRun) vector_runs = true;
    if (family == kFamilyRecord || (family == kFamilyVector && c[0] != kKindCellLine)) {
      largest = std::max(largest, id);
      if (id / n <= kDenseSlotMax) ++dense_ids;
    }
    if (auto e = entry_of(at, c)) {
      if ((e->flags & kLiveSparseOnly) == 0 && e->id >= dense_capacity && e->id <= kDenseIdMax) {
        ceiling = std::max(ceiling, e->id + 1);
        return true;
      }
      pending.push_back(*e);
      if (pending.size() >= kInstallBatch) install();
    }
    return true;
  }, feed_page);
  if (!end.ok()) return end.error();
  if (judge && judge->refused()) {
    // What the walk entered from the refused page on is not the log's: the
    // rebuild starts again with the log ending there.
    const uint64_t cap = judge->refused_page();
    append_shape_cap_note(engine.path, cap, judge->why(), size.value().first);
    engine.open_data_cap = std::min(engine.open_data_cap, cap);
    stream.reset();
    pending.clear();
    return scan_rebuild(engine, bound);
  }
  if (judge) judge->end();
  install();
  raise_max(locate.id_ceiling, ceiling);
  // Data that ends inside a page: its containers were indexed above, and the
  // page, padded, is the image's last.
  if (end.value() % kPage != 0) {
    io::PageBuf padded = io::page_buf_alloc(kPage);
    auto sealed = torn_page_seal(engine.log_fd, engine.path, end.value(), padded.addr());
    if (!sealed.ok()) return sealed.error();
    feed_page(end.value() / kPage * kPage, padded.addr());
    end = sealed.value();
  }
  counts.log_end = end.value();
  raise_max(live.max_live_id, largest);
  engine.append_cursor.store(counts.log_end, std::memory_order_release);
  engine.durable_end.store(counts.log_end, std::memory_order_release);
  store.record_count.store(real, std::memory_order_release);
  store.tombstone_count.store(node_tombs, std::memory_order_release);
  store.counts_exact.store(true, std::memory_order_release);
  recover_fat_at_open(engine, counts.log_end);
  if (updated) store.updated_ids_seen.store(true, std::memory_order_release);
  if (vector_runs) store.holds_vector_runs.store(true, std::memory_order_release);
  raise_max(live.max_live_id, counts.edge_endpoint_max);
  counts.max_live_id = live.max_live_id.load(std::memory_order_acquire);

  const uint64_t x = counts.max_live_id / n;
  if (dense_ids > 0 && x > kDenseSlotMax) {
    if (live.image_backed.load(std::memory_order_acquire)) return counts;
    return io::IoError::msg("MIXED-STORE-IMAGE-LOST: " + engine.path + ": " + std::to_string(dense_ids) +
                                " id(s) below the dense limit beside ids past it, and no usable image (<path>.arith "
                                "missing, torn or incomplete): REFUSED (those ids would read absent). Restore the "
                                "image beside the log; a rebuild through the id-run plane is lever "
                                "MIXED-STORE-IMAGE-LOST",
                            io::IoError::Kind::kInvalidData);
  }
  if (dense_ids == 0 && x > kDenseSlotMax) return counts;

  ImageAdoptEnv env = engine_adopt_env(engine);
  {
    ImageLock held(store.image.image_build_mutex);
    if (stream && stream->live() && !io::path_exists(image_path)) {
      // What image_extend_or_build does without an image, over the pages
      // this walk fed: the build's end is the log end's page.
      if (auto r = plane_ensure_v2(engine.path, 0); !r.ok()) return r.error();
      EnginePlaneFeed feed(engine.path, n);
      if (auto r = stream->finish(&feed); !r.ok()) return r.error();
    } else {
      stream.reset();
      auto verdict = image_extend_or_build(engine, engine.durable_end.load(std::memory_order_acquire));
      if (!verdict.ok()) return verdict.error();
    }
    if (auto r = adopt_arith_image(env, true, 0); !r.ok()) return r.error();
    live.image_backed.store(true, std::memory_order_release);
    note_image_end(engine);
    if (counts.log_end % kPage == 0 && store.image_end.load(std::memory_order_acquire) == counts.log_end) {
      count_trailer_check(engine, counts.log_end, real, node_tombs);
    }
  }
  prune_live_index_below_image(env);
  return counts;
}

io::IoStatus adopt_empty_image(ShardEngine& engine) {
  ShardStore& store = *engine.store;
  if (engine.holds_grid_runs) return {};
  cs::ArithHeader header;
  header.n_shards = std::max<uint64_t>(engine.n_shards, 1);
  header.shard_index = engine.shard_index;
  std::vector<uint8_t> page(kPage, 0);
  const auto head = cs::encode_image_header(header, cs::ImageKind::kArith);
  auto commit = cs::encode_commit_record(cs::ArithCommit{0, 0, 0, 0});
  cs::commit_identity_stamp(commit, cs::store_identity(engine.path));
  std::copy(head.begin(), head.end(), page.begin());
  std::copy(commit.begin(), commit.end(), page.begin() + 64);
  const std::string image_path = engine.path + ".arith";
  cs::UniqueFd fd(::open(image_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return io::IoError::os(errno);
  if (auto r = cs::pwrite_all(fd.get(), page.data(), page.size(), 0); !r.ok()) return r.error();
  fd.reset();
  ImageAdoptEnv env = engine_adopt_env(engine);
  ImageLock held(store.image.image_build_mutex);
  if (auto r = adopt_arith_image(env, true, 0); !r.ok()) return r.error();
  store.live.image_backed.store(true, std::memory_order_release);
  note_image_end(engine);
  return {};
}

io::IoResult<RebuildCounts> shard_scan_rebuild_body(ShardEngine& engine) {
  std::unique_lock gate(engine.store->append_gate);
  // The rebuild may set the cursor back: what the appends held is no longer
  // known to be what the log holds.
  engine.store->mirror.clear();
  return scan_rebuild(engine, WalkBound::kDurableEnd);
}

io::IoStatus shard_open_image(ShardEngine& engine, cs::ArithHeaderFacts facts,
                              std::optional<std::pair<uint64_t, uint64_t>> partition,
                              const std::optional<Superblock>& read_sb, SlotCheckBeside* slots,
                              bool* slots_refused) {
  ShardStore& store = *engine.store;
  LiveIndex& live = store.live;
  const uint64_t w = facts.watermark;
  store.holds_vector_runs.store(facts.kind44, std::memory_order_release);
  store.image_header_flag.store(facts.first_versions, std::memory_order_release);

  uint64_t n = facts.n_shards == 0 ? 1 : facts.n_shards;
  uint64_t index = facts.shard_index;
  bool partition_changed = false;
  if (partition && facts.slot_count == 0 && (partition->first != n || partition->second != index)) {
    n = partition->first;
    index = partition->second;
    partition_changed = true;
  }
  store_set_partition(engine, n, index);
  const bool healed = image_heal_check(engine, facts);
  live.image_backed.store(true, std::memory_order_release);
  facts.fd.reset();

  ImageAdoptEnv env = engine_adopt_env(engine);
  // The image refresh below scans the same tail: it is folded for it while
  // the replay reads it, rather than read again.
  std::optional<cs::TailPrefold> ahead;
  // The replay keeps its entries in log order; they go into a table only
  // when the engine needs one (see below). Kept in order they cost 24 bytes
  // a container where the table costs about 32 a distinct id, so a tail
  // longer than the refresh lets one grow (an open after the rebuild was
  // skipped, say) goes straight into the table.
  const io::IoResult<uint64_t> file = io::file_size(engine.log_fd);
  const uint64_t tail_bytes = file.ok() ? file.value() - std::min(file.value(), w) : UINT64_MAX;
  // The refresh of a long tail (it writes about as much to the image as the
  // replay read) is handed to the refresher once the tail is indexed: the
  // open answers after one read of the tail, the image's writes go on beside
  // the store's first requests, and until they are adopted the live map
  // answers for the tail. The replay then enters the tail into that map as
  // it reads (an append's runs as group entries), and folds nothing ahead
  // for a refresh of its own.
  const bool hand_off = w > 0 && env.state.n_shards <= 1 && !partition_changed && !healed &&
                        !engine.holds_grid_runs && tail_bytes != UINT64_MAX && tail_bytes >= kHandOffTail;
  ReplayKeep keep = tail_bytes <= kInOrderTailMax ? ReplayKeep::kInOrder : ReplayKeep::kTable;
  if (hand_off && keep == ReplayKeep::kInOrder) keep = ReplayKeep::kRunsInTable;
  // A clean superblock bounds the tail at its first foreign page; the
  // replay judges the pages as it reads them, unless some lie below the
  // watermark it starts from (then they are read for it first).
  uint64_t clean_from = engine.holds_grid_runs ? UINT64_MAX : clean_tail_from(read_sb);
  if (clean_from < w / kPage * kPage) {
    auto cap = clean_tail_cap(engine.log_fd, engine.path, read_sb);
    if (!cap.ok()) return cap.error();
    engine.open_data_cap = cap.value();
    clean_from = UINT64_MAX;
  }
  LogWalkSource source = engine_walk_source(engine);
  // The tail past what a checkpoint took in is judged as an append would
  // have judged it, clean superblock or not.
  const uint64_t judge_from = read_sb ? std::max(w, read_sb->durable_watermark) : UINT64_MAX;
  auto replay = [&]() -> io::IoResult<TailReplay> {
    OpenPhaseTimer timed(counters::OpenExtra::kTailReplayNs);
    ahead.reset();
    if (w > 0 && !hand_off) {
      ahead.emplace(engine.path + ".arith", engine.path, std::max<uint64_t>(env.state.n_shards, 1), env.extend_plane);
    }
    std::function<void(uint64_t, const uint8_t*)> fold_ahead;
    if (ahead && ahead->taking()) fold_ahead = [&ahead](uint64_t at, const uint8_t* page) { ahead->page(at, page); };
    // The walk's span holds at most one container per 64 bytes of the
    // file past the watermark's page.
    const uint64_t span = file.ok() ? file.value() - std::min(file.value(), w / kPage * kPage) : 0;
    return open_tail_replay(source, w, fold_ahead, keep, clean_from, span / kContainerBytes, judge_from);
  };
  // A replay that met a page no append could have written ends the log
  // there, and is made again up to that page.
  auto shape_bounded = [&](io::IoResult<TailReplay>& tail) {
    while (tail.ok() && tail.value().shape_cap != UINT64_MAX) {
      const uint64_t cap = tail.value().shape_cap;
      append_shape_cap_note(engine.path, cap, tail.value().shape_why, file.ok() ? file.value() : 0);
      engine.open_data_cap = std::min(engine.open_data_cap, cap);
      source.file_end_cap = engine.open_data_cap;
      tail = replay();
    }
  };
  // The slot check read beside: its verdict before the image is adopted or
  // anything written. The replay of a tail whose refresh goes to the
  // refresher reads nothing of the image and writes nothing: it reads the
  // tail while the check reads the slots.
  std::optional<io::IoResult<TailReplay>> walked;
  if (slots != nullptr) {
    if (hand_off) {
      walked.emplace(replay());
      if (open_walked_beside_hook != nullptr) open_walked_beside_hook();
    }
    const std::optional<std::string>& why = slots->verdict();
    if (slots->failure()) return io::IoError::msg("the image's slot check failed: " + *slots->failure());
    if (why) {
      if (slots_refused != nullptr) *slots_refused = true;
      return io::IoError::msg(*why, io::IoError::Kind::kInvalidData);
    }
  }
  {
    OpenPhaseTimer timed(counters::OpenExtra::kImageAttachNs);
    ImageLock held(store.image.image_build_mutex);
    if (auto r = adopt_arith_image(env, true, 0); !r.ok()) {
      DataFilesRef old = engine.data_files.replace(nullptr);
      data_files_release(old);
      return r.error();
    }
    note_image_end(engine);
  }
  {
    auto made = plane_ensure_v2(engine.path, w);
    if (!made.ok()) return made.error();
    // A plane created or converted here is not the one the adoption
    // installed: readers get it now, and the janitor back-fills its edges.
    if (made.value()) {
      ImageLock held(store.image.image_build_mutex);
      if (auto r = plane_rebuild_step(engine); !r.ok()) return r.error();
    }
  }

  auto tail = walked ? std::move(*walked) : replay();
  shape_bounded(tail);
  if (!tail.ok()) return tail.error();
  if (tail.value().clean_cap != UINT64_MAX) {
    clean_tail_cap_note(engine.path, read_sb->durable_watermark, tail.value().clean_cap, file.ok() ? file.value() : 0);
    engine.open_data_cap = std::min(engine.open_data_cap, tail.value().clean_cap);
  }
  if (!engine.holds_grid_runs && read_sb && read_sb->dirty != 0) {
    // A dirty tail may hold the zeros of reservations a dead writer left
    // unfinished before data it wrote after them. None starts before the
    // replay's end: the replay met no all-zero container from the
    // watermark on, and below an image's watermark lies only what was
    // durable when the image was made. Once sealed, the tail is replayed
    // again, past them.
    auto sealed = reservation_gaps_seal(engine.log_fd, engine.path, read_sb, std::max(tail.value().log_end, w));
    if (!sealed.ok()) return sealed.error();
    if (sealed.value() > 0) {
      tail = replay();
      shape_bounded(tail);
      if (!tail.ok()) return tail.error();
    }
  }
  TailReplay& t = tail.value();
  // The tail's containers are in the table; a page it ends inside is padded
  // so that the appends and the image's refresh go on at a page boundary.
  auto sealed_end = torn_page_seal(engine.log_fd, engine.path, std::max(t.log_end, w));
  if (!sealed_end.ok()) return sealed_end.error();
  const uint64_t e = sealed_end.value();
  counter_add(counters::open_extra[counters::OpenExtra::kBytesReplayed], e - w);
  if (t.holds_vector_runs) store.holds_vector_runs.store(true, std::memory_order_release);
  if (t.updated_ids_seen) store.updated_ids_seen.store(true, std::memory_order_release);

  // Only edge entries are sparse-only, and only a replay that tracks edges
  // meets them; otherwise the largest id met is the largest winner.
  const auto largest_winner = [&t] {
    uint64_t largest = 0;
    for (const auto& [id, v] : t.table.entries) {
      if ((v.flags & kLiveSparseOnly) == 0) largest = std::max(largest, id);
    }
    return largest;
  };
  uint64_t largest = 0;
  if (keep == ReplayKeep::kRunsInTable && !source.edge_ids_tracked) {
    largest = t.largest_entered;
  } else if (keep != ReplayKeep::kInOrder || source.edge_ids_tracked) {
    tail_replay_enter(t);
    largest = largest_winner();
  } else {
    for (const LiveEntry& x : t.in_order) largest = std::max(largest, x.id);
  }
  if (engine.n_shards > 1) {
    // The ids of other partitions below the watermark are in no image of
    // this one: the table must hold them.
    tail_replay_enter(t);
    if (auto r = legacy_image_judge(engine, facts, source, t.table, partition_changed || healed); !r.ok()) {
      return r.error();
    }
  }
  engine.append_cursor.store(e, std::memory_order_release);
  engine.durable_end.store(e, std::memory_order_release);
  if (engine.holds_grid_runs) {
    if (auto r = grid_log_trim_tail(engine, e); !r.ok()) return r.error();
  }
  raise_max(live.max_live_id, std::max(largest, store.image_max_id.load(std::memory_order_acquire)));
  auto commit = cs::arith_commit_read(engine.path + ".arith", facts.slot_count, w);
  if (commit.ok() && commit.value().committed) {
    store.record_count.store(sat_add(t.records, commit.value().versioned), std::memory_order_release);
    store.tombstone_count.store(sat_add(t.tombstones, commit.value().stub_kind), std::memory_order_release);
    store.counts_exact.store(true, std::memory_order_release);
  } else {
    store.record_count.store(t.records, std::memory_order_release);
    store.tombstone_count.store(t.tombstones, std::memory_order_release);
    store.counts_exact.store(false, std::memory_order_release);
  }
  recover_fat_at_open(engine, e);

  std::optional<OpenPhaseTimer> attach_timed;
  attach_timed.emplace(counters::OpenExtra::kImageAttachNs);
  const bool refresh = e > w && (w > 0 || e > kLongTail);
  bool pruned = false;
  if (refresh && !hand_off) {
    // The refresh needs no live entries: it folds the tail from the log (or
    // from the pages the replay read). When it brings the image of an
    // unpartitioned store to the log end, its pruning would drop every
    // entry of the tail, so they never go into a table; otherwise the table
    // is made and pruned as the refresh would have pruned it.
    pruned = refresh_arith_image(env, /*wait=*/true, /*force=*/true, ahead ? &*ahead : nullptr);
    note_image_end(engine);
  }
  const bool tail_covered = pruned && keep == ReplayKeep::kInOrder && env.state.n_shards <= 1 &&
                            store.image_end.load(std::memory_order_acquire) == e && !source.edge_ids_tracked;
  if (!tail_covered) {
    tail_replay_enter(t);
    live.replace_live_map(std::move(t.table));
    if (pruned) prune_live_index_below_image(env);
  }
  t.in_order = {};
  if (partition_changed || healed) partition_image_attach(engine);

  if (refresh && hand_off) store.open_refresh_owed.store(true, std::memory_order_release);
  if (refresh && !hand_off) {
    if (store.image_end.load(std::memory_order_acquire) == e) {
      Superblock sb;
      sb.durable_watermark = e;
      sb.record_count = store.counts_exact.load() ? store.record_count.load()
                                                  : read_sb.value_or(Superblock{}).record_count;
      sb.highest_id = live.max_live_id.load(std::memory_order_acquire);
      {
        std::lock_guard side(store.side_mutex);
        sb.respill_watermark = std::min(store.side_values[0], e);
        sb.fat_image_length = store.side_values[1];
        sb.coloc_watermark_n = std::min(store.side_values[2], e);
      }
      base::MutexGuard g(store.superblock.lock());
      (void)superblock_write(engine.path, sb);
    }
  }
  attach_timed.reset();
  return {};
}

void partition_image_attach(ShardEngine& engine) {
  ShardStore& store = *engine.store;
  ImageAdoptEnv env = engine_adopt_env(engine);
  io::IoStatus done;
  {
    ImageLock held(store.image.image_build_mutex);
    DataFilesRef files = data_files_get(engine.data_files);
    const uint64_t k = files ? files->slot_count : 0;
    data_files_release(files);
    auto verdict = image_extend_or_build(engine, engine.durable_end.load(std::memory_order_acquire));
    if (!verdict.ok()) {
      done = verdict.error();
    } else {
      done = adopt_arith_image(env, verdict.value() != 0, k);
      if (done.ok()) note_image_end(engine);
    }
  }
  if (!done.ok()) {
    std::fprintf(stderr,
                 "[arith] %s: the healed partition (shard %llu of %llu) could NOT be rewritten on disk: %s; served "
                 "healed in memory, re-healed at the next open\n",
                 engine.path.c_str(), static_cast<unsigned long long>(engine.shard_index),
                 static_cast<unsigned long long>(engine.n_shards), done.error().text().c_str());
    return;
  }
  prune_live_index_below_image(env);
}

std::optional<PartitionRebuildFailure> partition_images_rebuild(ShardEngine& engine, uint64_t durable_end) {
  ShardStore& store = *engine.store;
  const uint64_t n = std::max<uint64_t>(engine.n_shards, 1);
  ImageAdoptEnv env = engine_adopt_env(engine);
  {
    ImageLock held(store.image.image_build_mutex);
    if (auto r = plane_ensure_v2(engine.path, 0); !r.ok()) return PartitionRebuildFailure{false, r.error()};
    EnginePlaneFeed feed(engine.path, n);
    uint64_t e = 0;
    if (auto size = io::file_size(engine.log_fd); size.ok()) e = cs::page_floor(size.value());
    if (durable_end > 0) e = cs::page_floor(std::min(e, durable_end));
    const std::vector<cs::ArithOutput> outputs = cs::full_build_outputs(engine.path, n);
    // A limit of 0 would read the whole log: an empty range builds from an
    // empty prefix instead.
    auto built = cs::build_arith_node_store(engine.path, outputs, n, engine.shard_index, e == 0 ? 1 : e, n > 1, &feed,
                                            engine_run_classifier(engine));
    if (!built.ok()) return PartitionRebuildFailure{false, built.error()};
    if (auto r = adopt_arith_image(env, true, 0); !r.ok()) return PartitionRebuildFailure{true, r.error()};
    store.live.image_backed.store(true, std::memory_order_release);
    note_image_end(engine);
  }
  prune_live_index_below_image(env);
  return std::nullopt;
}

io::IoStatus shard_checkpoint_body(ShardEngine& engine) {
  ShardStore& store = *engine.store;
  if (engine_closed(engine)) return io::IoError::msg(closed_for_write_text(engine));
  if (engine.holds_grid_runs) {
    return grid_store_walker_refused("checkpoint");
  }
  if (auto r = shard_flush_body(engine); !r.ok()) return r;
  store.live.catch_up();
  const uint64_t d = engine.durable_end.load(std::memory_order_acquire);
  const uint64_t c = store.record_count.load(std::memory_order_acquire);
  const uint64_t m = store.live.max_live_id.load(std::memory_order_acquire);
  if (d == store.checkpoint_end.load(std::memory_order_acquire) && !store.superblock.marked()) return {};
  const uint64_t n = std::max<uint64_t>(engine.n_shards, 1);

  if (m / n > kDenseSlotMax) {
    // The index maps are anonymous: stamping their headers is all there is
    // to persist of them.
    LocateIndex& locate = store.locate;
    locate.dense().map().set_header_word(16, locate.dense_high_water.load(std::memory_order_acquire));
    locate.dense().map().set_header_word(24, d);
    locate.dense().map().set_header_word(32, c);
    store.dead.stamp(store.dead.dead_count(), d, c);
  } else {
    ImageAdoptEnv env = engine_adopt_env(engine);
    bool adopted = false;
    {
      ImageLock held(store.image.image_build_mutex);
      DataFilesRef files = data_files_get(engine.data_files);
      const uint64_t k = files ? files->slot_count : 0;
      data_files_release(files);
      auto verdict = image_extend_or_build(engine, d);
      if (!verdict.ok()) return verdict.error();
      if (store.live.image_backed.load(std::memory_order_acquire)) {
        if (auto r = adopt_arith_image(env, verdict.value() != 0, k); !r.ok()) return r.error();
        store.image.live_fold_latch.store(0, std::memory_order_release);
        note_image_end(engine);
        adopted = true;
      }
      column_store_checkpoint_step(engine);
    }
    if (adopted) prune_live_index_below_image(env);
  }

  // The open starts from this copy of the mask; without it (a failed write)
  // it replays the whole relocation file.
  (void)reloc_image_write(engine, d);

  Superblock sb;
  sb.durable_watermark = d;
  sb.highest_id = m;
  if (store.counts_exact.load(std::memory_order_acquire)) {
    sb.record_count = c;
  } else {
    sb.record_count = superblock_read(engine.path).value_or(Superblock{0, c}).record_count;
  }
  {
    std::lock_guard side(store.side_mutex);
    sb.respill_watermark = std::min(store.side_values[0], d);
    sb.fat_image_length = store.side_values[1];
    sb.coloc_watermark_n = std::min(store.side_values[2], d);
  }
  // Under superblock_lock, so that no append's dirty mark is lost: an append
  // that is running (it marks only once it counts as active) or reserved
  // past D keeps the superblock dirty and marked; one that starts after this
  // block finds the mark clear and marks it again.
  {
    base::MutexGuard g(store.superblock.lock());
    const bool written_past = engine.active_appenders.load(std::memory_order_acquire) != 0 ||
                              engine.append_cursor.load(std::memory_order_acquire) > d;
    sb.dirty = written_past ? 1 : 0;
    if (auto r = superblock_write(engine.path, sb); !r.ok()) return r;
    if (!written_past) store.superblock.clear();
    store.checkpoint_end.store(d, std::memory_order_release);
  }
  // Exact figures for the fold in place of what the appends kept; a failed
  // reseed keeps them as they are.
  (void)fold_rebuild(engine);
  return {};
}

}  // namespace orvane_engine::shard
