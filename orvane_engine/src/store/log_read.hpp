// read_log_range: a page-exact stretch of the durable log, cut into the
// slices its appends wrote.
//
// Every append starts on a page and closes its last page with pad
// containers, so a page whose last container is a pad ends what was written
// there: its slice stops after the page's last container that is not a pad,
// and the next slice starts at the next page. The last slice of a range runs
// to the range's end, untrimmed.
//
// Thread-safety: any thread, any time; the pages come from log_pages_read.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orvane_engine/src/io/page_read.hpp"

namespace orvane_engine::store {

// One slice: the log offset of its first byte and where its bytes lie in the
// range's buffer.
struct LogSlice {
  uint64_t offset = 0;
  uint64_t pos = 0;  // into LogSlices::bytes
  uint64_t len = 0;
};

// The range's pages in log order and its slices over them.
struct LogSlices {
  std::vector<uint8_t> bytes;
  std::vector<LogSlice> slices;

  std::span<const uint8_t> slice_bytes(const LogSlice& s) const { return {bytes.data() + s.pos, s.len}; }
};

// The slices of [offset, offset + length), or the refusal (invalid input):
// "read_log_range: offset and length must be whole pages", "read_log_range:
// offset + length overflows", "read_log_range: [{}, {}) is past the durable
// watermark {}"; or "read_log_range: page {} was not returned by the page
// reader", or the page reader's own error. A length of 0 answers no slice.
io::IoResult<LogSlices> read_log_range(const io::ShardPages& shard, uint64_t offset, uint64_t length);

// The slices of `pages` (whole pages of the log from `offset`).
std::vector<LogSlice> cut_log_slices(std::span<const uint8_t> pages, uint64_t offset);

}  // namespace orvane_engine::store
