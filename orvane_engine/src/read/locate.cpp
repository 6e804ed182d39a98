/*
 * Tells for a batch of ids whether each is live, deleted, absent or unreadable, and for a single
 * id which generation of it is known. The batch form catches the live index up, takes one map and
 * one image for the whole call, and then works chunk by chunk. A shard without an image answers
 * from its offset index and dead plane; an image-backed one weighs image slot, live map entry and
 * plane entry against each other by generation. Tombstone generations and error codes come back as
 * packed side lists in id order, to be walked alongside the statuses.
 */
#include "orvane_engine/src/read/locate.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "base/src/panic.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/plane/idrun_lookup.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/read/fetch_plan.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::read {

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kPageMask = ~(kPage - 1);
constexpr uint64_t kPageBatch = 256;
constexpr uint64_t kDenseQuotientEnd = 0xFFFFFFFFull;

// A failure that is not an OS error, or carries no positive errno, becomes kNoErrno, so a zero or
// negative number is never passed on as a code.
uint32_t errno_of(const io::IoError& e) {
  return e.kind == io::IoError::Kind::kOs && e.os_error > 0 ? static_cast<uint32_t>(e.os_error) : kNoErrno;
}

// What an image slot's container says of its id.
enum class SlotVerdict : uint8_t { kLive, kDeleted, kSilent };

// Generation 0 makes any slot silent, whatever its family. The kFamilyTx test ignores the two low
// bits of the subtype: 0x88 to 0x8B all have 0x80 set and give 8 under 0x7C, so they are not
// records, while 0x08 is one.
SlotVerdict judge_slot(const uint8_t* c) {
  const uint8_t family = container_family(c);
  const uint8_t b1 = c[kAtSubtype];
  const bool record = family == kFamilyRecord || (family == kFamilyTx && !((b1 & 0x80) != 0 && (b1 & 0x7C) == 8)) ||
                      (family == kFamilyVector && c[kAtKind] != kKindCellLine);
  const uint32_t gen = container_generation(c);
  if (record) return gen != 0 ? SlotVerdict::kLive : SlotVerdict::kSilent;
  if (container_is_tombstone_kind(c) && gen != 0) return SlotVerdict::kDeleted;
  return SlotVerdict::kSilent;
}

// Per-chunk answer arrays, folded into the LocateAnswer in position order.
struct Chunk {
  // Refers to the caller's vector, which must outlive the chunk. `gen` means something only where
  // the status is kDeleted, and `code` only where it is kCouldNotRead.
  std::vector<uint8_t>& status;
  std::vector<uint32_t> gen;
  std::vector<uint32_t> code;
};

void locate_plain(store::ShardEngine& engine, std::span<const uint64_t> ids, Chunk& ch) {
  store::LiveIndex& live = engine.store->live;
  std::vector<uint64_t> offsets(ids.size());
  live.locate().locate_batch(ids, offsets);
  // The unmasked offsets are kept because the mask alone cannot tell deleted from absent: an
  // offset that disappears under the mask is a deleted id, one that was never there is an absent
  // id.
  std::vector<uint64_t> masked = offsets;
  live.dead_plane().mask_batch(ids, masked);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (masked[i] != store::kNoOffset) {
      ch.status[i] = kLive;
    } else if (offsets[i] != store::kNoOffset) {
      const Presence p = id_presence(engine, ids[i]);
      ch.status[i] = kDeleted;
      ch.gen[i] = p.found ? p.generation : 0;
    } else {
      ch.status[i] = kAbsent;
    }
  }
}

// What all chunks of one call share: the image, its data files and the rule for which ids the
// plane must be asked about.
struct ImageView {
  std::optional<store::ImageHandle> image;
  io::DataFilesRef files;
  store::ImageHandle::Gate gate = store::ImageHandle::Gate::kNone;
};

// The binary search needs `gate_ids` in ascending order. Any gate but kList, or a missing list,
// answers false.
bool gate_lists(const ImageView& v, uint64_t id) {
  if (v.gate != store::ImageHandle::Gate::kList || !v.image || !v.image->gate_ids) return false;
  return std::binary_search(v.image->gate_ids->begin(), v.image->gate_ids->end(), id);
}

// Runs in three passes: ids with an image slot are set aside while the others take their map
// answer; the slots' pages are read and judged; the plane is asked last, as it may overrule
// either. An id can be given a status more than once, and the last one stands.
void locate_image_backed(store::ShardEngine& engine, std::span<const uint64_t> ids, const store::LiveIdMap* map,
                         const ImageView& view, Chunk& ch) {
  const uint64_t n = std::max<uint64_t>(engine.n_shards, 1);
  struct Planned {
    size_t pos;
    uint64_t offset;
  };
  std::vector<Planned> planned;
  std::vector<uint64_t> pages;
  std::vector<size_t> plane_queue;
  const auto map_find = [&](uint64_t id) -> store::LiveIdHit { return map != nullptr ? map->find(id) : nullptr; };
  const auto set_from_map = [&](size_t i, const store::LiveIdValue& v) {
    if ((v.flags & store::kLiveDead) != 0) {
      ch.status[i] = kDeleted;
      ch.gen[i] = v.generation;
    } else {
      ch.status[i] = kLive;
    }
  };
  const auto queue_for_plane = [&](size_t i) {
    switch (view.gate) {
      case store::ImageHandle::Gate::kNone:
        // With no gate, only ids whose quotient lies past the dense range go to the plane. With 4
        // shards the first is 17179869180, as 17179869180 / 4 = 0xFFFFFFFF; the id before it is
        // not queued.
        if (ids[i] / n >= kDenseQuotientEnd) plane_queue.push_back(i);
        break;
      case store::ImageHandle::Gate::kAll:
        plane_queue.push_back(i);
        break;
      case store::ImageHandle::Gate::kList:
        if (gate_lists(view, ids[i])) plane_queue.push_back(i);
        break;
    }
  };
  for (size_t i = 0; i < ids.size(); ++i) {
    ch.status[i] = kAbsent;
    std::optional<store::ImageSlot> slot;
    if (view.image) slot = plan_image_slot(engine, *view.image, ids[i]);
    if (slot) {
      planned.push_back({i, slot->offset});
      pages.push_back(slot->offset & kPageMask);
      continue;
    }
    // This answer is provisional: if the id is also queued, a plane entry of a higher generation
    // replaces it.
    if (const store::LiveIdHit v = map_find(ids[i])) set_from_map(i, *v);
    queue_for_plane(i);
  }

  io::PageMap read;
  std::unordered_map<uint64_t, uint32_t> failed;
  if (!planned.empty()) {
    if (!view.files) base::panic("an image slot was planned, so the snapshot holds an image");
    // Several ids can lie in one page, so duplicates are dropped and each page is asked for once.
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    read.reserve(pages.size());
    for (size_t b = 0; b < pages.size(); b += kPageBatch) {
      const std::span<const uint64_t> part = std::span<const uint64_t>(pages).subspan(b, std::min(kPageBatch, pages.size() - b));
      auto got = read_planned_pages(engine, *view.files, part, kPageBatch, {});
      if (got.ok()) {
        page_map_extend(read, std::move(got).value());
        continue;
      }
      // One bad page fails its whole batch, so the batch is repeated page by page. Only ids on
      // pages that fail again are reported unreadable, each with its own page's code.
      for (const uint64_t p : part) {
        auto one = read_planned_pages(engine, *view.files, std::span(&p, 1), 1, {});
        if (one.ok()) {
          page_map_extend(read, std::move(one).value());
        } else {
          failed[p] = errno_of(one.error());
        }
      }
    }
  }
  for (const Planned& pl : planned) {
    const size_t i = pl.pos;
    const uint64_t page = pl.offset & kPageMask;
    const uint8_t* bytes = read.page(page);
    // Without the slot's generation nothing shows whether the map entry is the newer one, so the
    // id is unreadable even if the map knows it.
    if (bytes == nullptr) {
      const auto f = failed.find(page);
      ch.status[i] = kCouldNotRead;
      ch.code[i] = f != failed.end() ? f->second : kNoErrno;
      continue;
    }
    const uint8_t* c = bytes + (pl.offset & (kPage - 1));
    const store::LiveIdHit v = map_find(ids[i]);
    // The map wins ties: map 7 against slot 7 takes the map entry, map 7 against slot 8 goes on to
    // judge the slot.
    if (v != nullptr && v->generation >= container_generation(c)) {
      set_from_map(i, *v);
      continue;
    }
    switch (judge_slot(c)) {
      case SlotVerdict::kLive:
        ch.status[i] = kLive;
        break;
      case SlotVerdict::kDeleted:
        ch.status[i] = kDeleted;
        ch.gen[i] = container_generation(c);
        break;
      case SlotVerdict::kSilent:
        // The grid-run test is needed beside the gate: locate_ids gives such shards kAll, which
        // would otherwise queue the id. Not queued, it keeps the kAbsent of the first pass.
        if (engine.holds_grid_runs || view.gate == store::ImageHandle::Gate::kNone) break;
        if (view.gate == store::ImageHandle::Gate::kAll || gate_lists(view, ids[i])) plane_queue.push_back(i);
        break;
    }
  }

  if (plane_queue.empty()) return;
  std::vector<uint64_t> asked;
  asked.reserve(plane_queue.size());
  for (const size_t i : plane_queue) asked.push_back(ids[i]);
  std::vector<std::optional<plane::PlaneEntry>> answers(asked.size());
  // Without a plane the answers stay empty and the statuses found so far stand.
  if (view.files && view.files->plane && view.files->plane->plane) {
    const io::ShardPages shard_pages = engine.pages();
    plane::ShardPlanePages source(shard_pages);
    const plane::PlaneShard shard{engine.path, n, !engine.holds_grid_runs, &source};
    auto got = plane::plane_lookup_batch(shard, view.files->plane.get(), asked);
    if (!got.ok()) {
      const uint32_t code = errno_of(store::plane_error_to_io(got.error()));
      // The lookup fails as a whole, so every queued id becomes unreadable, even one the map had
      // answered: the plane might have held a newer generation.
      for (const size_t i : plane_queue) {
        ch.status[i] = kCouldNotRead;
        ch.code[i] = code;
      }
      return;
    }
    answers = std::move(got).value();
  }
  for (size_t k = 0; k < plane_queue.size(); ++k) {
    const size_t i = plane_queue[k];
    const std::optional<plane::PlaneEntry>& a = answers[k];
    if (!a) continue;
    const store::LiveIdHit v = map_find(ids[i]);
    if (v != nullptr && v->generation >= a->gen) continue;
    if (a->dead != 0) {
      ch.status[i] = kDeleted;
      ch.gen[i] = a->gen;
    } else {
      // A generation left in `ch.gen` by an earlier kDeleted does no harm, since it is read only
      // for ids whose final status is kDeleted.
      ch.status[i] = kLive;
    }
  }
}

}  // namespace

LocateAnswer locate_ids(store::ShardEngine& engine, std::span<const uint64_t> ids) {
  LocateAnswer out;
  if (ids.empty()) return out;
  store::LiveIndex& live = engine.store->live;
  // Must come before the map is taken below, so that the whole batch sees the writes still waiting
  // in the ring.
  if (store::RecentWriteRing* ring = live.ring(); ring != nullptr && ring->unapplied() != 0) live.catch_up();
  out.statuses.assign(ids.size(), kAbsent);
  const bool image_backed = live.image_backed.load(std::memory_order_acquire);
  store::LiveIdMapRef map;
  ImageView view;
  if (image_backed) {
    map = live.live_map();
    view.image = engine.store->services.resolve.image();
    if (view.image) view.files = std::static_pointer_cast<const io::DataFiles>(view.image->hold);
    // Grid runs force kAll even without an image. Otherwise the image's own gate counts only while
    // `plane_gate_on` is set, and kNone applies until then.
    if (engine.holds_grid_runs) {
      view.gate = store::ImageHandle::Gate::kAll;
    } else if (view.image && engine.store->plane_gate_on.load(std::memory_order_acquire)) {
      view.gate = view.image->gate;
    }
  }
  for (size_t s = 0; s < ids.size(); s += kLocateChunk) {
    const size_t len = std::min<size_t>(kLocateChunk, ids.size() - s);
    std::vector<uint8_t> status(len, kAbsent);
    Chunk ch{status, std::vector<uint32_t>(len, 0), std::vector<uint32_t>(len, 0)};
    const std::span<const uint64_t> part = ids.subspan(s, len);
    if (image_backed) {
      locate_image_backed(engine, part, map.get(), view, ch);
    } else {
      locate_plain(engine, part, ch);
    }
    for (size_t i = 0; i < len; ++i) {
      out.statuses[s + i] = status[i];
      // Packed, not one per id: statuses deleted (5), live, deleted (9) give `tomb_gens` {5, 9},
      // so the k-th deleted id owns the k-th entry. `cnr_codes` works the same way.
      if (status[i] == kDeleted) out.tomb_gens.push_back(ch.gen[i]);
      if (status[i] == kCouldNotRead) out.cnr_codes.push_back(ch.code[i]);
    }
  }
  return out;
}

Presence id_presence(store::ShardEngine& engine, uint64_t id) {
  return id_presence(engine, id, engine.store->services.resolve);
}

// Found means that a generation is known, not that the id is live: the map's dead flag is not
// looked at, and locate_plain relies on this to get a tombstone's generation.
Presence id_presence(store::ShardEngine& engine, uint64_t id, store::ResolveServices& services) {
  store::ShardStore& store = *engine.store;
  store::LiveIndex& live = store.live;
  if (store::RecentWriteRing* ring = live.ring()) {
    // Unlike locate_ids, this tolerates a backlog up to the limit, and so asks the ring's window
    // before any index.
    if (ring->unapplied() > store::kResolveCatchUpBacklog) live.catch_up();
    if (const std::optional<store::LiveEntry> e = ring->window_answer(id)) return {true, e->generation};
  }
  if (live.image_backed.load(std::memory_order_acquire)) {
    const store::ResolveContext ctx = store::engine_resolve_context(engine);
    const std::optional<store::ImageHandle> image = services.image();
    const store::LiveIdMapRef map = live.live_map();
    if (const store::LiveIdHit v = map ? map->find(id) : nullptr) {
      const store::PlaneAnswer p = store::plane_resolve_one(ctx, image ? &*image : nullptr, id);
      const bool plane_found = p.state != store::PlaneAnswer::kAbsent;
      // The newer source wins: map 4 and plane 6 answer 6. The image slot is read only when
      // neither of them knows the id.
      return {true, plane_found ? std::max(v->generation, p.generation) : v->generation};
    }
    const store::PlaneAnswer p = store::plane_resolve_one(ctx, image ? &*image : nullptr, id);
    if (p.state != store::PlaneAnswer::kAbsent) return {true, p.generation};
    if (!image) return {};
    const std::optional<store::ImageSlot> slot = plan_image_slot(engine, *image, id);
    if (!slot) return {};
    const std::optional<Container> c = services.read_container(&*image, slot->file, slot->offset);
    if (!c) return {};
    return {true, container_generation(c->data())};
  }
  store::LocateIndex& locate = live.locate();
  // Generation 0 marks an empty dense entry. A low id missing here is looked up in the sparse
  // index only when `low_ids_in_sparse` says some were put there.
  if (id <= store::kDenseIdMax && id < locate.dense_capacity()) {
    const store::IndexHit hit = locate.dense().load(id);
    if (hit.generation != 0) return {true, hit.generation};
  }
  if (id > store::kDenseIdMax || locate.low_ids_in_sparse.load(std::memory_order_acquire)) {
    const store::SparseHit hit = locate.sparse_lookup(id);
    return {hit.found, hit.generation};
  }
  return {};
}

// `wanted` holds one or two statuses; an empty one selects nothing. Order and duplicates of `ids`
// are kept, and the longer of `ids` and `statuses` is cut to the shorter.
std::vector<uint64_t> select_by_status(std::span<const uint64_t> ids, std::span<const uint8_t> statuses,
                                       std::span<const uint8_t> wanted) {
  std::vector<uint64_t> out;
  if (wanted.empty()) return out;
  const size_t n = std::min(ids.size(), statuses.size());
  for (size_t i = 0; i < n; ++i) {
    if (statuses[i] == wanted[0] || (wanted.size() != 1 && statuses[i] == wanted[1])) out.push_back(ids[i]);
  }
  return out;
}

}  // namespace orvane_engine::read
