// GraphCell: where an engine keeps the graph room's record of it (the
// fat-node facts, the fat view slot, the adjacency heads). The store only
// holds and frees the record; its type and its making are the graph room's,
// which sits above the store.
//
// Thread-safety: get() makes the record once (call_once) and then answers
// the same record to every caller; peek() never makes one.
#pragma once

#include <atomic>
#include <mutex>

namespace orvane_engine::shard {

struct GraphSlots;

class GraphCell {
 public:
  using Make = GraphSlots* (*)();
  using Destroy = void (*)(GraphSlots*);

  GraphCell() = default;
  GraphCell(const GraphCell&) = delete;
  GraphCell& operator=(const GraphCell&) = delete;
  ~GraphCell() {
    if (GraphSlots* s = slots_.load(std::memory_order_acquire)) destroy_(s);
  }

  GraphSlots& get(Make make, Destroy destroy) {
    std::call_once(once_, [&] {
      destroy_ = destroy;
      slots_.store(make(), std::memory_order_release);
    });
    return *slots_.load(std::memory_order_acquire);
  }
  // The record when one was made, else nullptr.
  GraphSlots* peek() const { return slots_.load(std::memory_order_acquire); }

 private:
  std::once_flag once_;
  std::atomic<GraphSlots*> slots_{nullptr};
  Destroy destroy_ = nullptr;
};

}  // namespace orvane_engine::shard
