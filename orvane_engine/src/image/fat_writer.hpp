// The fat image's second pass: node slots, rel cells and overflow blocks
// written in rank order through three sequential page writers, then the
// watermark block, the rank table and, last, the final header.
//
// Until fat_image_finish() rewrites page 0, the header says "in progress" (byte 0
// 0x60), so a reader refuses an image whose build stopped part way.
//
// Thread-safety: one writer per build, used from the build's thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "orvane_engine/src/image/build_frame.hpp"

namespace orvane_engine::image {

inline constexpr uint64_t kFatMagicWord = 0x4B4F5256454C4637ull;       // "KORVELF7"
inline constexpr uint64_t kFatTrailerMagicWord = 0x4B4F5256454C5733ull;  // "KORVELW3"
inline constexpr uint64_t kFatWriterBuffer = 256 * 1024;

// A sequential writer of whole pages from a page-aligned start: bytes come at
// non-decreasing offsets, gaps are zeros, the tail is padded to a page.
class PageRunWriter {
 public:
  PageRunWriter(int fd, uint64_t start) : fd_(fd), base_(start), at_(start) {}
  IoStatus put(uint64_t offset, const uint8_t* bytes, uint64_t len);
  IoStatus finish();
  uint64_t page_writes() const noexcept { return writes_; }
  uint64_t flush_ns() const noexcept { return flush_ns_; }

 private:
  IoStatus flush_full();
  int fd_;
  AlignedBuf buf_;
  uint64_t base_;  // file offset of buf_[0]
  uint64_t at_;    // next byte's file offset
  uint64_t writes_ = 0;
  uint64_t flush_ns_ = 0;
};

struct FatWatermark {
  uint64_t shard = 0, prefix_end = 0, identity = 0, ids = 0;
};

struct FatWriteFigures {
  uint64_t n = 0, edges = 0, extent_start = 0, rel_start_pages = 0, extent_pages = 0, rank_entries = 0;
  uint64_t merges = 0, splits = 0, page_writes = 0, duplicates = 0;
  bool output_direct = false, spills_direct = true;
  uint64_t read_ns = 0, sort_ns = 0, emit_ns = 0, stream_ns = 0, split_ns = 0, write_ns = 0;
};

class FatWriter {
 public:
  // `buffered` and `direct` are the output's two descriptors (kept open by
  // the caller); `node_table` and `rel_start` are byte offsets, the second
  // page aligned; `extent_start` is where overflow blocks go.
  FatWriter(int buffered, int direct, bool output_direct, uint64_t node_table, uint64_t rel_start,
            uint64_t extent_start);

  // The in-progress header, through the node writer.
  IoStatus begin();
  // Empty slots up to `bound`, then rank r with its edges in order.
  IoStatus emit_node(uint64_t rank, std::span<const uint32_t> dsts, std::span<const uint64_t> rels);
  // The same node streamed: open with its degree, `degree` pushes in order,
  // close. Overflow blocks and rel cells go out as the edges arrive, so a
  // node of any degree costs one block of memory; the bytes are emit_node's.
  IoStatus open_node(uint64_t rank, uint64_t degree);
  IoStatus push_edge(uint32_t dst, uint64_t rel);
  IoStatus close_node();
  IoStatus fill_empty(uint64_t bound);
  IoResult<FatWriteFigures> fat_image_finish(uint64_t n, std::span<const uint64_t> rank_table,
                                             std::span<const FatWatermark> rows, uint64_t tag_a, uint64_t tag_b);

  uint64_t next_rank() const noexcept { return next_rank_; }
  FatWriteFigures& figures() noexcept { return fig_; }

 private:
  IoStatus slot(uint64_t rank, uint8_t flags, uint32_t inline_n, uint64_t ordinal, uint32_t degree, uint64_t extent,
                std::span<const uint32_t> inline_dsts);
  int buffered_;
  int direct_;
  uint64_t node_table_, rel_start_, extent_start_, extent_cursor_;
  PageRunWriter nodes_, extents_, rels_;
  IoStatus flush_block();
  uint64_t next_rank_ = 0;
  uint64_t ordinal_ = 0;
  // The node being streamed.
  uint64_t rank_ = 0, degree_ = 0, pushed_ = 0, first_ordinal_ = 0, first_block_ = 0;
  std::vector<uint32_t> block_;
  FatWriteFigures fig_;
};

}  // namespace orvane_engine::image
