// The bulk edge-list ingest: a whole edge list (a file or a synthetic
// source) into one shard, or striped over several. Every edge becomes an
// edge container; every endpoint the shards do not hold yet gets a node
// container, laid at the head of its source's run. A file is read twice:
// the sources with their edges, then the destinations, which get plain node
// containers; a file whose edge count differs between the passes is refused.
//
// Writes are not undone on failure: a cursor failure names how much this
// ingest had already written.
//
// Thread-safety: runs on the caller's thread; the cursor's reader and parse
// tasks, presence and the appends use their own threads and the pool.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/src/result.hpp"
#include "orvane_engine/src/ingest/edgelist/laid_ids.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::ingest {

// Edges asked of the cursor per window.
inline constexpr uint64_t kBulkWindow = 8192;
inline constexpr uint64_t kStripedWindow = 2097152;

struct IngestCounts {
  uint64_t nodes = 0;  // node containers laid, over both passes
  uint64_t edges = 0;  // edges read
  uint64_t malformed = 0;
  uint64_t extra_fields = 0;
};

base::Result<IngestCounts> ingest_edgelist_bulk(store::ShardEngine& engine, const std::string& path,
                                                std::optional<uint64_t> limit);

// What the single-shard ingest keeps in flight and in memory. The defaults
// are the ones above; tests shrink them to reach every seam.
struct BulkLimits {
  // Bytes of written windows that wait for one durability wait before their
  // live folds; 0 waits for and folds each window as it is written.
  uint64_t pending_bytes = uint64_t{64} << 20;
  // Ids the ingest remembers holding (LaidIds).
  uint64_t held_ids = kLaidIdsMax;
  uint64_t window = kBulkWindow;
  // Whether the image refresh is held back while the ingest writes.
  bool hold_refresh = true;
  // Whether, on a shard that held nothing at the start and that no one else
  // writes meanwhile, ids the ingest has not written are answered absent
  // without asking the shard (UnaskedAbsence in the source).
  bool absent_unasked = true;
  // Whether the windows written are kept in the shard's append mirror for
  // the image refresh, which then reads less of the tail back.
  bool mirror_tail = true;
  // Whether a lock-free shard's batches of windows are waited for and
  // folded on a thread of the ingest's own while it writes the next ones.
  bool fold_beside = true;
};
base::Result<IngestCounts> ingest_edgelist_bulk(store::ShardEngine& engine, const std::string& path,
                                                std::optional<uint64_t> limit, const BulkLimits& limits);

// Over `engines`, each run container sent to the shard its key names (an
// edge's source, a node's id, mod the shard count) and every window landed
// as one crossing. An empty list is refused.
base::Result<IngestCounts> ingest_edgelist_bulk_striped(std::span<store::ShardEngine* const> engines,
                                                        const std::string& path, std::optional<uint64_t> limit);

}  // namespace orvane_engine::ingest
