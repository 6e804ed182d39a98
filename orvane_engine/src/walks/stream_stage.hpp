// Copies out of a small cache-resident stage into a large target with
// streaming stores, so that a target line is written without being read
// first and the batch's lines are not evicted by target lines no one reads
// soon. Used by the partition by disk and the cluster scatter for outputs
// past the cache's share.
//
// Thread-safety: plain functions; the caller owns the stage, and fences once
// (_mm_sfence) after its last write before another thread may read the
// target.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace orvane_engine::walks {

// len bytes from src to dst, the whole 32-byte pieces of dst by streaming
// stores and the rest by plain ones.
inline void stream_out(uint8_t* dst, const uint8_t* src, uint64_t len) {
  const uint64_t head = std::min<uint64_t>((32 - (reinterpret_cast<uintptr_t>(dst) & 31)) & 31, len);
  std::memcpy(dst, src, head);
  uint64_t i = head;
  for (; i + 32 <= len; i += 32) {
    _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i)));
  }
  std::memcpy(dst + i, src + i, len - i);
}

// Writes the `held` staged bytes out to dst up to dst's last cache-line
// boundary among them and moves the bytes past it (less than a line) to the
// stage's front; answers the bytes written. A target that does not start on
// a line then gets plain stores only at its two ends, not a line of plain
// stores mixed with streaming ones at every seam between two stages.
// REQUIRES: held >= 64.
inline uint64_t stream_to_line(uint8_t* dst, uint8_t* stage, uint64_t held) {
  const uint64_t past = (reinterpret_cast<uintptr_t>(dst) + held) & 63;
  const uint64_t out = held - past;
  stream_out(dst, stage, out);
  std::memmove(stage, stage + out, past);
  return out;
}

}  // namespace orvane_engine::walks
