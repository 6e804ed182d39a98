// One exact byte range of a model file, read with O_DIRECT: the bytes
// [offset, offset + length), 1 to 64 MiB at a time.
//
// Thread-safety: opens its own descriptor and ring; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/src/result.hpp"
#include "orvane_engine/src/io/ring.hpp"

namespace orvane_engine::ingest {

inline constexpr uint64_t kRunMaxBytes = 64ull << 20;

// Bytes read into page-aligned memory: `len` bytes from `skip` on.
struct DirectBytes {
  io::PageBuf buf;
  uint64_t skip = 0;
  uint64_t len = 0;
  std::span<const uint8_t> bytes() const noexcept { return {buf.addr() + skip, len}; }
};

// Exactly `length` bytes, or "model_ingest_bad_range: ..." for a length
// outside 1..=64 MiB, "model_ingest_read: ...: {error}" for a failed read and
// "... the file ends after {} B of it" for a file that ends inside the range.
base::Result<DirectBytes> customs_read_at(const std::string& path, uint64_t offset, uint64_t length);

}  // namespace orvane_engine::ingest
