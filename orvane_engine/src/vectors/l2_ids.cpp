/*
 * Scores named vectors against a block of queries by exact squared L2 distance. The top-level call
 * runs one pool task per shard with a non-empty id list; each task reads its vectors, sorts
 * unusable ids into status lists and cuts its own k nearest per query. The shard results are then
 * merged into a final top k per query, and one failing shard fails the whole call.
 */
#include "orvane_engine/src/vectors/l2_ids.hpp"

#include <algorithm>
#include <optional>

#include "orvane_engine/src/runtime/worker_pool.hpp"
#include "orvane_engine/src/vectors/l2_distance.hpp"
#include "orvane_engine/src/vectors/vector_by_id.hpp"

namespace orvane_engine::vectors {

namespace {

constexpr const char* kLabel = "top_k_l2_ids: ";

}  // namespace

// The product is taken in 128 bits: q = 2^33 and d = 2^31 give 2^64, which would wrap to 0 in 64
// bits and pass as short enough. A product that large is printed as its two factors.
std::optional<std::string> query_block_refusal(const QueryBlock& queries) {
  unsigned __int128 need = static_cast<unsigned __int128>(queries.q) * queries.d;
  if (need <= queries.count) return std::nullopt;
  const std::string text = need > UINT64_MAX ? std::to_string(queries.q) + "*" + std::to_string(queries.d)
                                             : std::to_string(static_cast<uint64_t>(need));
  return "queries has " + std::to_string(queries.count) + " f32 but q*d = " + text;
}

base::Result<L2IdsAnswer> vector_run_decode(store::ShardEngine& engine, std::span<const uint64_t> ids_in,
                                            const QueryBlock& queries, uint64_t k) {
  L2IdsAnswer answer;
  answer.lists.resize(queries.q);
  // The lists are sized before this return, so even an empty answer has one list per query, which
  // the merge relies on when it indexes by query.
  if (k == 0 || queries.q == 0 || queries.d == 0) return answer;
  if (auto refused = query_block_refusal(queries)) return base::error(*refused);
  std::vector<uint64_t> ids(ids_in.begin(), ids_in.end());
  // Duplicates go so that one vector cannot fill two of the k places: 7, 3, 7 becomes 3, 7.
  // Sorting also leaves the status lists ascending within a shard.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  auto read = read_vectors_by_id(engine, ids);
  if (!read.ok()) return base::error(read.error().text());
  const uint64_t d = queries.d;
  for (size_t i = 0; i < ids.size(); ++i) {
    const VectorById& v = read.value()[i];
    switch (v.status) {
      case kVecAbsent: answer.absent.push_back(ids[i]); break;
      case kVecNotVector: answer.not_vector.push_back(ids[i]); break;
      case kVecTombstoned: answer.tombstoned.push_back(ids[i]); break;
      case kVecRun:
      case kVecPieces:
        if (v.x.size() != d) {
          return base::error(std::string(kLabel) + "vector " + std::to_string(ids[i]) + " has " +
                             std::to_string(v.x.size()) + " components but the query has d=" + std::to_string(d));
        }
        // Query j starts at float j * d of the block; the width check above keeps the distance
        // loop inside the stored vector.
        for (uint64_t j = 0; j < queries.q; ++j) {
          answer.lists[j].push_back({l2_distance(queries.values + j * d, v.x.data(), d), ids[i]});
        }
        break;
      default: return base::error(std::string(kLabel) + vector_status_refusal(ids[i], v));
    }
  }
  for (auto& list : answer.lists) {
    sort_candidates_by_distance(list);
    if (list.size() > k) list.resize(static_cast<size_t>(k));
  }
  return answer;
}

base::Result<L2IdsAnswer> top_k_l2_ids(std::span<store::ShardEngine* const> engines, const QueryBlock& queries,
                                       std::span<const std::vector<uint64_t>> ids, uint64_t k) {
  if (ids.size() != engines.size()) {
    return base::error("top_k_l2_ids: " + std::to_string(ids.size()) + " id lists for " +
                       std::to_string(engines.size()) + " engines");
  }
  // Each task writes only its own element, so no lock is needed. An element left empty marks a
  // shard with no ids, which the merge skips.
  std::vector<std::optional<base::Result<L2IdsAnswer>>> parts(engines.size());
  runtime::Tasks tasks;
  for (size_t s = 0; s < engines.size(); ++s) {
    if (ids[s].empty()) continue;
    tasks.emplace_back([&, s] { parts[s].emplace(vector_run_decode(*engines[s], ids[s], queries, k)); });
  }
  runtime::run_scoped(std::move(tasks));
  L2IdsAnswer answer;
  std::vector<std::vector<std::vector<Candidate>>> per_query(queries.q);
  for (auto& part : parts) {
    if (!part) continue;
    // Shards are visited in engine order, so when several fail the lowest-numbered one's error is
    // returned.
    if (!part->ok()) return base::error(part->take_error());
    L2IdsAnswer& p = part->value();
    for (uint64_t j = 0; j < queries.q; ++j) per_query[j].push_back(std::move(p.lists[j]));
    answer.absent.insert(answer.absent.end(), p.absent.begin(), p.absent.end());
    answer.not_vector.insert(answer.not_vector.end(), p.not_vector.begin(), p.not_vector.end());
    answer.tombstoned.insert(answer.tombstoned.end(), p.tombstoned.begin(), p.tombstoned.end());
  }
  answer.lists.resize(queries.q);
  // Each shard's cut to k loses nothing, since a candidate beaten by k others in its shard cannot
  // be among the overall k.
  for (uint64_t j = 0; j < queries.q; ++j) answer.lists[j] = top_k_select(per_query[j], k);
  return answer;
}

}  // namespace orvane_engine::vectors
