// The bounded candidate lists every float vector search shares: a candidate
// is (f32 distance, u64 id), ordered by the IEEE-754 total order of the
// distance with ties to the smaller id, so -0 sorts before +0, and NaNs sort
// past +inf (negative NaNs before -inf) instead of poisoning comparisons.
//
// Thread-safety: plain values; a list belongs to one thread at a time.
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

namespace orvane_engine::vectors {

struct Candidate {
  float distance = 0.0f;
  uint64_t id = 0;
  bool operator==(const Candidate&) const = default;
};

// The distance's place in the total order, comparable as a signed integer.
inline int32_t total_order_key(float distance) noexcept {
  const int32_t bits = std::bit_cast<int32_t>(distance);
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

inline bool candidate_before(const Candidate& a, const Candidate& b) noexcept {
  const int32_t ka = total_order_key(a.distance);
  const int32_t kb = total_order_key(b.distance);
  return ka != kb ? ka < kb : a.id < b.id;
}

// At most `capacity` candidates, kept as a max-heap on the candidate order
// so the worst held is found at once. Large lists also keep their ids in a
// set so the repeated-id check does not walk the whole heap.
class CandidateList {
 public:
  CandidateList() = default;
  explicit CandidateList(uint64_t capacity) : capacity_(capacity) {}

  uint64_t capacity() const noexcept { return capacity_; }
  uint64_t size() const noexcept { return heap_.size(); }
  bool empty() const noexcept { return heap_.empty(); }
  // The held candidates, in heap order.
  std::span<const Candidate> held() const noexcept { return heap_; }
  // Moves the candidates out, ascending; the list is left empty.
  std::vector<Candidate> take_sorted();

 private:
  friend void candidate_insert(CandidateList& list, uint64_t id, uint64_t capacity, bool repeated_id, float distance);
  std::vector<Candidate> heap_;
  // Held ids and their copies, kept once the heap outgrows a linear walk.
  std::unordered_map<uint64_t, uint32_t> ids_;
  uint64_t capacity_ = 0;
};

// Offers (distance, id): it enters when the list holds fewer than `capacity`
// or when it is strictly better than the worst held, which it then replaces.
// With `repeated_id`, an id already held is replaced only by a strictly
// smaller distance and the offer is otherwise refused. Capacity 0 takes
// nothing.
void candidate_insert(CandidateList& list, uint64_t id, uint64_t capacity, bool repeated_id, float distance);

// The k-way merge of lists each sorted ascending: at most k candidates,
// ascending, an id already taken skipped.
std::vector<Candidate> top_k_select(std::span<const std::vector<Candidate>> lists, uint64_t k);

// Sorts ascending by the total order of the distance, ties to the smaller id.
void sort_candidates_by_distance(std::vector<Candidate>& list);

}  // namespace orvane_engine::vectors
