// The comparison and histogram scans over one shard's live node and value
// records (family 0x1): how many hold a 64-bit field that compares true
// against a threshold, what those fields sum to (signed 128-bit), and how the
// field's values fall into buckets: the live kinds and the argument checks.
// The scans themselves ask the column store first and run these kinds only
// when it cannot answer (column/column_route.hpp).
//
// A field is the little-endian u64 at byte field_offset (0..56, any
// alignment) of a container. Comparison codes: 0 GT, 1 GE, 2 LT, 3 LE, 4 EQ,
// 5 NE on unsigned values; 6..9 the same four on signed values; 10 and 11 test
// as 4 and 5 but sum as signed.
//
// Thread-safety: any thread; the work runs on the worker pool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvane_engine/src/scan/scan_live.hpp"
#include "orvane_engine/src/write/fold_spec.hpp"

namespace orvane_engine::scan {

inline constexpr uint64_t kFieldOffsetMax = 56;
inline constexpr uint8_t kCmpOpMax = 11;
// The counts of all sweep tasks together stay within this many bytes (the
// live sweep runs fewer tasks when the buckets are many).
inline constexpr uint64_t kHistogramPartialBytes = 256ull << 20;

// Count and 128-bit signed total of the values that compare true.
struct SumCmpAnswer {
  uint64_t count = 0;
  __int128 sum = 0;
};

inline bool cmp_passes(uint8_t op, uint64_t value, uint64_t threshold) {
  const int64_t sv = static_cast<int64_t>(value);
  const int64_t st = static_cast<int64_t>(threshold);
  switch (op) {
    case 0: return value > threshold;
    case 1: return value >= threshold;
    case 2: return value < threshold;
    case 3: return value <= threshold;
    case 4: case 10: return value == threshold;
    case 5: case 11: return value != threshold;
    case 6: return sv > st;
    case 7: return sv >= st;
    case 8: return sv < st;
    default: return sv <= st;
  }
}

// The argument refusals of the compare entries, op first, then the offset;
// an empty text when both pass.
std::string cmp_argument_refusal(uint64_t op, uint64_t field_offset);
// The histogram's refusal of a bucket count of 0 or above the bound.
std::string histogram_buckets_refusal(uint64_t n_buckets);

// The offset, or a panic when the field would not lie inside a container:
// every kind reads its field only through an offset checked here.
uint64_t checked_field_offset(uint64_t field_offset);
uint64_t checked_buckets(uint64_t n_buckets);

// The kinds, for tests and benchmarks that drive scan_live themselves.
class CountCmpKind final : public LiveKind {
 public:
  CountCmpKind(uint64_t field_offset, uint8_t op, uint64_t threshold)
      : field_offset_(checked_field_offset(field_offset)), threshold_(threshold), op_(op) {}
  uint64_t count() const { return count_; }
  std::unique_ptr<LiveKind> partial() const override;
  void merge(const LiveKind& part) override;
  void visit_run(const uint8_t* bytes, uint64_t len) override;
  void take_back(const uint8_t* c) override;

 private:
  uint64_t field_offset_;
  uint64_t threshold_;
  uint64_t count_ = 0;
  uint8_t op_;
};

class SumCmpKind final : public LiveKind {
 public:
  SumCmpKind(uint64_t field_offset, uint8_t op, uint64_t threshold)
      : field_offset_(checked_field_offset(field_offset)), threshold_(threshold), op_(op) {}
  SumCmpAnswer answer() const { return {count_, static_cast<__int128>(sum_)}; }
  std::unique_ptr<LiveKind> partial() const override;
  void merge(const LiveKind& part) override;
  void visit_run(const uint8_t* bytes, uint64_t len) override;
  void take_back(const uint8_t* c) override;

 private:
  unsigned __int128 widen(uint64_t v) const;
  uint64_t field_offset_;
  uint64_t threshold_;
  uint64_t count_ = 0;
  unsigned __int128 sum_ = 0;  // wraps modulo 2^128
  uint8_t op_;
};

class HistKind final : public LiveKind {
 public:
  // A bucket count of 0 panics.
  HistKind(uint64_t field_offset, uint64_t n_buckets)
      : field_offset_(checked_field_offset(field_offset)), buckets_(checked_buckets(n_buckets), 0) {}
  const std::vector<uint64_t>& buckets() const { return buckets_; }
  std::vector<uint64_t> take() { return std::move(buckets_); }
  std::unique_ptr<LiveKind> partial() const override;
  void merge(const LiveKind& part) override;
  void visit_run(const uint8_t* bytes, uint64_t len) override;
  void take_back(const uint8_t* c) override;

 private:
  uint64_t field_offset_;
  std::vector<uint64_t> buckets_;
};

}  // namespace orvane_engine::scan
