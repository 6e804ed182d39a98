/*
 * Writes a model's structure as nodes and edges into the local graph stores. Keys index gids: the
 * backbone comes first, then per_layer experts for each layer in turn, and stripe_of assigns keys
 * to stores. The build looks for earlier indexes, gives each local store a model node with edges
 * to its gids, then adds head, layers, routers and experts store by store. All writes go through
 * one GraphWrites, which turns the calls after a failure into no-ops.
 */
#include "orvane_engine/src/ingest/stream/stream_index.hpp"

#include <cstdio>
#include <string>

#include "base/src/panic.hpp"
#include "orvane_engine/src/ingest/stream/stripe.hpp"

namespace orvane_engine::ingest {
namespace {

using base::Error;
using base::Result;
using base::Status;

// A linear scan over one snapshot; the shared pointer keeps that state alive for the length of the
// loop.
bool holds_model_node(const WeightGraphStore& store) {
  const std::shared_ptr<const WeightGraphState> snap = store.snapshot();
  for (const auto& [gid, target] : snap->gids) {
    if (target.kind == GidTarget::Kind::kNode && target.value == kTagModel) return true;
  }
  return false;
}

// The graph writes of one call: after the first failure the rest are not
// made, and the failure is the call's answer.
class GraphWrites {
 public:
  // The 0 returned after a failure is a placeholder, not a node: edge() drops any call that would
  // use it, so callers need not test each result.
  uint64_t node(WeightGraphStore& s, uint64_t tag) {
    if (failed()) return 0;
    Result<uint64_t> g = s.add_node(tag);
    if (!g.ok()) {
      error_ = g.take_error();
      return 0;
    }
    return g.value();
  }
  void edge(WeightGraphStore& s, uint64_t src, uint64_t dst, uint64_t rel) {
    if (failed()) return;
    Status st = s.add_edge(src, dst, rel);
    if (!st.ok()) error_ = st.error();
  }
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  // Empty means no failure so far.
  std::string error_;
};

}  // namespace

Status ssi_build_index(const StoreList& stores, const std::vector<uint64_t>& gids, uint64_t n_backbone,
                       uint64_t per_layer, uint64_t n_stripes) {
  const std::vector<WeightGraphStore*> slots = store_slots(stores, n_stripes);
  // Also keeps the subtraction below from wrapping.
  if (n_backbone > gids.size()) {
    base::panic("ssi_build_index: " + std::to_string(n_backbone) + " backbone keys for " +
                std::to_string(gids.size()) + " gids");
  }
  // Only whole layers count: 10 gids with 2 backbone keys and 4 per layer make 2 layers, and so do
  // 11. This keeps each expert key computed below within gids.
  const uint64_t m_layers = per_layer > 0 && gids.size() > n_backbone ? (gids.size() - n_backbone) / per_layer : 0;
  // Every stripe first, so that a panic for a group of 0 comes before any write.
  std::vector<uint64_t> stripe(gids.size());
  for (uint64_t k = 0; k < gids.size(); ++k) stripe[k] = stripe_of(k, n_backbone, per_layer, n_stripes);
  for (uint64_t p = 0; p < slots.size(); ++p) {
    if (slots[p] != nullptr && holds_model_node(*slots[p])) {
      return Error{"disk " + std::to_string(p) + " shard already has a TAG_MODEL node (index built)"};
    }
  }
  GraphWrites w;
  std::vector<uint64_t> model(slots.size(), 0);
  for (uint64_t p = 0; p < slots.size(); ++p) {
    if (slots[p] != nullptr) model[p] = w.node(*slots[p], kTagModel);
  }
  // Backbone and expert gids alike get a uses edge from their own store's model node; a key whose
  // stripe has no local store is skipped.
  for (uint64_t k = 0; k < gids.size(); ++k) {
    if (stripe[k] < slots.size() && slots[stripe[k]] != nullptr) w.edge(*slots[stripe[k]], model[stripe[k]], gids[k], kRelUses);
  }
  for (uint64_t p = 0; p < slots.size() && !w.failed(); ++p) {
    if (slots[p] == nullptr) continue;
    WeightGraphStore& s = *slots[p];
    const uint64_t head = w.node(s, kTagHead);
    w.edge(s, model[p], head, kRelContains);
    for (uint64_t k = 0; k < n_backbone; ++k) {
      // Backbone keys go round the stripes: with 3 stripes and 5 keys, store 1 takes keys 1 and 4.
      // The test for n_stripes <= 1 also avoids a remainder by 0.
      const uint64_t owner = n_stripes <= 1 ? 0 : k % n_stripes;
      if (owner == p) w.edge(s, head, gids[k], kRelUses);
    }
    std::vector<uint64_t> layers(m_layers), routers(m_layers);
    for (uint64_t l = 0; l < m_layers; ++l) {
      layers[l] = w.node(s, kTagLayer);
      routers[l] = w.node(s, kTagRouter);
      w.edge(s, model[p], layers[l], kRelContains);
      w.edge(s, layers[l], routers[l], kRelContains);
    }
    // Starts at 1 so that l - 1 cannot wrap; fewer than two layers make no feeds edge.
    for (uint64_t l = 1; l < m_layers; ++l) w.edge(s, layers[l - 1], layers[l], kRelFeeds);
    uint64_t experts = 0;
    for (uint64_t l = 0; l < m_layers; ++l) {
      for (uint64_t j = 0; j < per_layer; ++j) {
        // With 2 backbone keys and 4 per layer, expert 3 of layer 1 is key 2 + 4 + 3 = 9.
        const uint64_t k = n_backbone + per_layer * l + j;
        if (stripe[k] != p) continue;
        const uint64_t e = w.node(s, kTagExpert);
        w.edge(s, layers[l], e, kRelContains);
        w.edge(s, routers[l], e, kRelRoutes);
        w.edge(s, e, gids[k], kRelUses);
        ++experts;
      }
    }
    // Leaves before the report, so no line claims a graph whose writes failed.
    if (w.failed()) break;
    std::fprintf(stderr,
                 "RELGRAPH shard d=%llu: %llu layer nodes + %llu routers + %llu expert nodes; %llu FEEDS(L->L+1) + "
                 "%llu ROUTES(router->expert) + expert->weight USES edges built\n",
                 static_cast<unsigned long long>(p), static_cast<unsigned long long>(m_layers),
                 static_cast<unsigned long long>(m_layers), static_cast<unsigned long long>(experts),
                 static_cast<unsigned long long>(m_layers > 0 ? m_layers - 1 : 0),
                 static_cast<unsigned long long>(experts));
  }
  if (w.failed()) return Error{w.error()};
  return base::ok_status();
}

}  // namespace orvane_engine::ingest
