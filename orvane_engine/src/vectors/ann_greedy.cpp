#include "orvane_engine/src/vectors/ann_greedy.hpp"

#include <algorithm>
#include <queue>
#include <set>
#include <string>
#include <unordered_set>

#include "orvane_engine/src/fatnode/graph_slots.hpp"
#include "orvane_engine/src/graph/out_edges.hpp"
#include "orvane_engine/src/vectors/code_distance.hpp"

namespace orvane_engine::vectors {

std::vector<uint32_t> ann_code_distances(store::ShardEngine& engine, std::span<const uint8_t> query, uint64_t base,
                                         std::span<const uint64_t> ids) {
  std::vector<uint64_t> read(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) read[i] = base + ids[i];
  const std::vector<uint8_t> codes = read_vec_codes(engine, read);
  std::vector<uint32_t> out(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) out[i] = code_distance(codes.data() + kCodeLen * i, query);
  return out;
}

namespace {

// The walk runs over a fat-node store only. A plain shard would answer
// through a fat view of its own log, built for the call: an empty graph for
// a log of vectors, so the walk would answer its entries as if they were the
// nearest. It fails as the out-edge read of a store without an image does.
io::IoResult<std::vector<uint64_t>> fat_neighbours(store::ShardEngine& engine, uint64_t id) {
  if (fatnode::fat_store_facts(engine) == nullptr) {
    return io::IoError::msg(std::string("neighbours: ") + fatnode::kNotFatStoreText, io::IoError::Kind::kInvalidData);
  }
  return graph::neighbours(engine, id);
}

}  // namespace

io::IoResult<std::vector<CodeCandidate>> ann_greedy(store::ShardEngine& engine, std::span<const uint8_t> query,
                                                    std::span<const uint64_t> entries, uint64_t ef, uint64_t k,
                                                    uint64_t base) {
  const uint64_t w = std::max<uint64_t>(std::max(ef, k), 1);
  std::unordered_set<uint64_t> visited;
  std::vector<uint64_t> fresh;
  for (const uint64_t e : entries) {
    if (visited.insert(e).second) fresh.push_back(e);
  }
  if (fresh.empty()) return std::vector<CodeCandidate>{};
  // The candidates, smallest first; the result set, its largest at the end.
  std::priority_queue<CodeCandidate, std::vector<CodeCandidate>, std::greater<>> queue;
  std::set<CodeCandidate> result;
  auto admit = [&](CodeCandidate c) {
    queue.push(c);
    result.insert(c);
    while (result.size() > w) result.erase(std::prev(result.end()));
  };
  const std::vector<uint32_t> first = ann_code_distances(engine, query, base, fresh);
  for (size_t i = 0; i < fresh.size(); ++i) {
    queue.push({first[i], fresh[i]});
    result.insert({first[i], fresh[i]});
  }
  while (result.size() > w) result.erase(std::prev(result.end()));
  while (!queue.empty()) {
    const CodeCandidate c = queue.top();
    queue.pop();
    if (result.size() >= w && c.distance > std::prev(result.end())->distance) break;
    auto next = fat_neighbours(engine, c.id);
    if (!next.ok()) return next.error();
    fresh.clear();
    for (const uint64_t m : next.value()) {
      if (visited.insert(m).second) fresh.push_back(m);
    }
    if (fresh.empty()) continue;
    const std::vector<uint32_t> dist = ann_code_distances(engine, query, base, fresh);
    for (size_t i = 0; i < fresh.size(); ++i) {
      const uint32_t worst = result.empty() ? UINT32_MAX : std::prev(result.end())->distance;
      if (result.size() < w || dist[i] < worst) admit({dist[i], fresh[i]});
    }
  }
  std::vector<CodeCandidate> out(result.begin(), result.end());
  if (out.size() > k) out.resize(static_cast<size_t>(k));
  return out;
}

}  // namespace orvane_engine::vectors
