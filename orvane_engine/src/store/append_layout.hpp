// How an append lays its batch out in the log: the pure part of the append.
//
// A batch occupies [start, start + rounded_length) of the log, rounded_length
// being its length rounded up to a whole page: its containers first, in batch
// order, then pad containers up to the page boundary. Every append therefore
// starts on a page boundary. The extent is written in pieces of 1 MiB, the
// write ring's slot size; each piece is filled on its own (the containers of
// the batch that fall in it, pads after them), so pieces can be copied by
// several appenders at once.
//
// Vector RUN headers (kind 0x44) are stamped as they are written with the
// log offset of their run's line 0, which only the written position tells.
//
// Thread-safety: the functions touch only their arguments; fill_append_buffer
// may copy on scoped threads, which it joins before it returns.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "orvane_engine/src/store/container.hpp"

namespace orvane_engine::store {

inline constexpr uint64_t kLogPage = 4096;
// The container's size is the format's (container.hpp); the append's offsets
// are uint64_t, which names the same type.
static_assert(std::is_same_v<std::remove_const_t<decltype(kContainerBytes)>, uint64_t>);
inline constexpr uint64_t kAppendPiece = uint64_t{1} << 20;
// Batches of more containers than this are copied on several threads.
inline constexpr uint64_t kParallelFillContainers = 32767;

// What log_append_write writes.
struct AppendBatch {
  enum class Form : uint8_t { kContainers, kRawPages };
  Form form = Form::kContainers;
  uint8_t stamp_runs = 0;  // containers form: stamp RUN headers while copying
  uint64_t count = 0;      // containers form: length / 64
  uint64_t rounded_length = 0;
  const uint8_t* data = nullptr;
  uint64_t length = 0;  // raw pages: a multiple of 4096, already padded

  // REQUIRES: length a non-zero multiple of 64 (append_prepare checked it).
  static AppendBatch containers(const uint8_t* data, uint64_t length, uint8_t stamp_runs);
  // REQUIRES: length a multiple of 4096 (0 writes nothing).
  static AppendBatch raw_pages(const uint8_t* data, uint64_t length);
};

// The length rounded up to a whole page.
uint64_t append_rounded_length(uint64_t length);

// One piece of an extent, relative to the extent's start.
struct PieceSpan {
  uint64_t offset;
  uint64_t length;
};
// [0, rounded_length) cut at every 1 MiB: the pieces in log order.
std::vector<PieceSpan> append_pieces(uint64_t rounded_length);

// Fills `dst` (piece.length bytes) with the piece of the batch written at
// extent_start + piece.offset: containers form, the batch's bytes that fall in
// the piece then pads, with the RUN headers stamped when stamp_runs is set;
// raw pages, the pages. The copy streams (the stores bypass the cache).
// Answers the headers stamped.
uint64_t fill_append_piece(const AppendBatch& batch, uint64_t extent_start, PieceSpan piece, uint8_t* dst);

// fill_append_buffer: copies the batch's count containers into dst
// (dst_length bytes, a page multiple) and pads every slot after them. More
// than 32,767 containers are split over `width` scoped threads, width being
// the machine's core count when full_width is set, else the core count
// shared among the fills in progress. A copy thread that fails makes the
// fill fail the same way once all are joined.
void fill_append_buffer(uint8_t* dst, uint64_t dst_length, const uint8_t* src, uint64_t src_length, uint64_t count,
                        bool full_width);

// The threads a fill uses: cores when full_width, else cores / fills in
// progress (this one included); at least 1.
uint64_t fill_append_width(uint64_t cores, uint64_t fills_in_progress, bool full_width);

// Stamps every vector RUN header among the containers of `bytes` (written at
// log offset `log_offset`): a header at h with line count L (u32 at 20) gets
// h - 64 L in its u64 at 52 when h >= 64 L. Answers the headers stamped.
uint64_t stamp_run_headers(uint8_t* bytes, uint64_t length, uint64_t log_offset);

// Writes pad containers over [dst, dst + length), length a multiple of 64.
void fill_pads(uint8_t* dst, uint64_t length);

}  // namespace orvane_engine::store
