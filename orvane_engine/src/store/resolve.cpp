#include "base/src/panic.hpp"
#include "orvane_engine/src/store/resolve.hpp"

#include "orvane_engine/src/image/arith_file.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane_engine::store {

std::optional<ImageSlot> image_slot_offset(uint64_t n, uint64_t k, const ImageHandle& image, uint64_t id) {
  if (n == 0) base::panic("image_slot_offset: a partition of 0 shards");
  auto dense = [&](uint64_t slot) -> std::optional<ImageSlot> {
    if (slot >= image.dense_slots) return std::nullopt;
    return ImageSlot{64 * slot + 64, ContainerFile::kDenseImage};
  };
  auto vector = [&](uint64_t slot) -> std::optional<ImageSlot> {
    if (!image.has_vector || slot >= image.vector_slots) return std::nullopt;
    return ImageSlot{(64 * slot + 64) | kVectorImageBit, ContainerFile::kVectorImage};
  };
  if (n == 1) return dense(id);
  if (id % n == k) return dense(id / n);
  if (id < 16) return vector(id);
  if ((id >> 4) % n == k) return vector(((id >> 4) / n) * 16 + (id % 16) + 16);
  return std::nullopt;
}

PlaneAnswer plane_resolve_one(const ResolveContext& ctx, const ImageHandle* image, uint64_t id) {
  const uint64_t n = std::max<uint64_t>(ctx.live.n_shards.load(std::memory_order_relaxed), 1);
  bool ask = id / n >= kLargeIdFloor || ctx.holds_grid_runs;
  if (!ask && ctx.plane_gate_on && image != nullptr) {
    switch (image->gate) {
      case ImageHandle::Gate::kNone:
        break;
      case ImageHandle::Gate::kAll:
        ask = true;
        break;
      case ImageHandle::Gate::kList:
        ask = image->gate_ids && std::binary_search(image->gate_ids->begin(), image->gate_ids->end(), id);
        break;
    }
  }
  if (!ask) return PlaneAnswer{};
  io_conveyor::IoResult<PlaneAnswer> a = ctx.services.plane_lookup(id);
  if (!a.ok()) a = ctx.services.plane_lookup(id);
  if (!a.ok()) {
    base::panic("ID-RUN: " + std::string(ctx.log_path) + ": the plane cannot be read for id " +
                             std::to_string(id) + " (" + a.error().text() + "): refusing to answer it absent");
  }
  return a.value();
}

namespace {

using Source = Current::Source;

// Equal generations: the later log offset wins, and an image slot (which
// covers only the log below the watermark) loses to any log offset.
bool beats(const Current& a, const Current& b) {
  if (b.source == Source::kNone) return true;
  if (a.generation != b.generation) return a.generation > b.generation;
  const bool a_image = a.source == Source::kImage;
  const bool b_image = b.source == Source::kImage;
  if (a_image || b_image) return b_image && !a_image;
  return a.offset > b.offset;
}

void offer(Current& best, Current c) {
  if (beats(c, best)) best = std::move(c);
}

}  // namespace

namespace {

// The sources in their order: the ring, the locate index, the live map
// (`find_map`) and then the image (`take_image`): read after the map, an
// image adopted meanwhile is met with a map that still holds what the
// adoption pruned, or with the pruned map and the new image.
template <class FindMap, class TakeImage>
Current resolve_in_order(const ResolveContext& ctx, uint64_t id, CatchUp catch_up, FindMap&& find_map,
                         TakeImage&& take_image) {
  LiveIndex& live = ctx.live;
  RecentWriteRing* ring = live.ring();
  if (catch_up == CatchUp::kPastBacklog && ring != nullptr && ring->unapplied() > kResolveCatchUpBacklog) {
    live.catch_up();
  }
  Current best;
  bool sparse_only = false;
  // The ring first: an entry applied meanwhile is then found in the index.
  if (ring != nullptr) {
    if (const std::optional<LiveEntry> r = ring->window_answer(id)) {
      sparse_only = sparse_only || (r->flags & kLiveSparseOnly) != 0;
      offer(best, Current{Source::kRing, r->generation, r->offset, (r->flags & kLiveDead) != 0, std::nullopt});
    }
  }
  if (const std::optional<IndexHit> x = live.locate().lookup(id)) {
    offer(best, Current{Source::kIndex, x->generation, x->offset, live.dead_plane().is_dead(id), std::nullopt});
  }
  if (const std::optional<LiveIdValue> m = find_map(id)) {
    sparse_only = sparse_only || (m->flags & kLiveSparseOnly) != 0;
    offer(best, Current{Source::kLiveMap, m->generation, m->offset, (m->flags & kLiveDead) != 0, std::nullopt});
  }
  const std::optional<ImageHandle>* image = take_image();
  const PlaneAnswer p = plane_resolve_one(ctx, *image ? &**image : nullptr, id);
  if (p.state != PlaneAnswer::kAbsent) {
    offer(best, Current{Source::kPlane, p.generation, p.offset, p.state == PlaneAnswer::kDeleted, std::nullopt});
  }
  // Edge ids have no image slot of their own.
  uint64_t unreadable_slot = kNoOffset;
  if (*image && !sparse_only) {
    const ImageHandle& held = **image;
    const std::optional<ImageSlot> slot = image_slot_offset(live.n_shards.load(std::memory_order_relaxed),
                                                            live.shard_index.load(std::memory_order_relaxed),
                                                            held, id);
    if (slot) {
      std::optional<Container> c = ctx.services.read_container(&held, slot->file, slot->offset);
      // A slot that is no copy of this id is answered as the log says.
      if (c && !image::image_slot_sound(c->data(), id)) c = ctx.services.sound_slot(&held, id);
      if (!c) unreadable_slot = slot->offset;
      if (c && !container_is_empty(c->data())) {
        const bool tomb = container_is_tombstone_kind(c->data());
        offer(best, Current{Source::kImage, container_generation(c->data()), slot->offset, tomb, c});
      }
    }
  }
  if (best.source == Source::kNone) best.unreadable_slot = unreadable_slot;
  return best;
}

}  // namespace

Current resolve_current(const ResolveContext& ctx, uint64_t id, CatchUp catch_up) {
  std::optional<ImageHandle> image;
  return resolve_in_order(
      ctx, id, catch_up,
      [&](uint64_t key) -> std::optional<LiveIdValue> {
        const LiveIdMapRef map = ctx.live.live_map();
        const LiveIdHit m = map->find(key);
        return m ? std::optional<LiveIdValue>(*m) : std::nullopt;
      },
      [&] {
        image = ctx.services.image();
        return &image;
      });
}

Current ResolveRun::current(uint64_t id, CatchUp catch_up) {
  return resolve_in_order(
      ctx_, id, catch_up,
      // The current map at this moment, with no lock and no reference kept
      // (a kept one would make every catch-up meanwhile copy the map).
      [&](uint64_t key) { return ctx_.live.find_live(key); },
      // Checked after the map was read: still current, it is what a fresh
      // take would answer now.
      [&] {
        if (!taken_ || !ctx_.services.image_is(image_ ? image_->hold.get() : nullptr)) {
          image_ = ctx_.services.image();
          taken_ = true;
        }
        return &image_;
      });
}

namespace {

// An image slot serves the id only with a record head of a non-zero
// generation.
bool image_serves(const Current& c) {
  const uint8_t* b = c.image_container->data();
  return container_is_record_head(b) && container_generation(b) != 0;
}

}  // namespace

std::optional<Container> resolve_ids_for_read(const ResolveContext& ctx, uint64_t id) {
  const Current c = resolve_current(ctx, id, CatchUp::kPastBacklog);
  if (c.source == Source::kNone || c.dead) return std::nullopt;
  if (c.source == Source::kImage) return image_serves(c) ? c.image_container : std::nullopt;
  return ctx.services.read_container(nullptr, ContainerFile::kLog, c.offset);
}

CheckedRead resolve_ids_for_read_checked(const ResolveContext& ctx, uint64_t id) {
  const Current c = resolve_current(ctx, id, CatchUp::kPastBacklog);
  CheckedRead r;
  if (c.source == Source::kNone) {
    if (c.unreadable_slot != kNoOffset) {
      r.state = CheckedRead::kUnreadable;
      r.file = (c.unreadable_slot & kVectorImageBit) != 0 ? ContainerFile::kVectorImage : ContainerFile::kDenseImage;
      r.offset = c.unreadable_slot;
    }
    return r;
  }
  if (c.dead) return r;
  if (c.source == Source::kImage) {
    if (image_serves(c)) {
      r.state = CheckedRead::kFound;
      r.container = c.image_container;
    }
    return r;
  }
  r.container = ctx.services.read_container(nullptr, ContainerFile::kLog, c.offset);
  if (r.container) {
    r.state = CheckedRead::kFound;
  } else {
    r.state = CheckedRead::kUnreadable;
    r.offset = c.offset;
  }
  return r;
}

Resolved shard_resolve_ids(const ResolveContext& ctx, uint64_t id) {
  // Image-backed stores catch up too: their appends apply the ring only when
  // it is half full, and every resolve scans what is unapplied, so without
  // it one id could cost a scan of a hundred thousand entries.
  const Current c = resolve_current(ctx, id, CatchUp::kPastBacklog);
  if (c.source == Source::kNone || c.dead) return Resolved{};
  if (c.source == Source::kImage && !image_serves(c)) return Resolved{};
  return Resolved{true, c.offset};
}

uint8_t id_state_one(const ResolveContext& ctx, uint64_t id) {
  const Current c = resolve_current(ctx, id, CatchUp::kNever);
  if (c.source == Source::kNone) return 0;
  if (c.source != Source::kImage) return c.dead ? 1 : 0;
  const uint8_t* b = c.image_container->data();
  // A tombstone the checkpoint carried into the image answers as it did in
  // the log; a pad or blank family-0 slot is no record at all.
  if (container_family(b) == kFamilyPadTombstone) return c.dead && container_generation(b) != 0 ? 1 : 0;
  if (container_is_record_head(b)) return container_generation(b) == 0 ? 1 : 0;
  return 1;
}

bool id_is_dead(const ResolveContext& ctx, uint64_t id) {
  const Current c = resolve_current(ctx, id, CatchUp::kPastBacklog);
  return c.source != Source::kNone && c.dead && c.generation != 0;
}

LiveLocation live_id_resolve(const ResolveContext& ctx, uint64_t id) {
  const Current c = resolve_current(ctx, id, CatchUp::kPastBacklog);
  if (c.source == Source::kNone || c.source == Source::kImage) return LiveLocation{};
  return LiveLocation{!c.dead, c.offset};
}

}  // namespace orvane_engine::store
