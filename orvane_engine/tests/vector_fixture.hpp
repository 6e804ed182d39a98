// What the vector tests check the engine's answers against, written apart
// from the code under test: the top k of a stored set by brute force, the
// IEEE total order of float distances, and the append of a VectorLog's bytes
// to an open engine.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "orvane_engine/src/vectors/candidates.hpp"
#include "orvane_engine/src/write/append.hpp"
#include "orvane_engine/tests/vector_log_writer.hpp"

namespace orvane_engine::testing {

// The IEEE total order written out (sign-magnitude to a signed integer),
// ties to the smaller id.
inline bool total_order_before(const vectors::Candidate& a, const vectors::Candidate& b) {
  auto key = [](float f) {
    int32_t i;
    std::memcpy(&i, &f, 4);
    return i < 0 ? static_cast<int64_t>(INT32_MIN) - static_cast<int64_t>(i & 0x7FFFFFFF) - 1 : int64_t{i};
  };
  if (key(a.distance) != key(b.distance)) return key(a.distance) < key(b.distance);
  return a.id < b.id;
}

// The k first of `stored` for one query: every id scored by score(its
// value), the list sorted by `before` and cut to k.
template <class Candidate, class Value, class Score, class Before = std::less<Candidate>>
std::vector<Candidate> brute_top_k(const std::map<uint64_t, Value>& stored, size_t k, Score score,
                                   Before before = {}) {
  std::vector<Candidate> all;
  for (const auto& [id, value] : stored) all.push_back({score(value), id});
  std::sort(all.begin(), all.end(), before);
  if (all.size() > k) all.resize(k);
  return all;
}

// Appends the writer's bytes through the engine's append; a refusal fails
// the test (wrap the call in ASSERT_NO_FATAL_FAILURE to stop it there).
inline void append_vectors(store::ShardEngine& e, VectorLog& w) {
  auto r = write::shard_append_body(e, w.bytes().data(), w.bytes().size());
  ASSERT_TRUE(r.ok()) << r.error();
}

}  // namespace orvane_engine::testing
