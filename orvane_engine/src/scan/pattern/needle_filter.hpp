// Block-at-a-time needle search for the scans that look inside containers.
//
// A per-container memmem pays its set-up (the needle's factorisation, the
// call) 64 bytes at a time, which costs more than reading the bytes. These
// filters compare a whole container (or a text window) against the needle's
// first and last bytes in two 32-byte vectors, so that only the positions
// where both agree are compared in full; in stored text most containers
// have none.
//
// A filter points at the needle it was built from, which must outlive it.
//
// Thread-safety: a filter is immutable once built; share it freely.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <span>

namespace orvane_engine::scan {

class NeedleFilter {
 public:
  NeedleFilter() = default;
  explicit NeedleFilter(std::span<const uint8_t> needle)
      : needle_(needle.data()),
        n_(needle.size()),
        first_(needle.empty() ? 0 : needle[0]),
        last_(needle.empty() ? 0 : needle[needle.size() - 1]) {}

  size_t size() const { return n_; }

  // The direct match rule over one container's 64 bytes: the needle occurs at
  // one of the positions 0 to 64 - n. An empty needle matches everything; a
  // needle of more than 64 bytes never matches. Reads only the 64 bytes.
  bool in_container(const uint8_t* c) const {
    if (n_ == 0) return true;
    if (n_ > 64) return false;
    const __m256i first_v = _mm256_set1_epi8(static_cast<char>(first_));
    const __m256i last_v = _mm256_set1_epi8(static_cast<char>(last_));
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 32));
    const uint64_t first = mask64(_mm256_cmpeq_epi8(lo, first_v), _mm256_cmpeq_epi8(hi, first_v));
    const uint64_t last = mask64(_mm256_cmpeq_epi8(lo, last_v), _mm256_cmpeq_epi8(hi, last_v));
    // Position i needs the first byte at i and the last at i + n - 1; the
    // shift leaves no bit above 64 - n.
    for (uint64_t cand = first & (last >> (n_ - 1)); cand != 0; cand &= cand - 1) {
      const unsigned i = static_cast<unsigned>(__builtin_ctzll(cand));
      if (n_ <= 2 || std::memcmp(c + i + 1, needle_ + 1, n_ - 2) == 0) return true;
    }
    return false;
  }

  // Whether the needle occurs anywhere in [hay, hay + len). Reads only those
  // bytes.
  bool in_bytes(const uint8_t* hay, size_t len) const {
    if (n_ == 0) return true;
    if (len < n_) return false;
    const size_t last_pos = len - n_;  // the last position a match may start at
    const __m256i first_v = _mm256_set1_epi8(static_cast<char>(first_));
    const __m256i last_v = _mm256_set1_epi8(static_cast<char>(last_));
    size_t p = 0;
    // Whole vectors: positions p .. p + 31 with their last bytes inside.
    for (; p + 32 + n_ - 1 <= len; p += 32) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay + p));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay + p + n_ - 1));
      uint32_t cand = static_cast<uint32_t>(
          _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, first_v), _mm256_cmpeq_epi8(b, last_v))));
      for (; cand != 0; cand &= cand - 1) {
        const size_t i = p + static_cast<size_t>(__builtin_ctz(cand));
        if (n_ <= 2 || std::memcmp(hay + i + 1, needle_ + 1, n_ - 2) == 0) return true;
      }
    }
    for (; p <= last_pos; ++p) {
      if (hay[p] == first_ && hay[p + n_ - 1] == last_ &&
          (n_ <= 2 || std::memcmp(hay + p + 1, needle_ + 1, n_ - 2) == 0)) {
        return true;
      }
    }
    return false;
  }

  // The same for a buffer readable kPadding bytes past its end (what lies
  // there is never taken for a match): the last, partial vector needs no
  // byte-by-byte tail.
  static constexpr size_t kPadding = 32;
  bool in_padded(const uint8_t* hay, size_t len) const {
    if (n_ == 0) return true;
    if (len < n_) return false;
    const __m256i first_v = _mm256_set1_epi8(static_cast<char>(first_));
    const __m256i last_v = _mm256_set1_epi8(static_cast<char>(last_));
    const size_t last_pos = len - n_;
    for (size_t p = 0; p <= last_pos; p += 32) {
      // Loads end at most at last_pos + n + 30 = len + 30.
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay + p));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay + p + n_ - 1));
      uint32_t cand = static_cast<uint32_t>(
          _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, first_v), _mm256_cmpeq_epi8(b, last_v))));
      if (last_pos - p < 32) cand &= (2u << (last_pos - p)) - 1;  // positions up to last_pos only
      for (; cand != 0; cand &= cand - 1) {
        const size_t i = p + static_cast<size_t>(__builtin_ctz(cand));
        if (n_ <= 2 || std::memcmp(hay + i + 1, needle_ + 1, n_ - 2) == 0) return true;
      }
    }
    return false;
  }

 private:
  static uint64_t mask64(__m256i lo, __m256i hi) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(lo)) |
           (static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(hi))) << 32);
  }

  const uint8_t* needle_ = nullptr;
  size_t n_ = 0;
  uint8_t first_ = 0;
  uint8_t last_ = 0;
};

// ASCII case folding of 32 bytes at once: 'A'..'Z' become 'a'..'z', every
// other byte (above 0x7F too) stays.
inline __m256i fold_ascii32(__m256i v) {
  // v - 'A' as unsigned is below 26 exactly for the capitals.
  const __m256i shifted = _mm256_sub_epi8(v, _mm256_set1_epi8('A'));
  const __m256i over = _mm256_max_epu8(shifted, _mm256_set1_epi8(25));
  const __m256i is_upper = _mm256_cmpeq_epi8(over, _mm256_set1_epi8(25));
  return _mm256_or_si256(v, _mm256_and_si256(is_upper, _mm256_set1_epi8(0x20)));
}

}  // namespace orvane_engine::scan
