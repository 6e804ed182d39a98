// Graph questions over an opened image list: degrees, weakly connected
// components, PageRank and triangles over the edges of colocated packs.
//
// Nothing is kept between calls and no edge list is ever held: every kernel
// starts with two reads that fix the numbering (the largest endpoint, then
// which ids occur) and then reads the packs again for each of its passes,
// sweeps or iterations, on reader threads over ranges of whole node groups
// (fold_pass.hpp). The edges are read through the list's own descriptors (a
// pack rebuilt at the same path after the open is not what this list
// folds), decoded by the pack's form: edge containers, or node containers
// followed by destination blocks (EDGE8B). A fat image is refused: its slots
// are node records, not edges. Edges with an end at or past the caller's
// node bound are not folded; the per-node arrays hold min(bound, largest
// endpoint + 1) entries and are admitted against the build budget before
// they are made, and the reader count shrinks to what the budget holds.
//
// Answers do not depend on thread timing: counts and minima are exact, and
// PageRank sums each reader's accumulator in reader order.
//
// Thread-safety: the list is only read; every thread a call starts is
// joined before it returns.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "orvane_engine/src/image/image_list.hpp"

namespace orvane_engine::image {

enum class FoldKindTag : uint8_t { kDegree, kDegreeOut, kWcc, kPagerank, kTriangle };

struct FoldRequest {
  FoldKindTag kind = FoldKindTag::kDegree;
  double damping = 0.85;
  uint32_t iterations = 20;
  uint64_t node_bound = UINT64_MAX;
};

struct FoldResult {
  uint32_t sweeps = 0;
  uint64_t present = 0, edges_seen = 0, bytes_read = 0;
  uint64_t components = 0, largest = 0, triangles = 0;
  std::vector<std::pair<uint64_t, uint64_t>> top;
};

inline constexpr uint32_t kWccSweepCap = 10000;

IoResult<FoldResult> fold_adjacency(const ImageList& list, const FoldRequest& req);

}  // namespace orvane_engine::image
