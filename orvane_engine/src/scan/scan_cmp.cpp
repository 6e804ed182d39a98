/*
 * Folds runs of 64-byte containers into a count, a sum or bucket counts, looking only at
 * containers of family 1. A sweep gives its tasks empty copies from partial(), feeds them through
 * visit_run and folds them back with merge; take_back then undoes single containers that an
 * overlay found superseded. For the two to balance, take_back applies the same family and
 * comparison tests as visit_run, and it must come after the counting, since a count that would
 * drop below zero panics.
 */
#include "orvane_engine/src/scan/scan_cmp.hpp"

#include <algorithm>
#include <type_traits>

#include "base/src/panic.hpp"

namespace orvane_engine::scan {

uint64_t checked_field_offset(uint64_t field_offset) {
  // Offset 56 is the last that fits: the eight bytes read there end with byte 63 of the container.
  if (field_offset > kFieldOffsetMax) base::panic("field_offset must leave a full qword in the container");
  return field_offset;
}

uint64_t checked_buckets(uint64_t n_buckets) {
  if (n_buckets == 0) base::panic("n_buckets must be > 0");
  return n_buckets;
}

std::string cmp_argument_refusal(uint64_t op, uint64_t field_offset) {
  if (op > kCmpOpMax) {
    return "op " + std::to_string(op) +
           " is not a compare: 0..5 = GT GE LT LE EQ NE (unsigned), 6..11 = their signed twins";
  }
  if (field_offset > kFieldOffsetMax) {
    return "field_offset " + std::to_string(field_offset) + " leaves no whole u64 in a 64-byte container (0..56)";
  }
  return {};
}

std::string histogram_buckets_refusal(uint64_t n_buckets) {
  if (n_buckets == 0) return "n_buckets must be > 0";
  if (n_buckets > write::kHistogramBucketsMax) {
    return "n_buckets " + std::to_string(n_buckets) + " is above the histogram bound of " +
           std::to_string(write::kHistogramBucketsMax) + " buckets (8 B of counts each, per sweep task)";
  }
  return {};
}

// ---- COUNT-LIVE ----------------------------------------------------------------

std::unique_ptr<LiveKind> CountCmpKind::partial() const {
  // The copy carries the arguments but starts from zero, so merging it back counts nothing twice.
  return std::make_unique<CountCmpKind>(field_offset_, op_, threshold_);
}
// The cast is unchecked: the part must come from this kind's own partial().
void CountCmpKind::merge(const LiveKind& part) { count_ += static_cast<const CountCmpKind&>(part).count_; }
namespace {

// One comparison code as a compile-time constant, so that the loops over the
// containers of a run carry no branch on the code.
template <uint8_t Op>
inline bool passes_op(uint64_t v, uint64_t t) {
  return cmp_passes(Op, v, t);
}

template <class F>
inline void with_op(uint8_t op, F&& f) {
  switch (op) {
    case 0: f(std::integral_constant<uint8_t, 0>{}); break;
    case 1: f(std::integral_constant<uint8_t, 1>{}); break;
    case 2: f(std::integral_constant<uint8_t, 2>{}); break;
    case 3: f(std::integral_constant<uint8_t, 3>{}); break;
    // Equality does not depend on the sign, so the signed twins share these bodies.
    case 4: case 10: f(std::integral_constant<uint8_t, 4>{}); break;
    case 5: case 11: f(std::integral_constant<uint8_t, 5>{}); break;
    case 6: f(std::integral_constant<uint8_t, 6>{}); break;
    case 7: f(std::integral_constant<uint8_t, 7>{}); break;
    case 8: f(std::integral_constant<uint8_t, 8>{}); break;
    // Within 0..11 only code 9 is left; cmp_passes ends in the same default, so both agree.
    default: f(std::integral_constant<uint8_t, 9>{}); break;
  }
}

}  // namespace

void CountCmpKind::visit_run(const uint8_t* bytes, uint64_t len) {
  uint64_t n = 0;
  const uint64_t off = field_offset_, t = threshold_;
  with_op(op_, [&](auto op) {
    for (uint64_t i = 0; i + kContainer <= len; i += kContainer) {
      const uint8_t* c = bytes + i;
      // The bitwise & evaluates both sides, which keeps the loop free of a branch on the data; the
      // field is read from containers of other families too, but its result is masked out.
      n += static_cast<uint64_t>((family_of(c) == 1) & passes_op<decltype(op)::value>(read_u64(c + off), t));
    }
  });
  count_ += n;
}
void CountCmpKind::take_back(const uint8_t* c) {
  if (family_of(c) != 1 || !cmp_passes(op_, read_u64(c + field_offset_), threshold_)) return;
  // Going on from zero would wrap the unsigned count to a huge answer.
  if (count_ == 0) base::panic("COUNT-LIVE: the overlay took back a slot the sweep never counted");
  --count_;
}

// ---- SUM-LIVE -------------------------------------------------------------------

unsigned __int128 SumCmpKind::widen(uint64_t v) const {
  // Sign-extends for the signed codes: a field of 2^64-1 adds -1 under code 6 but
  // 18446744073709551615 under code 0.
  if (op_ >= 6) return static_cast<unsigned __int128>(static_cast<__int128>(static_cast<int64_t>(v)));
  return v;
}
std::unique_ptr<LiveKind> SumCmpKind::partial() const {
  return std::make_unique<SumCmpKind>(field_offset_, op_, threshold_);
}
void SumCmpKind::merge(const LiveKind& part) {
  const auto& p = static_cast<const SumCmpKind&>(part);
  count_ += p.count_;
  // Addition modulo 2^128 gives the same total in whatever order the parts are merged.
  sum_ += p.sum_;
}
void SumCmpKind::visit_run(const uint8_t* bytes, uint64_t len) {
  uint64_t n = 0;
  unsigned __int128 s = 0;
  const uint64_t off = field_offset_, t = threshold_;
  const bool widen_signed = op_ >= 6;
  with_op(op_, [&](auto op) {
    for (uint64_t i = 0; i + kContainer <= len; i += kContainer) {
      const uint8_t* c = bytes + i;
      const uint64_t v = read_u64(c + off);
      if ((family_of(c) != 1) | !passes_op<decltype(op)::value>(v, t)) continue;
      ++n;
      s += widen_signed ? static_cast<unsigned __int128>(static_cast<__int128>(static_cast<int64_t>(v)))
                        : static_cast<unsigned __int128>(v);
    }
  });
  count_ += n;
  sum_ += s;
}

void SumCmpKind::take_back(const uint8_t* c) {
  if (family_of(c) != 1) return;
  const uint64_t v = read_u64(c + field_offset_);
  if (!cmp_passes(op_, v, threshold_)) return;
  if (count_ == 0) base::panic("SUM-LIVE: the overlay took back a slot the sweep never folded");
  --count_;
  // Subtracting the same widened value undoes the fold exactly, even if the sum wrapped in
  // between.
  sum_ -= widen(v);
}

// ---- HIST-LIVE ------------------------------------------------------------------

std::unique_ptr<LiveKind> HistKind::partial() const {
  // The same bucket count is what lets merge add the two arrays index by index.
  return std::make_unique<HistKind>(field_offset_, buckets_.size());
}
void HistKind::merge(const LiveKind& part) {
  const auto& p = static_cast<const HistKind&>(part);
  uint64_t* a = buckets_.data();
  const uint64_t* b = p.buckets_.data();
  for (size_t i = 0, n = buckets_.size(); i < n; ++i) a[i] += b[i];
}
void HistKind::visit_run(const uint8_t* bytes, uint64_t len) {
  const uint64_t n = buckets_.size();
  uint64_t* b = buckets_.data();
  // For a power of two the mask replaces the division: with n = 8 and a field of 29, both 29 & 7
  // and 29 % 8 give bucket 5.
  if ((n & (n - 1)) == 0) {
    const uint64_t m = n - 1;
    for (uint64_t i = 0; i + kContainer <= len; i += kContainer) {
      const uint8_t* c = bytes + i;
      if (family_of(c) == 1) ++b[read_u64(c + field_offset_) & m];
    }
    return;
  }
  for (uint64_t i = 0; i + kContainer <= len; i += kContainer) {
    const uint8_t* c = bytes + i;
    if (family_of(c) == 1) ++b[read_u64(c + field_offset_) % n];
  }
}
void HistKind::take_back(const uint8_t* c) {
  if (family_of(c) != 1) return;
  // The modulo form serves all bucket counts and lands in the same bucket as the masked loop of
  // visit_run.
  uint64_t& slot = buckets_[read_u64(c + field_offset_) % buckets_.size()];
  if (slot == 0) base::panic("HIST-LIVE: the overlay took back a slot the sweep never bucketed");
  --slot;
}

}  // namespace orvane_engine::scan
