// The cut of a customs file range into pieces that start just after a
// newline, so that parallel readers each parse whole lines. Nominal cuts
// every `chunk_bytes` are moved forward to the next line start by scoped
// threads that each read one window per cut (at most the line bound plus
// two pages), never the whole file.
//
// Thread-safety: no state outlives a call; the scan threads share the
// descriptor (positioned reads only) and are joined before the call answers.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/src/result.hpp"
#include "orvane_engine/src/ingest/customs/customs_open.hpp"

namespace orvane_engine::ingest {

inline constexpr uint64_t kMaxLineBound = 16777216;
inline constexpr uint64_t kMaxLineRanges = 1048576;

// {piece start, piece end} pairs in file order that tile [start, end of the
// range); `byte_limit` 0 is the end of the file.
base::Result<std::vector<std::pair<uint64_t, uint64_t>>> customs_line_ranges(
    const std::string& path, uint64_t start, uint64_t chunk_bytes, uint64_t line_bound, uint64_t byte_limit,
    uint64_t width, const CustomsSys& sys = kernel_customs_sys());

}  // namespace orvane_engine::ingest
