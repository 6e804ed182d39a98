/*
 * Regroups one window of edges by source and merges the node containers of the absent ids into
 * that order. Both public forms call lay(), which differs between them only in how it gets an id
 * and a generation from an element of `absent`. It validates its input before `out` is touched,
 * sorts small (source, position) entries instead of the containers, then fills the grown tail of
 * `out` in one forward merge.
 */
#include "orvane_engine/src/ingest/edgelist/lay_runs.hpp"

#include <algorithm>
#include <string>

#include "orvane_engine/src/ingest/edgelist/edge_container.hpp"
#include "orvane_engine/src/store/container.hpp"

namespace orvane_engine::ingest {
namespace {

struct Entry {
  uint64_t src;
  uint32_t pos;
  bool operator<(const Entry& o) const { return src != o.src ? src < o.src : pos < o.pos; }
};

template <class Id, class GetId, class GetGen>
base::Result<uint64_t> lay(std::span<const uint8_t> edges, std::span<const Id> absent, std::vector<uint8_t>& out,
                           GetId id_of, GetGen gen_of) {
  if (edges.size() % kEdgeBytes != 0) {
    return base::error("lay_runs: edge buffer of " + std::to_string(edges.size()) + " bytes is not whole containers");
  }
  const uint64_t count = edges.size() / kEdgeBytes;
  if (count > 0xFFFFFFFFull) {
    return base::error("lay_runs: a window of " + std::to_string(count) + " edges does not fit a u32 index");
  }
  for (size_t i = 1; i < absent.size(); ++i) {
    // The merge cursor only moves forward and lays one node per element, so a repeated id would
    // get a second node after its source's edges.
    if (!(id_of(absent[i]) > id_of(absent[i - 1]))) {
      return base::error("lay_runs: `absent` must be strictly ascending (sorted, deduped)");
    }
  }
  std::vector<Entry> entries(count);
  for (uint64_t i = 0; i < count; ++i) {
    entries[i] = {load_le64(edges.data() + i * kEdgeBytes + kEdgeSrcAt), static_cast<uint32_t>(i)};
  }
  // The positions make every key distinct, so an unstable sort is stable.
  std::sort(entries.begin(), entries.end());

  const size_t base_len = out.size();
  // Sized once for all edges and nodes, since `w` would dangle if the vector grew later. `edges`
  // must not view `out`'s own storage, which this resize may move.
  out.resize(base_len + edges.size() + kEdgeBytes * absent.size());
  uint8_t* w = out.data() + base_len;
  size_t a = 0;
  uint64_t nodes = 0;
  auto node = [&](size_t at, uint64_t run) {
    write_node_container(w, id_of(absent[at]), run, gen_of(absent[at]));
    w += kEdgeBytes;
    ++nodes;
  };
  // Edge sources 5, 2, 5 with absent 2, 3, 9 give node 2 (run 1), edge 1, node 3 (run 0), edges 0
  // and 2, node 9 (run 0), and the answer 3.
  for (size_t g = 0; g < entries.size();) {
    const uint64_t s = entries[g].src;
    size_t end = g;
    while (end < entries.size() && entries[end].src == s) ++end;
    while (a < absent.size() && id_of(absent[a]) < s) node(a++, 0);
    if (a < absent.size() && id_of(absent[a]) == s) node(a++, end - g);
    for (size_t k = g; k < end; ++k) {
      std::memcpy(w, edges.data() + uint64_t{entries[k].pos} * kEdgeBytes, kEdgeBytes);
      w += kEdgeBytes;
    }
    g = end;
  }
  while (a < absent.size()) node(a++, 0);
  return nodes;
}

}  // namespace

base::Result<uint64_t> lay_runs(std::span<const uint8_t> edges, std::span<const AbsentId> absent,
                                std::vector<uint8_t>& out) {
  return lay(edges, absent, out, [](const AbsentId& a) { return a.id; },
             [](const AbsentId& a) { return a.generation; });
}

base::Result<uint64_t> lay_runs(std::span<const uint8_t> edges, std::span<const uint64_t> absent,
                                std::vector<uint8_t>& out) {
  return lay(edges, absent, out, [](uint64_t id) { return id; }, [](uint64_t) { return uint32_t{1}; });
}

}  // namespace orvane_engine::ingest
