// The k-NN link index kept in a shard's own log: every indexed vector is a
// node whose neighbour list (at most 16 ids) lives in four slot containers
// at 16·v + 12 .. 16·v + 15, entered through an entry set of at most 16 ids
// in four containers at ids 12 .. 15. The index stores no vectors: a node's
// vector is read where it lives, as layout-1 pieces in the same shard or as
// a grid value in a grid sibling store.
//
// Here: the two readers and the best-first walk that the link and the query
// both run. Nothing here writes.
//
// Thread-safety: the readers and the walk hold no lock of their own; each
// runs inside one pool task against one engine.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "orvane_engine/src/runtime/keyed_hash.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/vectors/candidates.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::vectors {

inline constexpr uint64_t kKnnEmpty = UINT64_MAX;
inline constexpr uint64_t kKnnMaxLinks = 16;
inline constexpr uint64_t kKnnMaxEntries = 16;
inline constexpr uint64_t kKnnFirstEntryId = 12;
inline constexpr uint64_t kKnnPieceMaxDims = 132;
inline constexpr uint64_t kKnnGridMaxDims = 4096;

struct KnnEntrySet {
  std::vector<uint64_t> ids;                     // in container and place order
  std::array<uint32_t, 4> generations{};         // 0: absent or held
  std::array<std::vector<uint64_t>, 4> groups;  // the ids each container held as read
  bool held = false;
};

struct KnnNode {
  std::vector<uint64_t> neighbours;
  std::optional<std::vector<float>> vector;
  uint32_t generation = 0;
  bool held = false;
};

// Where one index reads its vectors: layout-1 pieces of `engine` when `grid`
// is empty, else grid values of the grid sibling stores.
struct KnnSource;

// The nodes one build has read whole (vector present), by id. A build walks
// the same nodes again and again while it writes nothing (its own changes
// stand in `pending`), so a node read once answers every later read of the
// build; the reads are still counted as made. Past kMaxBytes of vectors no
// node is added.
class KnnNodeCache {
 public:
  static constexpr uint64_t kMaxBytes = uint64_t{64} << 20;
  const KnnNode* find(uint64_t id) const {
    const auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : &it->second;
  }
  // Keeps a node read whole while there is room; answers where it is kept
  // (stable until the cache goes), or nullptr with n left as it was.
  const KnnNode* put(uint64_t id, KnnNode& n, uint64_t d) {
    if (!n.vector || bytes_ > kMaxBytes) return nullptr;
    const uint64_t size = 4 * d + 8 * n.neighbours.size() + 64;
    const auto [it, fresh] = nodes_.try_emplace(id, std::move(n));
    if (fresh) bytes_ += size;
    return &it->second;
  }

 private:
  std::unordered_map<uint64_t, KnnNode, runtime::KeyedU64Hash> nodes_;
  uint64_t bytes_ = 0;
};

struct KnnSource {
  store::ShardEngine& engine;
  uint64_t d;
  std::span<store::ShardEngine* const> grid;
  KnnNodeCache* cache;  // or nullptr: every read goes to the store
};

using KnnPending = std::unordered_map<uint64_t, std::vector<uint64_t>, runtime::KeyedU64Hash>;

KnnEntrySet knn_entry_set_read(store::ShardEngine& engine);

// One node per id, in order; `reads` grows by the container and grid reads
// requested.
std::vector<KnnNode> knn_nodes_read(const KnnSource& src, std::span<const uint64_t> ids, uint64_t& reads);
// The same nodes in place: in the source's cache, or in a batch appended to
// `owned` (whose elements must outlive the answer). Counts as knn_nodes_read.
std::vector<const KnnNode*> knn_nodes_view(const KnnSource& src, std::span<const uint64_t> ids, uint64_t& reads,
                                           std::deque<std::vector<KnnNode>>& owned);

struct KnnScored {
  Candidate at;                   // distance to the query, node id
  std::optional<KnnNode> record;  // kept when asked for
};

// At most max(ef, 1) nodes nearest the query, in nearer-than order.
// `pending` stands in for the stored lists of the nodes it holds; every
// node reached whose vector is absent raises `unreadable`.
std::vector<KnnScored> knn_walk(const KnnSource& src, const float* query, uint64_t ef,
                                std::span<const uint64_t> entries, const KnnPending* pending, bool keep_records,
                                uint64_t& reads, uint64_t& unreadable);

// The four containers of a node's slots or of the entry set, 64 bytes each.
void knn_container(std::vector<uint8_t>& out, uint64_t id, uint32_t generation, uint64_t magic,
                   std::span<const uint64_t> places);

}  // namespace orvane_engine::vectors
