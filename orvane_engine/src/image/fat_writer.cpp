/*
 * Streams a fat image in rising rank order through three forward-only page buffers, one each for
 * node slots, rel cells and overflow blocks. begin lays down a provisional header; nodes then come
 * whole through emit_node, or edge by edge through open_node, push_edge and close_node. The
 * running ordinal_ ties the regions together: it places each rel cell, and a slot records the
 * value it had when its node opened. fat_image_finish fills the remaining ranks and flushes the
 * buffers before it adds the trailer block, the rank table and the final header.
 */
#include "orvane_engine/src/image/fat_writer.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace orvane_engine::image {

namespace {

// Little-endian whatever the host's order, and cut to `width` bytes: 0x0102 at width 4 gives 02 01
// 00 00.
void put_le(uint8_t* p, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The shared 64-byte header; `flags` 0x60 while the build runs.
void header_bytes(uint8_t* h, uint8_t flags, uint8_t flags2, uint64_t n, uint64_t at24, uint64_t edges) {
  std::memset(h, 0, 64);
  h[0] = flags;
  h[1] = flags2;
  put_le(h + 2, 1, 4);
  put_le(h + 6, 1, 2);
  put_le(h + 8, kFatMagicWord, 8);
  put_le(h + 16, n, 8);
  put_le(h + 24, at24, 8);
  put_le(h + 32, edges, 8);
  put_le(h + 40, 1, 8);  // stride: a fat image is always over whole ids
  put_le(h + 48, 0, 8);
  put_le(h + 56, 64, 8);
}

}  // namespace

// --- page run writer -----------------------------------------------------------

IoStatus PageRunWriter::flush_full() {
  // base_ is the file offset of the buffer's first byte and at_ the cursor. Whole pages go out and
  // the partial tail moves to the front, so base_ advances by whole pages. A failed write leaves
  // base_ and the buffer as they were.
  const uint64_t fill = at_ - base_;
  const uint64_t whole = page_floor(fill);
  if (whole == 0) return {};
  const uint64_t t0 = now_ns();
  auto st = pwrite_all(fd_, buf_.data(), whole, base_);
  flush_ns_ += now_ns() - t0;
  if (!st.ok()) return st;
  writes_ += whole / kPage;
  std::memmove(buf_.data(), buf_.data() + whole, fill - whole);
  // put crosses a gap by moving at_ alone, so stale bytes left past the tail would end up in the
  // image as content.
  std::memset(buf_.data() + (fill - whole), 0, buf_.size() - (fill - whole));
  base_ += whole;
  return {};
}

IoStatus PageRunWriter::put(uint64_t offset, const uint8_t* bytes, uint64_t len) {
  // Offsets may skip ahead but not go back, since the pages behind the cursor may already be on
  // file.
  if (offset < at_) {
    return IoError::msg("fat image writer: a write at " + std::to_string(offset) + " behind the cursor " +
                            std::to_string(at_) + " (a writer defect, refused by name)",
                        IoError::Kind::kInvalidData);
  }
  if (buf_.size() == 0) {
    buf_ = AlignedBuf(kFatWriterBuffer);
    std::memset(buf_.data(), 0, buf_.size());
  }
  // Zeros up to the offset, a page of buffer at a time.
  while (at_ < offset) {
    if (at_ - base_ == buf_.size()) {
      auto st = flush_full();
      if (!st.ok()) return st;
    }
    const uint64_t room = buf_.size() - (at_ - base_);
    at_ += std::min(room, offset - at_);  // the buffer is kept zeroed past its fill
  }
  while (len > 0) {
    if (at_ - base_ == buf_.size()) {
      auto st = flush_full();
      if (!st.ok()) return st;
    }
    const uint64_t room = buf_.size() - (at_ - base_);
    const uint64_t take = std::min(room, len);
    std::memcpy(buf_.data() + (at_ - base_), bytes, take);
    at_ += take;
    bytes += take;
    len -= take;
  }
  return {};
}

IoStatus PageRunWriter::finish() {
  // Pads the last page with the zeros already in the buffer, so two regions must not share a page
  // or this padding would overwrite the neighbour. Afterwards the cursor stands at the next page
  // boundary.
  if (buf_.size() == 0 || at_ == base_) return {};
  const uint64_t fill = at_ - base_;
  const uint64_t padded = page_ceil(fill);
  const uint64_t t0 = now_ns();
  auto st = pwrite_all(fd_, buf_.data(), padded, base_);
  flush_ns_ += now_ns() - t0;
  if (!st.ok()) return st;
  writes_ += padded / kPage;
  base_ += padded;
  at_ = base_;
  buf_ = AlignedBuf();
  return {};
}

// --- fat writer ----------------------------------------------------------------

FatWriter::FatWriter(int buffered, int direct, bool output_direct, uint64_t node_table, uint64_t rel_start,
                     uint64_t extent_start)
    : buffered_(buffered),
      direct_(direct),
      node_table_(node_table),
      rel_start_(rel_start),
      extent_start_(extent_start),
      extent_cursor_(extent_start),
      nodes_(direct, 0),
      extents_(direct, extent_start),
      rels_(direct, rel_start) {
  // Each writer flushes from its region's start in whole pages, so its writes are page-aligned
  // only if that start is.
  fig_.output_direct = output_direct;
  fig_.extent_start = extent_start;
  fig_.rel_start_pages = rel_start / kPage;
}

IoStatus FatWriter::begin() {
  // Has to come before the first slot: nodes_ refuses to go back to offset 0.
  uint8_t h[64];
  header_bytes(h, 0x60, 0, 0, rel_start_, 0);
  return nodes_.put(0, h, 64);
}

IoStatus FatWriter::slot(uint64_t rank, uint8_t flags, uint32_t inline_n, uint64_t ordinal, uint32_t degree,
                         uint64_t extent, std::span<const uint32_t> inline_dsts) {
  // The ordinal is split into 40 bits, the high 8 in byte 7 and the low 32 at byte 60: 0x100000002
  // is stored as 1 and 2. Nine inline destinations fill bytes 24 to 59 exactly, which is why ten
  // need an extent.
  uint8_t c[64] = {};
  c[0] = 0x70;
  c[1] = flags;
  put_le(c + 2, 1, 4);
  c[6] = static_cast<uint8_t>(inline_n);
  c[7] = static_cast<uint8_t>(ordinal >> 32);
  put_le(c + 8, rank, 4);
  put_le(c + 12, degree, 4);
  put_le(c + 16, extent, 8);
  for (size_t i = 0; i < inline_dsts.size(); ++i) put_le(c + 24 + 4 * i, inline_dsts[i], 4);
  put_le(c + 60, ordinal & 0xFFFFFFFFu, 4);
  return nodes_.put(node_table_ + kSlotBytes * rank, c, 64);
}

IoStatus FatWriter::fill_empty(uint64_t bound) {
  // An empty slot still carries the running ordinal, so ordinals do not fall from rank to rank:
  // degrees 3, 0, 2 give 0, 3, 3.
  for (; next_rank_ < bound; ++next_rank_) {
    auto st = slot(next_rank_, 0, 0, ordinal_, 0, 0, {});
    if (!st.ok()) return st;
  }
  return {};
}

IoStatus FatWriter::emit_node(uint64_t rank, std::span<const uint32_t> dsts, std::span<const uint64_t> rels) {
  if (dsts.size() != rels.size()) {
    return IoError::msg("fat build: rank " + std::to_string(rank) + " emitted without its rels (a writer defect, "
                        "refused by name)",
                        IoError::Kind::kInvalidData);
  }
  auto st = open_node(rank, dsts.size());
  for (size_t i = 0; st.ok() && i < dsts.size(); ++i) st = push_edge(dsts[i], rels[i]);
  return st.ok() ? close_node() : st;
}

IoStatus FatWriter::open_node(uint64_t rank, uint64_t degree) {
  // next_rank_ moves on at close, so a rank closed once is refused a second time. The degree must
  // be known up front, because push_edge uses it to choose between inline and overflow storage.
  if (rank < next_rank_ || degree > UINT32_MAX) {
    return IoError::msg("fat build: rank " + std::to_string(rank) + " emitted out of order or past a u32 degree "
                        "(a writer defect, refused by name)",
                        IoError::Kind::kInvalidData);
  }
  auto st = fill_empty(rank);
  if (!st.ok()) return st;
  rank_ = rank;
  degree_ = degree;
  pushed_ = 0;
  first_ordinal_ = ordinal_;
  first_block_ = extent_cursor_;
  block_.clear();
  return {};
}

IoStatus FatWriter::flush_block() {
  // One 64-byte overflow block: up to ten destinations from byte 20, and the link to the next
  // block at byte 12. A node's blocks are contiguous, so the link is simply the cursor plus 64, or
  // 0 in the last. Degree 23 gives blocks of 10, 10 and 3.
  uint8_t b[64] = {};
  b[0] = 0x80;
  put_le(b + 2, 1, 4);
  put_le(b + 6, block_.size(), 2);
  put_le(b + 8, rank_, 4);
  put_le(b + 12, pushed_ < degree_ ? extent_cursor_ + 64 : 0, 8);
  for (size_t k = 0; k < block_.size(); ++k) put_le(b + 20 + 4 * k, block_[k], 4);
  auto st = extents_.put(extent_cursor_, b, 64);
  if (!st.ok()) return st;
  extent_cursor_ += 64;
  block_.clear();
  return {};
}

IoStatus FatWriter::push_edge(uint32_t dst, uint64_t rel) {
  if (pushed_ == degree_) {
    return IoError::msg("fat build: rank " + std::to_string(rank_) + " given more edges than its degree " +
                            std::to_string(degree_) + " (a writer defect, refused by name)",
                        IoError::Kind::kInvalidData);
  }
  uint8_t cell[8];
  put_le(cell, rel, 8);
  // Cells follow the order of the pushes, so the edge at position i of a node has its rel at the
  // node's first ordinal plus i.
  auto st = rels_.put(rel_start_ + 8 * ordinal_, cell, 8);
  if (!st.ok()) return st;
  ++ordinal_;
  ++pushed_;
  block_.push_back(dst);
  // A node of degree 9 or less keeps its destinations inline in the slot.
  if (degree_ >= 10 && (block_.size() == 10 || pushed_ == degree_)) return flush_block();
  return {};
}

IoStatus FatWriter::close_node() {
  if (pushed_ != degree_) {
    return IoError::msg("fat build: rank " + std::to_string(rank_) + " closed after " + std::to_string(pushed_) +
                            " of its " + std::to_string(degree_) + " edges (a writer defect, refused by name)",
                        IoError::Kind::kInvalidData);
  }
  // The slot is written here, once the edges are in. With overflow it holds flag 0x02 and the
  // first block's offset; otherwise block_ still has all the destinations and goes inline.
  const uint32_t d = static_cast<uint32_t>(degree_);
  auto st = d >= 10 ? slot(rank_, 0x02, 0, first_ordinal_, d, first_block_, {})
                    : slot(rank_, 0, d, first_ordinal_, d, 0, block_);
  if (!st.ok()) return st;
  block_.clear();
  fig_.edges += d;
  next_rank_ = rank_ + 1;
  return {};
}

IoResult<FatWriteFigures> FatWriter::fat_image_finish(uint64_t n, std::span<const uint64_t> rank_table,
                                                      std::span<const FatWatermark> rows, uint64_t tag_a,
                                                      uint64_t tag_b) {
  // Ranks after the last emitted node get empty slots too, up to n.
  auto st = fill_empty(n);
  if (!st.ok()) return st.error();
  for (PageRunWriter* w : {&nodes_, &extents_, &rels_}) {
    st = w->finish();
    if (!st.ok()) return st.error();
  }
  // Read after the finishes, which add their own last flush to these figures.
  fig_.write_ns = nodes_.flush_ns() + extents_.flush_ns() + rels_.flush_ns();
  fig_.page_writes = nodes_.page_writes() + extents_.page_writes() + rels_.page_writes();
  // ordinal_ counts pushed edges and fig_.edges those of closed nodes, so a node left open after
  // two pushes shows up as a difference of 2.
  if (ordinal_ != fig_.edges) {
    return IoError::msg("fat rel region: " + std::to_string(ordinal_) + " rel cells for " +
                            std::to_string(fig_.edges) + " emitted edges (a dst without its rel, refused)",
                        IoError::Kind::kInvalidData);
  }
  // The trailer block starts on the page after the last overflow block. Rows sit at its front and
  // the 64-byte trailer in its last 64 bytes, with zeros between; without rows it is still
  // written.
  const uint64_t block_at = page_ceil(extent_cursor_);
  const uint64_t block_len = page_ceil(32 * rows.size() + 64);
  std::vector<uint8_t> block(block_len, 0);
  for (size_t i = 0; i < rows.size(); ++i) {
    uint8_t* w = block.data() + 32 * i;
    put_le(w, rows[i].shard, 8);
    put_le(w + 8, rows[i].prefix_end, 8);
    put_le(w + 16, rows[i].identity, 8);
    put_le(w + 24, rows[i].ids, 8);
  }
  uint8_t* t = block.data() + block_len - 64;
  put_le(t, 0x0060, 2);
  put_le(t + 6, 1, 2);
  put_le(t + 8, kFatTrailerMagicWord, 8);
  put_le(t + 16, rows.size(), 8);
  put_le(t + 24, tag_b, 8);
  put_le(t + 32, tag_a, 8);
  put_le(t + 40, block_at, 8);
  put_le(t + 56, 64, 8);
  st = pwrite_all(buffered_, block.data(), block.size(), block_at);
  if (!st.ok()) return st.error();
  // Must follow the flush of nodes_, which lays zeros between the header and the node table.
  // Offset 64 is not page-aligned, hence the buffered descriptor.
  if (!rank_table.empty()) {
    std::vector<uint8_t> table(8 * rank_table.size());
    for (size_t i = 0; i < rank_table.size(); ++i) put_le(table.data() + 8 * i, rank_table[i], 8);
    st = pwrite_all(buffered_, table.data(), table.size(), 64);
    if (!st.ok()) return st.error();
  }
  // Page 0 also holds what follows the header, such as the first rank table entries, so it is read
  // back after the table is written and just its first 64 bytes are replaced. Flags stay 0x60 on
  // file until this last write: 0x61 marks an image without a rank table, 0x65 one with it.
  AlignedBuf page(kPage);
  st = pread_exact(buffered_, page.data(), kPage, 0);
  if (!st.ok()) return st.error();
  header_bytes(page.data(), rank_table.empty() ? 0x61 : 0x65, 1, n, extent_start_, fig_.edges);
  st = pwrite_all(buffered_, page.data(), kPage, 0);
  if (!st.ok()) return st.error();
  fig_.n = n;
  fig_.rank_entries = rank_table.size();
  fig_.extent_pages = page_ceil(extent_cursor_ - extent_start_) / kPage;
  (void)direct_;
  return fig_;
}

}  // namespace orvane_engine::image
