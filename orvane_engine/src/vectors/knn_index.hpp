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

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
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

// A table from node id to a place, open addressing under the engine's
// keyed hash; ids are only added.
template <class Place>
class KnnIdTable {
 public:
  // The place kept for id, or nullptr.
  const Place* find(uint64_t id) const {
    if (held_ == 0) return nullptr;
    const size_t mask = ids_.size() - 1;
    for (size_t at = runtime::keyed_hash(id) & mask;; at = (at + 1) & mask) {
      if (!used_[at]) return nullptr;
      if (ids_[at] == id) return &places_[at];
    }
  }
  Place* find(uint64_t id) { return const_cast<Place*>(std::as_const(*this).find(id)); }
  // The place of id, made from `fresh` when id is new; true when it was.
  std::pair<Place*, bool> add(uint64_t id, const Place& fresh) {
    if (2 * (held_ + 1) > ids_.size()) grow();
    const size_t mask = ids_.size() - 1;
    for (size_t at = runtime::keyed_hash(id) & mask;; at = (at + 1) & mask) {
      if (!used_[at]) {
        used_[at] = 1;
        ids_[at] = id;
        places_[at] = fresh;
        ++held_;
        return {&places_[at], true};
      }
      if (ids_[at] == id) return {&places_[at], false};
    }
  }
  uint64_t size() const { return held_; }
  // Every (id, place) held, in no order.
  template <class Fn>
  void each(Fn&& fn) const {
    for (size_t at = 0; at < ids_.size(); ++at) {
      if (used_[at]) fn(ids_[at], places_[at]);
    }
  }

 private:
  void grow() {
    KnnIdTable bigger;
    const size_t size = ids_.empty() ? 256 : 2 * ids_.size();
    bigger.ids_.assign(size, 0);
    bigger.places_.assign(size, Place{});
    bigger.used_.assign(size, 0);
    each([&](uint64_t id, const Place& p) { bigger.add(id, p); });
    *this = std::move(bigger);
  }
  std::vector<uint64_t> ids_;
  std::vector<Place> places_;
  std::vector<uint8_t> used_;
  uint64_t held_ = 0;
};

// Nodes read for one walk that no cache keeps (the cache is full or
// absent), alive as long as the walk's answer is used.
using KnnOwned = std::deque<std::vector<KnnNode>>;

// The nodes one build has read whole (vector present), by id. A build walks
// the same nodes again and again while it writes nothing (its own changes
// stand in `pending`), so a node read once answers every later read of the
// build; the reads are still counted as made. Past kMaxBytes of vectors no
// node is added.
class KnnNodeCache {
 public:
  static constexpr uint64_t kMaxBytes = uint64_t{64} << 20;
  const KnnNode* find(uint64_t id) const {
    const KnnNode* const* n = table_.find(id);
    return n == nullptr ? nullptr : *n;
  }
  // Keeps a node read whole while there is room; answers where it is kept
  // (stable until the cache goes), or nullptr with n left as it was.
  const KnnNode* put(uint64_t id, KnnNode& n, uint64_t d) {
    if (const KnnNode* had = find(id)) return had;
    if (!room(n)) return nullptr;
    nodes_.push_back(std::move(n));
    add(id, &nodes_.back(), d);
    return &nodes_.back();
  }
 private:
  bool room(const KnnNode& n) const { return n.vector.has_value() && bytes_ <= kMaxBytes; }
  void add(uint64_t id, const KnnNode* n, uint64_t d) {
    table_.add(id, n);
    bytes_ += 4 * d + 8 * n->neighbours.size() + 64;
  }
  KnnIdTable<const KnnNode*> table_;
  std::deque<KnnNode> nodes_;
  uint64_t bytes_ = 0;
};

struct KnnSource {
  store::ShardEngine& engine;
  uint64_t d;
  std::span<store::ShardEngine* const> grid;
  KnnNodeCache* cache;  // or nullptr: every read goes to the store
};

// A neighbour list that the build will write, standing in for the stored
// one during its walks.
struct KnnPendingList {
  uint32_t count = 0;
  uint32_t generation = 0;  // the node's generation as read (0: none)
  std::array<uint64_t, kKnnMaxLinks> ids{};
  std::span<const uint64_t> list() const { return {ids.data(), count}; }
};
using KnnPending = KnnIdTable<KnnPendingList>;

KnnEntrySet knn_entry_set_read(store::ShardEngine& engine);

// The reads one node read counts: its pieces, the probe past them and its
// four slots; or, over grid vectors, its four slots and its value.
uint64_t knn_node_reads(uint64_t d, bool grid);

// One node per id, in order; `reads` grows by the container and grid reads
// requested.
std::vector<KnnNode> knn_nodes_read(const KnnSource& src, std::span<const uint64_t> ids, uint64_t& reads);
// The same nodes in place, into `out`: in the source's cache, or in a batch
// appended to `owned`. Counts as knn_nodes_read.
void knn_nodes_view(const KnnSource& src, std::span<const uint64_t> ids, uint64_t& reads, KnnOwned& owned,
                    std::vector<const KnnNode*>& out);

struct KnnScored {
  Candidate at;                    // distance to the query, node id
  const KnnNode* record = nullptr;  // the node as read: in the cache or the walk's KnnOwned
};

// At most max(ef, 1) nodes nearest the query, in nearer-than order, each
// with its record. `pending` stands in for the stored lists of the nodes it
// holds; every node reached whose vector is absent raises `unreadable`.
std::vector<KnnScored> knn_walk(const KnnSource& src, const float* query, uint64_t ef,
                                std::span<const uint64_t> entries, const KnnPending* pending, uint64_t& reads,
                                uint64_t& unreadable, KnnOwned& owned);

// The four containers of a node's slots or of the entry set, 64 bytes each.
void knn_container(std::vector<uint8_t>& out, uint64_t id, uint32_t generation, uint64_t magic,
                   std::span<const uint64_t> places);

}  // namespace orvane_engine::vectors
