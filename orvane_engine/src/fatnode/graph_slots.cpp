/*
 * Binds the engine's opaque graph cell to the concrete record: graph_slots creates it on demand,
 * while fat_view_peek and fat_store_facts only look and answer null when it is absent.
 */
#include "orvane_engine/src/fatnode/graph_slots.hpp"



namespace orvane_engine::store {
// The store names the record only; its body is this room's.
struct GraphSlots : fatnode::GraphSlots {};
}  // namespace orvane_engine::store

namespace orvane_engine::fatnode {

namespace {

store::GraphSlots* make_slots() { return new store::GraphSlots(); }
void destroy_slots(store::GraphSlots* s) { delete s; }

}  // namespace

GraphSlots& graph_slots(ShardEngine& engine) { return engine.graph.get(make_slots, destroy_slots); }

std::shared_ptr<FatView> fat_view_peek(const ShardEngine& engine) {
  store::GraphSlots* s = engine.graph.peek();
  if (s == nullptr) return nullptr;
  std::shared_lock lock(s->slot_lock);
  // The copy is taken under the lock and keeps the view alive after it is released.
  return s->view;
}

const FatFacts* fat_store_facts(const ShardEngine& engine) {
  const store::GraphSlots* s = engine.graph.peek();
  if (s == nullptr || s->kind_tag != kFatNodeStore) return nullptr;
  return &s->facts;
}

}  // namespace orvane_engine::fatnode
