// RoomCell: where an engine keeps a higher room's record of it (the graph
// room's fat-node facts, fat view slot and adjacency heads; the objects
// room's put journal). The store only holds and frees the record; its type
// and its making are the room's, which sits above the store.
//
// Thread-safety: get() makes the record once (call_once) and then answers
// the same record to every caller; peek() never makes one.
#pragma once

#include <atomic>
#include <mutex>

namespace orvane_engine::store {

template <class Slots>
class RoomCell {
 public:
  using Make = Slots* (*)();
  using Destroy = void (*)(Slots*);

  RoomCell() = default;
  RoomCell(const RoomCell&) = delete;
  RoomCell& operator=(const RoomCell&) = delete;
  ~RoomCell() {
    if (Slots* s = slots_.load(std::memory_order_acquire)) destroy_(s);
  }

  Slots& get(Make make, Destroy destroy) {
    std::call_once(once_, [&] {
      destroy_ = destroy;
      slots_.store(make(), std::memory_order_release);
    });
    return *slots_.load(std::memory_order_acquire);
  }
  // The record when one was made, else nullptr.
  Slots* peek() const { return slots_.load(std::memory_order_acquire); }

 private:
  std::once_flag once_;
  std::atomic<Slots*> slots_{nullptr};
  Destroy destroy_ = nullptr;
};

struct GraphSlots;
using GraphCell = RoomCell<GraphSlots>;
struct PutJournalSlots;
using PutJournalCell = RoomCell<PutJournalSlots>;

}  // namespace orvane_engine::store
