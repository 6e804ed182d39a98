/*
 * Reduces 64-byte containers to a checksum word and a count, or just to a word for random draws
 * from a caller's buffer. The log reader pulls pieces in file order through a single buffer and
 * carries one answer through the fold, so the cut into pieces does not show in the result. The
 * random kernel carries nothing but its running word from unit to unit.
 */
#include "orvane_engine/src/scan/measure/checksum.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "orvane_engine/src/io/file_io.hpp"
#include "orvane_engine/src/runtime/core_util.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/log_walk.hpp"

namespace orvane_engine::scan {

namespace {

constexpr uint64_t kPage = 4096;

struct FreeDeleter {
  void operator()(uint8_t* p) const noexcept { std::free(p); }
};

}  // namespace

void checksum_fold(ChecksumAnswer& acc, const uint8_t* bytes, uint64_t len) noexcept {
  uint64_t c = acc.checksum;
  uint64_t n = acc.count;
  for (uint64_t off = 0; off + 64 <= len; off += 64) {
    const uint8_t* k = bytes + off;
    if ((k[0] >> 4) != 1) continue;
    // The rotation makes the fold depend on order: from 0, bytes 3 then 1 give 6 and then 14,
    // while 1 then 3 give 2 and then 2.
    c = std::rotl(c ^ k[8], 1);
    ++n;
  }
  acc.checksum = c;
  acc.count = n;
}

io::IoResult<ChecksumAnswer> read_scan_checksum(store::ShardEngine& engine) {
  if (engine.holds_grid_runs) return store::grid_store_walker_refused("read_scan_checksum");
  const uint64_t end = engine.durable_end.load(std::memory_order_acquire) & ~(kPage - 1);
  if (end == 0) return ChecksumAnswer{};
  void* raw = nullptr;
  // Out of memory is an answer the caller can act on, not the end of the VM.
  if (::posix_memalign(&raw, kPage, kChecksumPiece) != 0 || raw == nullptr) return io::IoError::os(ENOMEM);
  const std::unique_ptr<uint8_t, FreeDeleter> buf(static_cast<uint8_t*>(raw));
  std::memset(buf.get(), 0, kChecksumPiece);
  io::numa_bind_local(buf.get(), kChecksumPiece);
  ChecksumAnswer acc;
  for (uint64_t at = 0; at < end; at += kChecksumPiece) {
    const uint64_t len = std::min(end - at, kChecksumPiece);
    if (io::IoStatus st = io::pread_exact(engine.log_fd, buf.get(), len, at); !st.ok()) return st.error();
    checksum_fold(acc, buf.get(), len);
  }
  return acc;
}

uint64_t random_checksum_units(const uint8_t* buf, uint64_t len, uint64_t n, uint64_t base, uint64_t extra,
                               uint32_t rounds, uint64_t seed, uint64_t first, uint64_t end, uint64_t stride) {
  uint64_t result = 0;
  if (stride == 0) stride = 1;
  for (uint64_t a = first; a < end; a += stride) {
    // With base 2 and extra 2, units 0 and 1 draw 3 containers a round and later units 2.
    // Exclusive-or lets the shares of several workers be merged in any order.
    result ^= runtime::random_container_checksum(buf, len, n, base + (a < extra ? 1 : 0), rounds, seed ^ a);
    // Stepping past 2^64 would wrap `a` to a low unit and keep the loop running.
    if (a > UINT64_MAX - stride) break;
  }
  return result;
}

}  // namespace orvane_engine::scan
