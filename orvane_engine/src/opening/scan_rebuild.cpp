#include "orvane_engine/src/opening/scan_rebuild.hpp"

#include "orvane_engine/src/upkeep/reloc_image.hpp"
#include "orvane_engine/src/opening/open_image_steps.hpp"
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

namespace orvane_engine::opening {

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kInstallBatch = 8'000'000;

bool all_zero(const uint8_t* c) {
  return std::all_of(c, c + kContainerBytes, [](uint8_t b) { return b == 0; });
}

// The stretches of a grid log the open's replay skipped, from a header that
// was due to the next header page: said on standard error, and their zeros
// sealed with pads as a plain log's gaps are (the bytes there are no run's:
// no header names them).
io::IoStatus grid_skips_seal(store::ShardEngine& engine, const std::vector<std::pair<uint64_t, uint64_t>>& skipped) {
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
io::IoResult<uint64_t> walk_log(store::ShardEngine& engine, uint64_t start, uint64_t limit, Visit&& visit,
                                OnPage&& on_page = NoPageVisit{}) {
  if (start / kPage * kPage >= limit) {
    engine.log_walks.fetch_add(1, std::memory_order_relaxed);  // a walk over nothing still counts
    return start;
  }
  uint64_t end = limit;
  auto span = store::for_each_log_chunk(store::engine_walk_source(engine), start / kPage * kPage, limit, store::WalkBound::kFileEnd,
                                 [&](const store::LogChunk& chunk) {
                                   for (uint64_t page = 0; page < chunk.bytes.size(); page += kPage) {
                                     const uint8_t* p = chunk.bytes.data() + page;
                                     bool whole = chunk.offset + page >= start;
                                     for (uint64_t off = 0; off < kPage; off += kContainerBytes) {
                                       const uint64_t at = chunk.offset + page + off;
                                       if (at < start) continue;
                                       const uint8_t* c = p + off;
                                       if (all_zero(c)) {
                                         end = at;
                                         return store::ChunkStep::stop();
                                       }
                                       if constexpr (std::is_same_v<decltype(visit(at, c)), bool>) {
                                         if (!visit(at, c)) {
                                           end = at;
                                           return store::ChunkStep::stop();
                                         }
                                       } else {
                                         visit(at, c);
                                       }
                                     }
                                     if (whole) on_page(chunk.offset + page, p);
                                   }
                                   return store::ChunkStep::go_on();
                                 });
  if (!span.ok()) return span.error();
  return end;
}

// The log's size, and the scan limit (the size rounded down to a page).
io::IoResult<std::pair<uint64_t, uint64_t>> log_size(store::ShardEngine& engine) {
  struct stat st {};
  if (::fstat(engine.log_fd, &st) != 0) return io::IoError::os(errno);
  const auto size = std::min(static_cast<uint64_t>(st.st_size), engine.open_data_cap);
  return std::pair<uint64_t, uint64_t>{size, size / kPage * kPage};
}

// The entry a container gives the live state, when it gives one.
std::optional<store::LiveEntry> entry_of(uint64_t offset, const uint8_t* c) {
  const uint8_t family = container_family(c);
  const uint64_t id = load_le64(c + kAtId);
  const uint32_t gen = load_le32(c + kAtGeneration);
  if (family == kFamilyPadTombstone) {
    if ((c[0] & 1) == 0) return std::nullopt;
    const bool edge = (c[1] & 1) != 0;
    return store::LiveEntry{id, offset, gen, static_cast<uint8_t>(store::kLiveDead | (edge ? store::kLiveSparseOnly : 0))};
  }
  if (family == kFamilyRecord) return store::LiveEntry{id, offset, gen, 0};
  if (family == kFamilyVector && c[0] != kKindCellLine) return store::LiveEntry{id, offset, gen, 0};
  return std::nullopt;
}

// The image's commit record carries the counts of the log below its
// watermark: when they are not the scan's, the scan's are stamped in (its
// error dropped). REQUIRES: the image-build mutex held.
void count_trailer_check(store::ShardEngine& engine, uint64_t log_end, uint64_t real, uint64_t node_tombs) {
  io::DataFilesRef files = io::data_files_get(engine.data_files);
  const uint64_t n = files ? files->slot_count : 0;
  io::data_files_release(files);
  const std::string image_path = engine.path + ".arith";
  auto commit = image::arith_commit_read(image_path, n, log_end);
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
  image::UniqueFd fd(::open(image_path.c_str(), O_WRONLY | O_CLOEXEC));
  // The slot digest is the image's, whatever the log's counts.
  const std::optional<uint64_t> slot_digest = committed ? commit.value().slot_digest : std::nullopt;
  if (fd.valid()) {
    (void)image::arith_commit_write(fd.get(), n, real, node_tombs, log_end, slot_digest, image::store_identity(engine.path));
  }
}

}  // namespace

io::IoResult<RebuildCounts> scan_rebuild(store::ShardEngine& engine, store::WalkBound bound) {
  store::ShardStore& store = *engine.store;
  if (engine.holds_grid_runs) {
    auto counts = log_end_walk(engine);
    if (!counts.ok()) return counts;
    if (bound == store::WalkBound::kDurableEnd) {
      counts.value().log_end =
          std::min(counts.value().log_end, image::page_ceil(engine.durable_end.load(std::memory_order_acquire)));
    }
    engine.append_cursor.store(counts.value().log_end, std::memory_order_release);
    engine.durable_end.store(counts.value().log_end, std::memory_order_release);
    if (auto r = grid_log_trim_tail(engine, counts.value().log_end); !r.ok()) return r.error();
    // Every addressed run header (a lone one at slot 0, or those a chunk
    // carries) is indexed and the runs' data stepped over, so every
    // acknowledged run resolves after a reopen. Page 0 is the store marker.
    if (counts.value().log_end > kPage) {
      auto replay = replay_log(store::engine_walk_source(engine), kPage, counts.value().log_end, bound, ReplayFilter::every_id());
      if (!replay.ok()) return replay.error();
      if (bound == store::WalkBound::kFileEnd) {
        if (auto r = grid_skips_seal(engine, replay.value().skipped); !r.ok()) return r.error();
      }
      std::vector<store::LiveEntry> entries;
      entries.reserve(replay.value().table.entries.size());
      for (const auto& [id, v] : replay.value().table.entries) entries.push_back({id, v.offset, v.generation, v.flags});
      (void)store.live.apply_direct(entries);
      if (replay.value().updated_ids_seen) store.updated_ids_seen.store(true, std::memory_order_release);
    }
    recover_fat_at_open(engine, counts.value().log_end);
    return counts;
  }
  store::LiveIndex& live = store.live;
  store::LocateIndex& locate = live.locate();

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
  std::vector<store::LiveEntry> pending;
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
  std::optional<image::ArithStreamBuild> stream;
  if (!io::path_exists(image_path)) {
    const std::vector<image::ArithOutput> outputs = image::full_build_outputs(engine.path, n);
    stream.emplace(engine.path, outputs, n, engine.shard_index, n > 1);
  }
  auto feed_page = [&](uint64_t at, const uint8_t* page) {
    if (stream) stream->page(at, page);
  };
  uint64_t limit = size.value().second;
  if (bound == store::WalkBound::kDurableEnd) {
    const uint64_t durable = engine.durable_end.load(std::memory_order_acquire);
    limit = std::min(limit, image::page_ceil(durable));
  }
  // At the open, the log past what a checkpoint took in is judged as an
  // append would have judged it (a log the engine wrote: it has a
  // superblock).
  std::unique_ptr<AppendShapeJudge> judge;
  if (bound == store::WalkBound::kFileEnd) {
    const std::optional<store::Superblock> sb = store::superblock_read(engine.path);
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
      if ((e->flags & store::kLiveSparseOnly) == 0 && e->id >= dense_capacity && e->id <= store::kDenseIdMax) {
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

  store::ImageAdoptEnv env = store::engine_adopt_env(engine);
  {
    ImageLock held(store.image.image_build_mutex);
    if (stream && stream->live() && !io::path_exists(image_path)) {
      // What image_extend_or_build does without an image, over the pages
      // this walk fed: the build's end is the log end's page.
      if (auto r = store::plane_ensure_v2(engine.path, 0); !r.ok()) return r.error();
      store::EnginePlaneFeed feed(engine.path, n);
      if (auto r = stream->finish(&feed); !r.ok()) return r.error();
    } else {
      stream.reset();
      auto verdict = image_extend_or_build(engine, engine.durable_end.load(std::memory_order_acquire));
      if (!verdict.ok()) return verdict.error();
    }
    if (auto r = store::adopt_arith_image(env, true, 0); !r.ok()) return r.error();
    live.image_backed.store(true, std::memory_order_release);
    note_image_end(engine);
    if (counts.log_end % kPage == 0 && store.image_end.load(std::memory_order_acquire) == counts.log_end) {
      count_trailer_check(engine, counts.log_end, real, node_tombs);
    }
  }
  store::prune_live_index_below_image(env);
  return counts;
}

io::IoStatus adopt_empty_image(store::ShardEngine& engine) {
  store::ShardStore& store = *engine.store;
  if (engine.holds_grid_runs) return {};
  image::ArithHeader header;
  header.n_shards = std::max<uint64_t>(engine.n_shards, 1);
  header.shard_index = engine.shard_index;
  std::vector<uint8_t> page(kPage, 0);
  const auto head = image::encode_image_header(header, image::ImageKind::kArith);
  auto commit = image::encode_commit_record(image::ArithCommit{0, 0, 0, 0});
  image::commit_identity_stamp(commit, image::store_identity(engine.path));
  std::copy(head.begin(), head.end(), page.begin());
  std::copy(commit.begin(), commit.end(), page.begin() + 64);
  const std::string image_path = engine.path + ".arith";
  image::UniqueFd fd(::open(image_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return io::IoError::os(errno);
  if (auto r = image::pwrite_all(fd.get(), page.data(), page.size(), 0); !r.ok()) return r.error();
  fd.reset();
  store::ImageAdoptEnv env = store::engine_adopt_env(engine);
  ImageLock held(store.image.image_build_mutex);
  if (auto r = store::adopt_arith_image(env, true, 0); !r.ok()) return r.error();
  store.live.image_backed.store(true, std::memory_order_release);
  note_image_end(engine);
  return {};
}

io::IoResult<RebuildCounts> shard_scan_rebuild_body(store::ShardEngine& engine) {
  std::unique_lock gate(engine.store->append_gate);
  // The rebuild may set the cursor back: what the appends held is no longer
  // known to be what the log holds.
  engine.store->mirror.clear();
  return scan_rebuild(engine, store::WalkBound::kDurableEnd);
}

}  // namespace orvane_engine::opening
