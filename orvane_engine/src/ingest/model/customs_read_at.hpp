// One exact byte range of a model file, read through the customs range read
// (O_DIRECT, never the page cache): the bytes [offset, offset + length), 1 to
// 64 MiB at a time.
//
// Thread-safety: each call opens its own descriptor and ring.
#pragma once

#include <cstdint>
#include <string>

#include "base/src/result.hpp"
#include "orvane_engine/src/ingest/customs/customs_files.hpp"

namespace orvane_engine::ingest {

inline constexpr uint64_t kRunMaxBytes = 64ull << 20;

// Reads into the memory `dest` gives (see customs_range_read_into); the span
// holds exactly `length` bytes. Or
// "model_ingest_bad_range: ..." for a length outside 1..=64 MiB,
// "model_ingest_read: ...: {error}" for a failed read and "... the file ends
// after {} B of it" for a file that ends inside the range.
base::Result<CustomsSpan> customs_read_at(const std::string& path, uint64_t offset, uint64_t length,
                                          const CustomsDest& dest);

}  // namespace orvane_engine::ingest
