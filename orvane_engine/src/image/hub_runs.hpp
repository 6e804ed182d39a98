// Super-hubs: a partition whose records all belong to one node and do not
// fit the merge budget. Its records are split by destination into runs
// small enough to judge their repeated copies in memory (each run keeps the
// newest copy of every (dst, rel) it holds, in log order), and the runs are
// merged back by log position, so the node's surviving edges come out in
// the order an in-memory merge would emit them.
//
// Every copy of one (dst, rel) lands in one run, since the split is by
// destination; a destination whose copies alone exceed the budget cannot be
// judged in bounded memory and is refused by name.
//
// Thread-safety: one caller's thread per build, like the rest of the frame.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane_engine/src/image/build_frame.hpp"

namespace orvane_engine::image {

// The indices 0 .. n-1 of the newest copy of every (dst, rel) key, in
// ascending index (log order); `key(i)` answers the std::pair {dst, rel}.
template <class Key>
std::vector<uint32_t> newest_copies(uint32_t n, Key key) {
  std::vector<uint32_t> idx(n);
  std::iota(idx.begin(), idx.end(), 0u);
  std::sort(idx.begin(), idx.end(), [&](uint32_t a, uint32_t b) {
    const auto ka = key(a), kb = key(b);
    return ka != kb ? ka < kb : a < b;
  });
  std::vector<uint32_t> keep;
  keep.reserve(n);
  for (size_t i = 0; i < idx.size(); ++i) {
    if (i + 1 == idx.size() || key(idx[i + 1]) != key(idx[i])) keep.push_back(idx[i]);
  }
  std::sort(keep.begin(), keep.end());
  return keep;
}

struct HubRuns {
  std::vector<SpillFile> runs;  // records {dst, position, rel, payload}, ascending position
  uint64_t total = 0;           // records kept
  uint64_t dropped = 0;         // older copies
};

// The runs of single-rank partition `p` (records {rank, dst, rel, payload})
// under budget `budget`, named after scratch name `scratch` with the build's
// sequence counter `q`; `label` heads the refusal text. The partition's
// own file is left for the caller.
IoResult<HubRuns> hub_runs_build(const SpillFile& p, const std::string& scratch, uint64_t& q, uint64_t budget,
                                 std::string_view label);

// Merges runs by position: the node's kept records in log order.
class HubRunMerge {
 public:
  static IoResult<HubRunMerge> open(std::vector<SpillFile> runs, uint64_t budget);
  HubRunMerge(HubRunMerge&&) noexcept = default;
  HubRunMerge& operator=(HubRunMerge&&) = delete;
  HubRunMerge(const HubRunMerge&) = delete;
  ~HubRunMerge() { close(); }

  // The next 40-byte record, or nullptr after the last.
  IoResult<const uint8_t*> next();
  // Closes the readers and removes the run files.
  void close() noexcept;

 private:
  HubRunMerge() = default;
  IoStatus advance(size_t run);
  std::vector<SpillFile> runs_;
  std::vector<SpillReader> readers_;
  std::vector<std::array<uint8_t, 40>> current_;
  std::vector<std::pair<uint64_t, size_t>> heap_;  // (position, run), a min-heap
  std::array<uint8_t, 40> out_{};
};

}  // namespace orvane_engine::image
