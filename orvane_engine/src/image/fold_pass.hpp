// The reading machinery of the adjacency fold: every pack of an image list
// cut into reader ranges of whole node groups, and one pass that streams
// every range on a reader thread of its own, decoding the pack's form into
// (src, dst) edges that a per-thread consumer folds as they arrive. No edge
// list is ever held: a kernel that needs the edges again reads them again.
//
// A pack is read through the descriptors its list keeps (O_DIRECT when the
// open took it), in file order within a range, so a destination block is
// always met after its node. Ranges begin at node slots found through the
// pack's index, so a reader never starts inside a node's blocks.
//
// Thread-safety: a plan is immutable; a pass starts its threads and joins
// them before it returns. A consumer sees only its own thread's state.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvane_engine/src/image/image_list.hpp"

namespace orvane_engine::image {

// The most reader threads one fold starts, whatever the machine reports.
inline constexpr uint64_t kFoldReaderCap = 16;
// Each reader's reads: chunks of kFoldChunk bytes, kFoldDepth of them in flight
// (plain reads through the list's buffered descriptor).
inline constexpr uint64_t kFoldChunk = 1ull << 20;
inline constexpr uint64_t kFoldDepth = 8;

// One reader's share of one pack: slots [first, last), first a node slot.
struct FoldTask {
  int fd = -1;
  bool edge8b = false;
  uint64_t first = 0, last = 0;  // slots
  uint64_t from = 0, to = 0;     // the whole pages that hold them
};

// What one pass found in one task's range: its node groups and edges, and
// whether the range broke the pack's form (an edge outside its node's group,
// a group cut short, a slot that is neither). A pack's figures are its
// header's; the first pass holds every range to them.
struct FoldTally {
  uint64_t nodes = 0, edges = 0;
  bool broken = false;
};

// What a reader reads with, made on its first pass and kept for the call's
// later passes: its buffer and its ring.
struct FoldReaderKit;
struct FoldKitDrop {
  void operator()(FoldReaderKit* k) const;
};
using FoldKit = std::unique_ptr<FoldReaderKit, FoldKitDrop>;

struct FoldPlan {
  uint64_t readers = 1;
  // One per reader, each touched only by the thread that reads for it.
  mutable std::vector<FoldKit> kits;
  // Tasks image by image, `readers` to an image (empty ones included, so
  // reader j takes task j of every image).
  std::vector<FoldTask> tasks;
  // One per task, written by the thread that read it in the latest pass.
  mutable std::vector<FoldTally> tallies;
  uint64_t bytes_per_pass = 0;  // the images' whole pages, once each
};

// Cuts every image of the list into `readers` ranges. A fat image is refused
// (its slots are node records, not edges).
IoResult<FoldPlan> plan_fold(const ImageList& list, uint64_t readers);

// Whether the latest pass found every pack of the list as its header
// describes it; the refusal names the first that differs.
IoStatus fold_pass_agrees(const FoldPlan& plan, const ImageList& list);

// The reader count a fold starts: the machine's threads, at most the cap,
// fewer when each reader's state of `per_reader` bytes (besides `shared`)
// would not fit the budget. 0 when not even one fits.
uint64_t fold_readers(uint64_t per_reader, uint64_t shared, uint64_t budget);

// Hands every slot of the task's range, in file order, to `chunk` as
// (slots, count); the first slot of the file (the header) never.
IoStatus read_fold_task(const FoldTask& task, FoldKit& kit, const std::function<void(const uint8_t*, uint64_t)>& chunk);

// The decoder of one range: container form (a node container, id at 8 and
// degree at 24, then its edge containers, src at 16 and dst at 24) or EDGE8B
// form (the node container, then blocks of eight destinations).
struct EdgeDecoder {
  bool edge8b = false;
  uint64_t pending = 0, src = 0;
  FoldTally tally;

  template <class F>
  void slots(const uint8_t* p, uint64_t n, F&& edge) {
    auto rd = [](const uint8_t* q) {
      uint64_t v;
      std::memcpy(&v, q, 8);
      return v;
    };
    auto node = [&](const uint8_t* q) {
      if ((q[0] & 0xF1) != 0x10) return false;
      tally.broken |= pending != 0 || rd(q + 24) == 0;
      src = rd(q + 8);
      pending = rd(q + 24);
      ++tally.nodes;
      return true;
    };
    auto zero = [](const uint8_t* q) {
      for (int i = 0; i < 64; ++i) {
        if (q[i] != 0) return false;
      }
      return true;
    };
    if (!edge8b) {
      for (uint64_t i = 0; i < n; ++i, p += 64) {
        if (node(p)) continue;
        if ((p[0] >> 4) == 0x2) {
          tally.broken |= pending == 0 || rd(p + 16) != src;
          pending -= pending != 0;
          ++tally.edges;
          edge(rd(p + 16), rd(p + 24));
        } else {
          tally.broken |= pending != 0 || !zero(p);
        }
      }
      return;
    }
    for (uint64_t i = 0; i < n; ++i, p += 64) {
      if (pending == 0) {
        if (!node(p)) tally.broken |= !zero(p);
        continue;
      }
      const uint64_t k = pending < 8 ? pending : 8;
      for (uint64_t j = 0; j < k; ++j) edge(src, rd(p + 8 * j));
      tally.edges += k;
      pending -= k;
    }
  }

  // The range is over: a group still owed edges was cut short.
  FoldTally finish() {
    tally.broken |= pending != 0;
    return tally;
  }
};

// One pass over the plan on states.size() threads (at most the plan's reader
// count): thread j reads the tasks of readers j, j + threads, ... and folds
// every edge into states[j] through edge(state, src, dst). The first error
// in thread order, after every thread has been joined.
template <class State, class Edge>
IoStatus run_fold_pass(const FoldPlan& plan, std::vector<State>& states, Edge edge);

// The reader threads of a pass, each running body(j) for j < readers; the
// first error in reader order. A thread that cannot be started runs its
// body on the caller after the others.
IoStatus fold_readers_run(uint64_t readers, const std::function<IoStatus(uint64_t)>& body);

template <class State, class Edge>
IoStatus run_fold_pass(const FoldPlan& plan, std::vector<State>& states, Edge edge) {
  const uint64_t threads = states.size();
  return fold_readers_run(threads, [&](uint64_t j) -> IoStatus {
    State& st = states[j];
    for (uint64_t t = 0; t < plan.tasks.size(); ++t) {
      if ((t % plan.readers) % threads != j) continue;
      const FoldTask& task = plan.tasks[t];
      if (task.first >= task.last) continue;
      EdgeDecoder dec;
      dec.edge8b = task.edge8b;
      IoStatus s = read_fold_task(task, plan.kits[t % plan.readers], [&](const uint8_t* p, uint64_t n) {
        dec.slots(p, n, [&](uint64_t src, uint64_t dst) { edge(st, src, dst); });
      });
      if (!s.ok()) return s;
      plan.tallies[t] = dec.finish();
    }
    return {};
  });
}

// body(j, lo, hi) on `threads` threads over slices of [0, n).
template <class Body>
void fold_slices(uint64_t threads, uint64_t n, Body body) {
  threads = std::max<uint64_t>(1, std::min<uint64_t>(threads, n / 4096 + 1));
  const uint64_t span = (n + threads - 1) / threads;
  (void)fold_readers_run(threads, [&](uint64_t j) -> IoStatus {
    const uint64_t lo = std::min(n, j * span), hi = std::min(n, lo + span);
    if (lo < hi) body(j, lo, hi);
    return {};
  });
}

}  // namespace orvane_engine::image
