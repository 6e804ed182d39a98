// The overlay cache of a fat-node store: what the source logs recorded past
// each log's prefix end, folded incrementally into a size-tiered stack of
// immutable delta segments.
//
// A fold classifies each new 64-byte container of a log: a tombstone
// (family 0, odd kind, subtype bit 0), a forget record (family 0, odd kind,
// subtype bit 0 clear), an edge (family 2, even kind), or a re-insert
// (generation >= 2 of family 1, of family 4 other than kind 0x48, or of
// family 0xE with subtype bit 7 set and (subtype & 0x7C) != 8). Everything
// else is ignored. Generations and offsets compare as the pair (generation,
// log offset). A new segment absorbs every newest segment at most twice its
// size, so the stack grows with the logarithm of the folded volume.
//
// Thread-safety: caches and segments never change once built and are
// shared by reference; the store's slot is swapped under its write lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "orvane_engine/src/fatnode/fat_trailer.hpp"
#include "orvane_engine/src/fatnode/graph_slots.hpp"
#include "orvane_engine/src/io/ring.hpp"

namespace orvane_engine::fatnode {

struct GenOff {
  uint32_t gen = 0;
  uint64_t off = 0;
  auto operator<=>(const GenOff&) const = default;
};

struct DeltaEdge {
  uint64_t offset = 0, dst = 0, rel = 0, edge_id = 0;
  uint32_t gen = 0;
};

struct DeltaEntry {
  std::optional<GenOff> forget, reinsert;
  std::vector<DeltaEdge> edges;
  uint32_t source = 0;
};

struct SourceKey {
  uint32_t source = 0;
  uint64_t id = 0;
  bool operator==(const SourceKey&) const = default;
};
struct SourceKeyHash {
  size_t operator()(const SourceKey& k) const;
};

struct DeltaSegment {
  std::unordered_map<uint64_t, DeltaEntry> entries;
  std::unordered_map<SourceKey, GenOff, SourceKeyHash> tombstones;
  uint64_t bytes = 0;
};

struct OverlaySource {
  uint64_t shard = 0, log_identity = 0, prefix_end = 0, dropped = 0, folded_to = 0;
};

struct OverlayCache {
  std::vector<OverlaySource> sources;
  std::vector<std::shared_ptr<const DeltaSegment>> segments;  // oldest first
  uint64_t bytes = 0;
};

// The cache of a fresh store from its trailer rows, or the trailer's refusal.
std::variant<OverlayCache, TrailerRefusal> overlay_initial(ShardEngine& store);

// Folds one container at log offset `at` of source `source` into `delta`.
void fold_container(DeltaSegment& delta, uint32_t source, const uint8_t* c, uint64_t at);

// The older and newer segment as one (older's copy, newer's changes on top).
DeltaSegment merge_segments(const DeltaSegment& older, const DeltaSegment& newer);

std::optional<GenOff> segment_tombstone_lookup(const DeltaSegment& s, uint32_t source, uint64_t edge_id);

struct FoldResult {
  bool stopped = false;       // the cap was passed
  uint64_t folded = 0;        // log bytes folded
  uint64_t held = 0;          // delta bytes + cache bytes
  DeltaSegment delta;
  std::vector<uint64_t> cursors;  // the new folded_to per source
};

// Folds every source log past its folded_to up to its durable end.
io::IoResult<FoldResult> overlay_fold(const OverlayCache& cache, std::span<ShardEngine* const> logs, uint64_t cap);

// Builds the successor of `cache` and publishes it in the store's slot;
// answers the cache that serves the call. `initial` says the cache has not
// been stored yet.
std::shared_ptr<const OverlayCache> overlay_publish(ShardEngine& store, std::shared_ptr<const OverlayCache> cache,
                                                    bool initial, FoldResult&& fold);

// The segment tiering on byte sizes alone, oldest first: what the stack holds
// after one more segment of `bytes`.
std::vector<uint64_t> tier_sizes(std::vector<uint64_t> stack, uint64_t bytes);

}  // namespace orvane_engine::fatnode
