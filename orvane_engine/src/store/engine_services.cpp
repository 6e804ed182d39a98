#include "orvane_engine/src/store/engine_services.hpp"

#include <unistd.h>

#include "base/src/panic.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <shared_mutex>

#include "orvane_engine/src/image/arith_file.hpp"
#include "orvane_engine/src/belt/belt.hpp"
#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/src/store/reloc_file.hpp"

namespace orvane_engine::store {


namespace {

constexpr uint64_t kPage = 4096;
// Entries a full build's plane sink holds before it writes a run.
constexpr uint64_t kPlaneSinkFlush = 1u << 20;

}  // namespace

IoError plane_error_to_io(const plane::PlaneError& e) {
  using K = plane::PlaneError::Kind;
  if (e.kind == K::kOs) return IoError::os(e.os_error);
  IoError::Kind kind = IoError::Kind::kOther;
  switch (e.kind) {
    case K::kInvalidData: kind = IoError::Kind::kInvalidData; break;
    case K::kInvalidInput: kind = IoError::Kind::kInvalidInput; break;
    case K::kUnexpectedEof: kind = IoError::Kind::kUnexpectedEof; break;
    case K::kWouldBlock: kind = IoError::Kind::kWouldBlock; break;
    default: break;
  }
  return IoError::msg(e.message, kind);
}

// ---- resolution ------------------------------------------------------------------

std::optional<ImageHandle> EngineResolveServices::image() {
  io::DataFilesRef files = io::data_files_get(engine_.data_files);
  if (!files) return std::nullopt;
  ImageHandle h;
  h.dense_slots = files->slot_count;
  h.vector_slots = files->second_slot_count;
  h.has_vector = files->second != nullptr;
  if (files->plane) {
    const plane::DenseGate& gate = files->plane->gate;
    switch (gate.mode()) {
      case plane::DenseGate::Mode::kNone: h.gate = ImageHandle::Gate::kNone; break;
      case plane::DenseGate::Mode::kAll: h.gate = ImageHandle::Gate::kAll; break;
      case plane::DenseGate::Mode::kList:
        h.gate = ImageHandle::Gate::kList;
        h.gate_ids = std::shared_ptr<const std::vector<uint64_t>>(files->plane, gate.ids());
        break;
    }
  }
  h.hold = files;
  return h;
}

bool EngineResolveServices::image_is(const void* held) {
  // Only the address is compared: the record is never read through it.
  return engine_.data_files.peek([&](const io::DataFiles* files) { return static_cast<const void*>(files) == held; });
}

std::optional<Container> EngineResolveServices::sound_slot(const ImageHandle* image, uint64_t id) {
  if (image == nullptr) return std::nullopt;
  const auto files = std::static_pointer_cast<const io::DataFiles>(image->hold);
  if (!files) return std::nullopt;
  auto answer = engine_.store->slot_repairs.answer(engine_, files->epoch, std::span(&id, 1));
  if (!answer.ok()) return std::nullopt;
  return answer.value().front();
}

std::optional<Container> EngineResolveServices::read_container(const ImageHandle* image, ContainerFile file,
                                                               uint64_t offset) {
  int fd = engine_.log_fd;
  uint8_t file_class = io::kClassOwnFile;
  uint64_t key_bits = 0;
  std::shared_ptr<const io::DataFiles> files;
  if (file != ContainerFile::kLog) {
    if (image == nullptr) return std::nullopt;
    files = std::static_pointer_cast<const io::DataFiles>(image->hold);
    if (!files) return std::nullopt;
    file_class = io::kClassDataFiles;
    if (file == ContainerFile::kDenseImage) {
      fd = files->fd_direct;
    } else {
      if (!files->second) return std::nullopt;
      fd = files->second->fd;
      offset &= ~kVectorImageBit;
      key_bits = belt::kSecondFileBit;
    }
  } else if (offset + kContainerBytes > engine_.durable_end.load(std::memory_order_acquire)) {
    // Past the durable end lie appends in flight: never read them.
    return std::nullopt;
  }
  const uint64_t page_at = offset & ~(kPage - 1);
  if (offset - page_at > kPage - kContainerBytes) base::panic("container_read_at: a container across a page end");
  // Through the page reader, belt first: one id asked again and again (a
  // resolve loop, a header check) costs the device one read, not one each.
  const uint64_t key = page_at | key_bits;
  const io::ShardPages shard = engine_.pages();
  io::IoResult<io::PageMap> got = io::read_pages_batch(shard, fd, file_class, std::span<const uint64_t>(&key, 1), 1,
                                                       {}, false);
  if (!got.ok()) return std::nullopt;
  const uint8_t* page = got.value().page(key);
  if (page == nullptr) return std::nullopt;
  Container c;
  std::memcpy(c.data(), page + (offset - page_at), kContainerBytes);
  return c;
}

io_conveyor::IoResult<PlaneAnswer> EngineResolveServices::plane_lookup(uint64_t id) {
  io::DataFilesRef files = io::data_files_get(engine_.data_files);
  if (!files || !files->plane || !files->plane->plane) return PlaneAnswer{};
  plane::FilePlanePages pages;
  plane::PlaneShard shard{engine_.path, engine_.n_shards, true, &pages};
  auto found = plane::plane_lookup_ids(shard, files->plane->plane.get(), id);
  if (!found.ok()) return plane_error_to_io(found.error());
  if (!found.value()) return PlaneAnswer{};
  const plane::PlaneEntry& e = *found.value();
  return PlaneAnswer{e.offset, e.gen, e.dead ? PlaneAnswer::kDeleted : PlaneAnswer::kLive};
}

// ---- live index hooks --------------------------------------------------------------

// A rewrite at a higher offset leaves the old slot stale as a relocation
// does: the pair goes to "{log}.reloc" and the mask, so the readers of raw
// log pages meet each id once. A failed record only leaves the slot
// unmarked; the live scans judge versions by the live map either way.
void EngineLiveHooks::record_relocations(std::span<const RelocPair> pairs) { (void)reloc_record(engine_, pairs); }

void EngineLiveHooks::request_image_refresh(bool force) {
  // An append's catch-up hands a refresh that need not wait to the
  // refresher, as the append's own trigger does.
  if (!force && fold_thread_mark == 1 && request_background_refresh(engine_)) return;
  ImageAdoptEnv env = engine_adopt_env(engine_);
  // An append's forced ask waits for the mutex like an append past the
  // waiting mark, and like it refreshes only while the live index is still
  // past the mark: the refresh it waited behind has pruned it.
  uint64_t due = !force ? kRefreshDue : fold_thread_mark == 1 ? kRefreshWait : 0;
  // A tail that rewrites image slots is folded by building the image again
  // from the whole log: the live index's ask for it waits for the held mark,
  // which bounds the live index as well (4 M entries).
  if (force && image_tail_rewrites(engine_.store->image)) due = kRefreshHeld;
  (void)refresh_arith_image(env, /*wait=*/force, force, nullptr, due);
  engine_.store->image_end.store(engine_.store->image.image_watermark.load(std::memory_order_acquire),
                                 std::memory_order_release);
}

bool request_background_refresh(ShardEngine& engine) {
  return engine.image_refresher.request([&engine] {
    ShardStore& store = *engine.store;
    std::shared_lock gate(store.append_gate);
    if (engine_closed(engine)) return;
    ImageAdoptEnv env = engine_adopt_env(engine);
    const bool owed = store.open_refresh_owed.exchange(false, std::memory_order_acq_rel);
    refresh_arith_image(env, /*wait=*/owed, /*force=*/owed);
    store.image_end.store(store.image.image_watermark.load(std::memory_order_acquire), std::memory_order_release);
  });
}

RefreshHold::RefreshHold(ShardEngine& engine) : engine_(&engine) {
  engine.store->image.refresh_holds.fetch_add(1, std::memory_order_acq_rel);
}

bool RefreshHold::let_go() {
  if (engine_ == nullptr) return false;
  ShardEngine& engine = *engine_;
  engine_ = nullptr;
  return engine.store->image.refresh_holds.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

void refresh_after_hold(ShardEngine& engine) {
  ShardStore& store = *engine.store;
  if (!store.live.image_backed.load(std::memory_order_acquire)) return;
  ImageAdoptEnv env = engine_adopt_env(engine);
  (void)refresh_arith_image(env, /*wait=*/true, /*force=*/false, nullptr, kRefreshDue);
  store.image_end.store(store.image.image_watermark.load(std::memory_order_acquire), std::memory_order_release);
}

void request_open_refresh(ShardEngine& engine) {
  engine.store->open_refresh_owed.store(true, std::memory_order_release);
  if (!request_background_refresh(engine)) run_owed_open_refresh(engine);
}

void run_owed_open_refresh(ShardEngine& engine) {
  if (engine.store == nullptr) return;  // an engine that never opened a store
  ShardStore& store = *engine.store;
  if (!store.open_refresh_owed.exchange(false, std::memory_order_acq_rel)) return;
  ImageAdoptEnv env = engine_adopt_env(engine);
  refresh_arith_image(env, /*wait=*/true, /*force=*/true);
  store.image_end.store(store.image.image_watermark.load(std::memory_order_acquire), std::memory_order_release);
}

bool request_background_catch_up(ShardEngine& engine) {
  return engine.live_applier.request([&engine] {
    ShardStore& store = *engine.store;
    std::shared_lock gate(store.append_gate);
    if (engine_closed(engine)) return;
    WriteOriginScope origin(WriteOrigin::kAppendFold);
    // Cleared however the catch-up ends: the thread runs the next ask too.
    struct Mark {
      Mark() { fold_thread_mark = 1; }
      ~Mark() { fold_thread_mark = 0; }
    } mark;
    store.live.catch_up();
  });
}

// ---- adoption's plane side -------------------------------------------------------

IoResult<PlaneRef> EngineAdoptPlane::plane_lost_check(const std::string& shard_path, int arith_fd) {
  auto snap = plane::plane_lost_check(shard_path, arith_fd);
  if (!snap.ok()) return plane_error_to_io(snap.error());
  checked_ = snap.value();
  if (!checked_) return PlaneRef{};
  auto runs = std::make_shared<PlaneRuns>();
  for (const plane::RunDescriptor& r : checked_->runs()) runs->runs.push_back({r.page, r.entries});
  return PlaneRef(runs);
}

PlaneRef EngineAdoptPlane::installed_plane() {
  io::DataFilesRef files = io::data_files_get(engine_.data_files);
  if (!files || !files->plane || !files->plane->plane) return PlaneRef{};
  auto runs = std::make_shared<PlaneRuns>();
  for (const plane::RunDescriptor& r : files->plane->plane->runs()) runs->runs.push_back({r.page, r.entries});
  return runs;
}

// Plane pages are read from the file itself (FilePlanePages), never kept on
// the belt, so no cached copy can be stale.
void EngineAdoptPlane::changed_range_bitmap(uint64_t, uint64_t) {}

void EngineAdoptPlane::plane_dense_gate(ImageInstall record) {
  pending_ = std::move(record);
  plane::FilePlanePages pages;
  plane::PlaneShard shard{engine_.path, engine_.n_shards, true, &pages};
  plane::plane_dense_gate(shard, plane::PlaneFiles{checked_, plane::DenseGate::none()}, *this);
  pending_.reset();
  checked_.reset();
}

// The plane's merges and reclaim are the residency room's.
IoStatus EngineAdoptPlane::plane_janitor_entry() { return plane_janitor_entry_seam(engine_); }

void EngineAdoptPlane::install(plane::PlaneFiles files, plane::PlaneInstallFlags flags) {
  ShardStore& store = *engine_.store;
  const bool vector = pending_->vector_fd.valid();
  install_image_data_files(engine_, image::varith_path_of(engine_.path + ".arith"),
                           std::move(*pending_), std::make_shared<const plane::PlaneFiles>(std::move(files)));
  store.plane_gate_on.store(flags.gate_present, std::memory_order_release);
  store.live.has_vector_image.store(vector, std::memory_order_release);
}

// ---- live index pruning ------------------------------------------------------------

uint64_t EngineLivePrune::entry_count() { return engine_.store->live.live_map()->entries.size(); }

void EngineLivePrune::prune(const std::function<bool(uint64_t id, uint64_t offset, uint8_t flags)>& remove) {
  engine_.store->live.prune_live_map(remove);
}

void EngineLivePrune::prune_offsets_below(uint64_t end) { engine_.store->live.prune_live_map_offsets_below(end); }

// ---- the extension's plane ---------------------------------------------------------

IoResult<std::optional<bool>> EngineExtendPlane::manifest_v2(const std::string& log_path) {
  auto read = plane::plane_manifest_read(log_path);
  if (!read.ok()) return plane_error_to_io(read.error());
  if (!read.value()) return std::optional<bool>{};
  return std::optional<bool>{read.value()->manifest().version2};
}

IoStatus EngineExtendPlane::runs_from_store(const std::string& log_path,
                                            std::span<const image::PlaneBoundRecord> records, uint64_t watermark,
                                            uint64_t highest_id, bool) {
  std::vector<plane::PlaneEntry> entries;
  entries.reserve(records.size());
  bool dense = false;
  for (const image::PlaneBoundRecord& r : records) {
    entries.push_back(plane::PlaneEntry{r.id, r.offset, r.generation, r.family_zero, 0});
    dense = dense || plane::is_dense_range(r.id, 1);
  }
  auto written = plane::plane_runs_from_store(log_path, entries, watermark, highest_id, dense, 0);
  if (!written.ok()) return plane_error_to_io(written.error());
  return {};
}

EnginePlaneFeed::EnginePlaneFeed(const std::string& log_path, uint64_t n_shards)
    : shard_{log_path, n_shards, true, &pages_}, sink_(shard_, kPlaneSinkFlush) {}

IoStatus EnginePlaneFeed::record(const uint8_t* container, uint64_t offset) {
  auto r = sink_.visit(std::span<const uint8_t, 64>(container, 64), offset);
  if (!r.ok()) return plane_error_to_io(r.error());
  return {};
}

IoStatus EnginePlaneFeed::finish(uint64_t end_offset) {
  auto r = sink_.finish(end_offset);
  if (!r.ok()) return plane_error_to_io(r.error());
  return {};
}

// ---- environments -------------------------------------------------------------------

// A grid log holds raw run data between its headers: the image passes must
// step over it as the log replay does, or run bytes would be read as
// containers (and an all-zero line would end the log there).
image::RunClassifier grid_log_run_classifier() {
  image::RunClassifier runs;
  runs.classify = [](const uint8_t* c, uint64_t offset, uint64_t scan_end) {
    using Tag = RunHeaderClass::Tag;
    using Kind = image::RunVerdict::Kind;
    const RunHeaderClass cls = run_header_classify(c, offset, scan_end);
    image::RunVerdict v;
    switch (cls.tag) {
      case Tag::kNotAHeader: v.kind = Kind::kNotRun; break;
      case Tag::kTxRun:
        v.kind = Kind::kRun;
        v.length = cls.run_bytes;
        break;
      case Tag::kGrid:
        v.kind = Kind::kGridRun;
        v.count = cls.runs;
        v.length = cls.header_page - offset;
        break;
      // The replay stops at a torn or malformed header: so does the image.
      case Tag::kInvalid: v.kind = Kind::kEndsLog; break;
      case Tag::kForeign:
        v.kind = Kind::kInvalid;
        v.text = foreign_grid_header_text(c, offset);
        break;
    }
    return v;
  };
  // The pass hands the page from the slot after the chunk header, whose
  // page holds the listed headers in its slots 1..count.
  runs.page_headers = [](const uint8_t* after_header, uint64_t header_offset, uint32_t count, uint64_t scan_end) {
    const PageClass page = page_run_headers_classify(after_header - kContainerBytes, header_offset, count, scan_end);
    image::ListedRunHeaders listed;
    switch (page.tag) {
      case PageClass::Tag::kHeaders:
        for (const RunHeaderAt& h : page.headers) {
          image::ListedRunHeader out;
          out.offset = h.log_offset;
          std::copy(h.bytes.begin(), h.bytes.end(), out.container.begin());
          listed.headers.push_back(out);
        }
        break;
      case PageClass::Tag::kNotAHeaderPage: listed.kind = image::ListedRunHeaders::Kind::kEndsLog; break;
      case PageClass::Tag::kForeign:
        listed.kind = image::ListedRunHeaders::Kind::kRefused;
        listed.text = page.text;
        break;
    }
    return listed;
  };
  return runs;
}

image::RunClassifier engine_run_classifier(const ShardEngine& engine) {
  return engine.holds_grid_runs ? grid_log_run_classifier() : image::RunClassifier{};
}

ImageAdoptEnv engine_adopt_env(ShardEngine& engine) {
  ShardStore& store = *engine.store;
  return ImageAdoptEnv{engine,
                       store.image,
                       store.services.adopt,
                       store.services.prune,
                       belt::belt(),
                       &store.services.extend,
                       engine_run_classifier(engine),
                       &store.mirror};
}

ResolveContext engine_resolve_context(ShardEngine& engine) {
  ShardStore& store = *engine.store;
  return ResolveContext{store.live, store.services.resolve, engine.path, engine.holds_grid_runs,
                        store.plane_gate_on.load(std::memory_order_acquire)};
}

LogWalkSource engine_walk_source(ShardEngine& engine) {
  LogWalkSource source{engine.pages()};
  source.log_walks = &engine.log_walks;
  source.holds_grid_runs = engine.holds_grid_runs;
  source.edge_ids_tracked = engine.store->edge_ids_tracked.load(std::memory_order_acquire);
  source.file_end_cap = engine.open_data_cap;
  return source;
}

IoResult<bool> plane_ensure_v2(const std::string& log_path, uint64_t low_bound) {
  auto read = plane::plane_manifest_read(log_path);
  if (!read.ok()) return plane_error_to_io(read.error());
  if (!read.value()) {
    auto made = plane::plane_create(log_path, low_bound);
    if (!made.ok()) return plane_error_to_io(made.error());
    return true;
  }
  auto converted = plane::plane_convert_v2(*read.value(), low_bound);
  if (!converted.ok()) return plane_error_to_io(converted.error());
  if (!converted.value()) return false;
  std::fprintf(stderr, "[idrun] %s: the id-run plane converted to v2 (edges below %llu are back-filled by the janitor)\n",
               log_path.c_str(), static_cast<unsigned long long>(*converted.value()));
  return true;
}

namespace {

std::atomic<PlaneJanitorEntry> g_plane_janitor_entry{nullptr};

}  // namespace

void install_plane_janitor_entry(PlaneJanitorEntry entry) noexcept {
  g_plane_janitor_entry.store(entry, std::memory_order_release);
}

io::IoStatus plane_janitor_entry_seam(ShardEngine& engine) {
  if (PlaneJanitorEntry entry = g_plane_janitor_entry.load(std::memory_order_acquire)) return entry(engine);
  return {};
}

}  // namespace orvane_engine::store
