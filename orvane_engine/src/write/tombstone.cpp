#include "orvane_engine/src/write/tombstone.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "orvane_engine/src/io/data_files.hpp"
#include "orvane_engine/src/io/page_read.hpp"
#include "orvane_engine/src/read/fetch_exec.hpp"
#include "orvane_engine/src/read/fetch_plan.hpp"
#include "orvane_engine/src/read/locate.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/store/resolve.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/src/write/append.hpp"
#include "orvane_engine/src/write/append_validate.hpp"

namespace orvane_engine::write {

namespace {

constexpr uint64_t kPage = 4096;

// The ids whose current container is a vector RUN header carrying the id.
std::vector<uint64_t> vector_held_ids(store::ShardEngine& engine, std::span<const uint64_t> ids) {
  std::vector<uint8_t> fetched(ids.size() * kContainerBytes, 0);
  if (!ids.empty()) read::fetch_execute(engine, ids, fetched.data(), fetched.size());
  std::vector<uint64_t> held;
  std::unordered_set<uint64_t> seen;
  for (size_t i = 0; i < ids.size(); ++i) {
    const uint8_t* c = fetched.data() + i * kContainerBytes;
    if (c[kAtKind] == kKindVectorRun && container_id(c) == ids[i] && seen.insert(ids[i]).second) held.push_back(ids[i]);
  }
  return held;
}

// The resolution services of one call: the dense-image slots of the call's
// ids come from pages read together in one batch at depth, not from one
// device read per id (each id is looked at twice: whether it is dead, and
// the generation its tombstone follows). A slot is served from those pages
// only for the image record they were read from; any other read, and every
// slot once another image is adopted, goes to the engine's services.
class CallImagePages final : public store::ResolveServices {
 public:
  CallImagePages(store::ShardEngine& engine, store::ResolveServices& base, std::span<const uint64_t> ids)
      : base_(base) {
    const std::optional<store::ImageHandle> image = base_.image();
    if (!image || !image->hold) return;
    const auto files = std::static_pointer_cast<const io::DataFiles>(image->hold);
    std::vector<uint64_t> keys;
    keys.reserve(ids.size() / 32 + 1);
    for (uint64_t id : ids) {
      const std::optional<store::ImageSlot> slot = read::plan_image_slot(engine, *image, id);
      if (!slot || slot->file != store::ContainerFile::kDenseImage) continue;
      const uint64_t key = slot->offset & ~(kPage - 1);
      if (keys.empty() || keys.back() != key) keys.push_back(key);
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    if (keys.size() < 2) return;
    io::IoResult<io::PageMap> got =
        io::read_pages_batch(engine.pages(), files->fd_direct, io::kClassDataFiles, keys, kCallDepth, {}, false);
    // A batch that fails leaves every slot to the one-by-one reads.
    if (!got.ok()) return;
    pages_ = std::move(got.value());
    held_ = image->hold;
  }

  std::optional<store::ImageHandle> image() override { return base_.image(); }
  std::optional<Container> read_container(const store::ImageHandle* image, store::ContainerFile file,
                                          uint64_t offset) override {
    if (file == store::ContainerFile::kDenseImage && image != nullptr && held_ && image->hold == held_) {
      const uint64_t page_at = offset & ~(kPage - 1);
      if (const uint8_t* page = pages_.page(page_at); page != nullptr && offset - page_at <= kPage - kContainerBytes) {
        Container c;
        std::memcpy(c.data(), page + (offset - page_at), kContainerBytes);
        return c;
      }
    }
    return base_.read_container(image, file, offset);
  }
  io_conveyor::IoResult<store::PlaneAnswer> plane_lookup(uint64_t id) override { return base_.plane_lookup(id); }
  std::optional<Container> sound_slot(const store::ImageHandle* image, uint64_t id) override {
    return base_.sound_slot(image, id);
  }
  bool image_is(const void* held) override { return base_.image_is(held); }

 private:
  static constexpr uint64_t kCallDepth = 64;
  store::ResolveServices& base_;
  std::shared_ptr<const void> held_;
  io::PageMap pages_;
};

// Whether the version `id` was found at comes from the image: neither the
// recent writes nor the live map past the image hold the id.
bool version_from_image(store::ShardEngine& engine, uint64_t id) {
  store::LiveIndex& live = engine.store->live;
  if (!live.image_backed.load(std::memory_order_acquire)) return false;
  if (store::RecentWriteRing* ring = live.ring(); ring != nullptr && ring->window_answer(id)) return false;
  return !live.find_live(id).has_value();
}

// Notes, before the batch is reserved, that the log from here on replaces
// versions the image holds (see ArithImageState::rewrite_mark).
void note_image_rewrite(store::ShardEngine& engine) {
  std::atomic<uint64_t>& mark = engine.store->image.rewrite_mark;
  const uint64_t at = engine.append_cursor.load(std::memory_order_acquire) + 1;
  uint64_t seen = mark.load(std::memory_order_acquire);
  while (seen < at && !mark.compare_exchange_weak(seen, at, std::memory_order_acq_rel)) {
  }
}

// Whether ids strictly rise, so that none repeats.
bool strictly_rising(std::span<const uint64_t> ids) {
  for (size_t i = 1; i < ids.size(); ++i) {
    if (ids[i] <= ids[i - 1]) return false;
  }
  return true;
}

}  // namespace

std::optional<uint32_t> next_write_generation(bool found, uint32_t generation) {
  if (!found || generation == 0) return 1;
  if (generation >= kGenerationLast) return std::nullopt;
  return generation + 2;
}

base::Result<uint64_t> tombstone_append(store::ShardEngine& engine, std::span<const uint64_t> ids, bool edge,
                                        std::vector<PlacedTombstone>* placed) {
  if (!edge && engine.store->holds_vector_runs.load(std::memory_order_acquire)) {
    const std::vector<uint64_t> held = vector_held_ids(engine, ids);
    if (!held.empty()) {
      runtime::counter_bump(runtime::vec_run_extra[runtime::VecRunExtra::kValidationRefusals], 1);
      return base::error("vector_delete_refused: " + std::to_string(held.size()) +
                         " id(s) hold a vector (layout 2), e.g. " + first_ids_text(held) + ": a vector delete lands with RUN-DEAD (VECTOR-DIM-CAP stage 2); nothing was written");
    }
  }

  const store::ResolveContext engine_ctx = store::engine_resolve_context(engine);
  std::optional<CallImagePages> call_pages;
  if (!edge) call_pages.emplace(engine, engine_ctx.services, ids);
  store::ResolveServices& services = call_pages ? static_cast<store::ResolveServices&>(*call_pages) : engine_ctx.services;
  const store::ResolveContext ctx{engine_ctx.live, services, engine_ctx.log_path, engine_ctx.holds_grid_runs,
                                  engine_ctx.plane_gate_on};
  // Ids that rise (the usual call) cannot repeat: no set of them is kept.
  const bool rising = strictly_rising(ids);
  std::unordered_set<uint64_t> seen;
  std::vector<uint8_t> buffer;
  buffer.reserve(ids.size() * kContainerBytes);
  std::vector<uint64_t> built;
  built.reserve(ids.size());
  std::vector<uint64_t> exhausted;
  bool rewrites_image = false;
  for (uint64_t id : ids) {
    if (!rising && !seen.insert(id).second) continue;
    uint32_t gen = 1;
    if (!edge) {
      if (store::id_is_dead(ctx, id)) continue;
      const read::Presence p = read::id_presence(engine, id, services);
      const std::optional<uint32_t> next = next_write_generation(p.found, p.generation);
      if (!next) {
        exhausted.push_back(id);
        continue;
      }
      gen = *next;
      if (p.found && !rewrites_image) rewrites_image = version_from_image(engine, id);
    }
    const Container c = tombstone_container(id, gen, edge);
    buffer.insert(buffer.end(), c.begin(), c.end());
    built.push_back(id);
  }
  if (!exhausted.empty()) {
    runtime::counter_bump(runtime::aia_extra[runtime::AiaExtra::kGenerationExhausted], 1);
    return base::error(join_ids_text("generation_exhausted", exhausted,
                                     "the record's next write generation would pass u32::MAX (the container's "
                                     "4-byte generation field); a wrap would invert highest-generation-wins"));
  }
  if (!edge) runtime::counter_bump(runtime::aia_extra[runtime::AiaExtra::kGenerationsWritten], built.size());
  if (built.empty()) return uint64_t{0};

  if (rewrites_image) note_image_rewrite(engine);
  // Validated and appended as shard_append/2 appends its batch.
  base::Result<uint64_t> start = shard_append_body(engine, buffer.data(), buffer.size());
  if (!start.ok()) return base::error(start.take_error());
  if (placed != nullptr) {
    for (size_t i = 0; i < built.size(); ++i) placed->push_back({built[i], start.value() + kContainerBytes * i});
  }
  return uint64_t{built.size()};
}

}  // namespace orvane_engine::write
