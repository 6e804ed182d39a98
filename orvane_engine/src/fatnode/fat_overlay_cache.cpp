/*
 * Keeps an in-memory overlay of what the source logs recorded after the image was built.
 * overlay_initial starts it from the image's watermark rows, overlay_fold reads each log from its
 * folded_to mark towards its durable end into one delta, and overlay_publish adds that delta to a
 * stack of segments and offers the new cache to the store's slot. Published caches and segments
 * are never changed in place: each step builds a new cache that shares the untouched segments, so
 * readers can keep using an older one without a lock.
 */
#include "orvane_engine/src/fatnode/fat_overlay_cache.hpp"

#include <algorithm>
#include <mutex>

#include "orvane_engine/src/fatnode/fat_format.hpp"
#include "orvane_engine/src/io/log_pages.hpp"
#include "orvane_engine/src/runtime/keyed_hash.hpp"
#include "orvane_engine/src/store/log_walk.hpp"
#include "orvane_engine/src/store/engine_services.hpp"

namespace orvane_engine::fatnode {

namespace {

void newest(std::optional<GenOff>& slot, GenOff v) {
  if (!slot || *slot < v) slot = v;
}

// Tells whether a container writes an id again: a generation below 2 never counts, whatever the
// family. For family 0xE both tests of byte 1 must hold, so 0x80 passes while 0x88 does not, as
// 0x88 & 0x7C is 8.
bool is_reinsert(const uint8_t* c) {
  if (load_le32(c + 2) < 2) return false;
  const uint8_t fam = c[0] >> 4;
  if (fam == 0x1) return true;
  if (fam == 0x4) return c[0] != 0x48;
  if (fam == 0xE) return (c[1] & 0x80) != 0 && (c[1] & 0x7C) != 8;
  return false;
}

}  // namespace

size_t SourceKeyHash::operator()(const SourceKey& k) const {
  // The source is multiplied by an odd constant to spread it over all 64 bits before the xor, so
  // that equal edge ids from different logs hash apart.
  return runtime::KeyedU64Hash{}(k.id ^ (static_cast<uint64_t>(k.source) * 0x9E3779B97F4A7C15ull));
}

std::variant<OverlayCache, TrailerRefusal> overlay_initial(ShardEngine& store) {
  TrailerAnswer a = fat_image_state_text(store, false);
  if (auto* r = std::get_if<TrailerRefusal>(&a)) return *r;
  OverlayCache c;
  // A source's position here is its number everywhere else: overlay_fold pairs sources[i] with
  // logs[i], and tombstone keys carry i. The row order must therefore be kept.
  for (const WatermarkRow& row : std::get<TrailerFacts>(a).rows) {
    c.sources.push_back({row.shard, row.log_identity, row.prefix_end, row.dropped, row.prefix_end});
  }
  return c;
}

void fold_container(DeltaSegment& d, uint32_t source, const uint8_t* c, uint64_t at) {
  const uint8_t kind = c[0];
  // Kind 0 and kinds from 0xF0 up add nothing to the delta, yet the caller's cursor still moves
  // past them.
  if (kind == 0 || kind >= 0xF0) return;
  const uint8_t fam = kind >> 4;
  const GenOff g{load_le32(c + 2), at};
  const uint64_t id = load_le64(c + 8);
  if (fam == 0x0 && (kind & 1) != 0) {
    // Bit 0 of byte 1 splits the family: set, the id is an edge's and is keyed together with its
    // source; clear, it is a forget and is filed in entries by id alone.
    if ((c[1] & 1) != 0) {
      auto [it, fresh] = d.tombstones.try_emplace(SourceKey{source, id}, g);
      if (!fresh && it->second < g) it->second = g;
      // bytes is a running charge, not a measured size. A tombstone or forget adds 48 even when
      // its key is already there, an edge adds 56, and a reinsert adds 48 only when it opens a new
      // entry.
      d.bytes += 48;
    } else {
      DeltaEntry& e = d.entries[id];
      newest(e.forget, g);
      e.source = source;
      d.bytes += 48;
    }
    return;
  }
  if (fam == 0x2 && (kind & 1) == 0) {
    // The edge is filed under the id at byte 16, while its own id goes into the DeltaEdge.
    // Tombstones are not consulted here; segment_tombstone_lookup answers for them separately.
    DeltaEntry& e = d.entries[load_le64(c + 16)];
    e.edges.push_back(DeltaEdge{at, load_le64(c + 24), load_le64(c + 32), id, g.gen});
    e.source = source;
    d.bytes += 56;
    return;
  }
  if (is_reinsert(c)) {
    auto [it, fresh] = d.entries.try_emplace(id);
    newest(it->second.reinsert, g);
    it->second.source = source;
    if (fresh) d.bytes += 48;
  }
}

DeltaSegment merge_segments(const DeltaSegment& older, const DeltaSegment& newer) {
  // Works on a copy, because the older segment may still be in use through a published cache.
  DeltaSegment m = older;
  for (const auto& [id, e] : newer.entries) {
    auto [it, fresh] = m.entries.try_emplace(id, e);
    if (fresh) continue;
    DeltaEntry& o = it->second;
    // Appending keeps the older segment's edges ahead of the newer ones.
    o.edges.insert(o.edges.end(), e.edges.begin(), e.edges.end());
    if (e.forget) newest(o.forget, *e.forget);
    if (e.reinsert) newest(o.reinsert, *e.reinsert);
    o.source = e.source;
  }
  for (const auto& [k, g] : newer.tombstones) {
    auto [it, fresh] = m.tombstones.try_emplace(k, g);
    if (!fresh && it->second < g) it->second = g;
  }
  // The charges are summed even where keys coincide, so merging leaves the cache's total equal to
  // the sum over its segments.
  m.bytes = older.bytes + newer.bytes;
  return m;
}

std::optional<GenOff> segment_tombstone_lookup(const DeltaSegment& s, uint32_t source, uint64_t edge_id) {
  const auto it = s.tombstones.find(SourceKey{source, edge_id});
  if (it == s.tombstones.end()) return std::nullopt;
  return it->second;
}

io::IoResult<FoldResult> overlay_fold(const OverlayCache& cache, std::span<ShardEngine* const> logs, uint64_t cap) {
  FoldResult r;
  r.cursors.resize(cache.sources.size());
  for (size_t i = 0; i < cache.sources.size(); ++i) {
    const uint64_t c = cache.sources[i].folded_to;
    ShardEngine& log = *logs[i];
    const uint64_t end = log.durable_end.load(std::memory_order_acquire);
    r.cursors[i] = c;
    if (c >= end) continue;
    uint64_t reached = c;
    const uint32_t src = static_cast<uint32_t>(i);
    auto visit = [&](const store::LogChunk& chunk) -> store::ChunkStep {
      for (uint64_t k = 0; k + kSlot <= chunk.bytes.size(); k += kSlot) {
        const uint64_t at = chunk.offset + k;
        // The walk starts at a page boundary, so containers before the cursor turn up again and
        // must be skipped, or their edges would be added twice. With c = 4160 the walk starts at
        // 4096 and the container there is passed over.
        if (at < c || at + kSlot > end) continue;
        fold_container(r.delta, src, chunk.bytes.data() + k, at);
      }
      reached = std::max(reached, chunk.end());
      // The cap is tested after a whole chunk, so the delta may exceed it by what one chunk adds,
      // but reached never stands in the middle of a chunk.
      if (r.delta.bytes + cache.bytes > cap) {
        r.stopped = true;
        return store::ChunkStep::stop();
      }
      return store::ChunkStep::go_on();
    };
    auto walked = store::for_each_log_chunk(store::engine_walk_source(log), page_floor(c), end,
                                            store::WalkBound::kDurableEnd, visit);
    if (!walked.ok()) return walked.error();
    // The walk reads whole pages only; a durable end inside a page leaves
    // that page's head to fold from a copy of the page.
    if (!r.stopped && std::max(reached, c) < end) {
      // For c = 0 and a durable end of 8320, whole pages reach 8192; this step reads the page at
      // 8192 and folds the containers at 8192 and 8256.
      const uint64_t from = std::max(reached, c);
      const uint64_t page[] = {page_floor(from)};
      auto got = io::log_pages_read(log.pages(), log.log_fd, 0, page, 1);
      if (!got.ok()) return got.error();
      const uint8_t* bytes = got.value().page(page[0]);
      if (bytes == nullptr) return io::IoError::msg("short run read in for_each_log_chunk");
      for (uint64_t at = from / kSlot * kSlot; at + kSlot <= end && at < page[0] + kPage; at += kSlot) {
        if (at >= c) fold_container(r.delta, src, bytes + (at - page[0]), at);
      }
      reached = end;
      if (r.delta.bytes + cache.bytes > cap) r.stopped = true;
    }
    // A chunk may end past the durable end, so the cursor is clamped to it; otherwise containers
    // made durable later would be skipped.
    const uint64_t next = std::min(end, std::max(reached, c));
    r.folded += next - c;
    r.cursors[i] = next;
    if (r.stopped) {
      r.held = r.delta.bytes + cache.bytes;
      return r;
    }
  }
  r.held = r.delta.bytes + cache.bytes;
  return r;
}

std::vector<uint64_t> tier_sizes(std::vector<uint64_t> stack, uint64_t bytes) {
  uint64_t cur = bytes;
  // Computes on sizes alone the merging that overlay_publish does on segments. A stack of 100, 10
  // with 5 new bytes absorbs the 10, since 10 <= 2 * 5, and stops at 100 > 2 * 15, leaving 100,
  // 15. Older segments thus stay more than twice as large as the next, which keeps the stack
  // short.
  while (!stack.empty() && stack.back() <= 2 * std::max<uint64_t>(cur, 1)) {
    cur += stack.back();
    stack.pop_back();
  }
  stack.push_back(cur);
  return stack;
}

std::shared_ptr<const OverlayCache> overlay_publish(ShardEngine& store, std::shared_ptr<const OverlayCache> cache,
                                                    bool initial, FoldResult&& fold) {
  GraphSlots& slots = graph_slots(store);
  bool moved = fold.folded > 0;
  // A cursor that moved is worth publishing even with an empty delta, or the same stretch of log
  // would be read again.
  for (size_t i = 0; !moved && i < fold.cursors.size(); ++i) moved = fold.cursors[i] != cache->sources[i].folded_to;
  if (!moved) {
    if (initial) {
      std::unique_lock lock(slots.slot_lock);
      // An unmoved first cache fills only an empty slot, so it cannot replace one that another
      // thread has published.
      if (!slots.overlay) slots.overlay = cache;
    }
    return cache;
  }
  auto next = std::make_shared<OverlayCache>();
  next->sources = cache->sources;
  for (size_t i = 0; i < next->sources.size(); ++i) next->sources[i].folded_to = fold.cursors[i];
  std::vector<std::shared_ptr<const DeltaSegment>> stack = cache->segments;
  DeltaSegment cur = std::move(fold.delta);
  const uint64_t delta_bytes = cur.bytes;
  // Must follow the same rule as tier_sizes. The top of the stack is the newest segment, so it
  // goes in as the older side of the merge.
  while (!stack.empty() && stack.back()->bytes <= 2 * std::max<uint64_t>(cur.bytes, 1)) {
    cur = merge_segments(*stack.back(), cur);
    stack.pop_back();
  }
  stack.push_back(std::make_shared<const DeltaSegment>(std::move(cur)));
  next->segments = std::move(stack);
  next->bytes = cache->bytes + delta_bytes;
  // The merging above runs without the lock, so another thread may have published in the meantime.
  std::unique_lock lock(slots.slot_lock);
  const OverlayCache* held = slots.overlay.get();
  if (held != nullptr && held->sources.size() == next->sources.size()) {
    bool ahead = true;
    for (size_t i = 0; ahead && i < next->sources.size(); ++i) {
      ahead = held->sources[i].folded_to >= next->sources[i].folded_to;
    }
    // The held cache has folded at least as far in every source and stays in place; this caller
    // still gets its own cache, which matches the fold it made.
    if (ahead) return next;
  }
  slots.overlay = next;
  return next;
}

}  // namespace orvane_engine::fatnode
