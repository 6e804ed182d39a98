/*
 * Turns a batch into the bytes an append writes, either piece by piece or as one whole buffer. For
 * pieces, a batch description and a span from append_pieces go to fill_append_piece, which copies
 * the data, pads the rest and stamps run headers if asked. fill_append_buffer instead copies
 * everything at once, on several threads when the batch is large, and stamps nothing. The one
 * piece of state shared between calls is the count of running fills, which sets how many threads a
 * fill may take.
 */
#include "orvane_engine/src/store/append_layout.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <thread>

#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/runtime/core_pin.hpp"

namespace orvane_engine::store {

namespace {

constexpr size_t kAtRunLines = 20;
// A u64 here spans bytes 52 to 59, which is not 8-byte aligned, so it is written through
// store_le64.
constexpr size_t kAtRunLineZero = 52;

// Fills running at once in the process; a fill that is not full width shares
// the cores with the others.
std::atomic<uint64_t> g_fills_in_progress{0};

// Held as a local, so the count drops again when a fill leaves by an exception.
struct FillCount {
  FillCount() { g_fills_in_progress.fetch_add(1, std::memory_order_relaxed); }
  ~FillCount() { g_fills_in_progress.fetch_sub(1, std::memory_order_relaxed); }
};

// The copy into a slot: streaming stores keep a batch that is written once
// and never read again out of the cache. A slot is page aligned; any other
// destination takes a plain copy.
void copy_streaming(uint8_t* dst, const uint8_t* src, uint64_t len) {
  // The streaming store needs a 32-byte aligned destination and faults without one; the source may
  // have any alignment, as it is loaded unaligned.
  if (reinterpret_cast<uintptr_t>(dst) % 32 != 0) {
    std::memcpy(dst, src, len);
    return;
  }
  uint64_t i = 0;
  for (; i + 32 <= len; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i), v);
  }
  // The tail under 32 bytes: for len 100, three stores cover 96 bytes and this copies 4.
  if (i < len) std::memcpy(dst + i, src + i, len - i);
  // Streaming stores are weakly ordered; the fence makes them visible before any later store, such
  // as one that hands the slot on.
  _mm_sfence();
}

}  // namespace

// Keeps the pointer without copying, so the data must outlive the batch.
AppendBatch AppendBatch::containers(const uint8_t* data, uint64_t length, uint8_t stamp_runs) {
  AppendBatch b;
  b.form = Form::kContainers;
  b.stamp_runs = stamp_runs;
  b.count = length / kContainerBytes;
  b.rounded_length = append_rounded_length(length);
  b.data = data;
  b.length = length;
  return b;
}

AppendBatch AppendBatch::raw_pages(const uint8_t* data, uint64_t length) {
  AppendBatch b;
  b.form = Form::kRawPages;
  b.rounded_length = length;
  b.data = data;
  b.length = length;
  return b;
}

// 4096 stays 4096, 4097 becomes 8192, and 0 stays 0.
uint64_t append_rounded_length(uint64_t length) { return (length + kLogPage - 1) / kLogPage * kLogPage; }

// 2.5 MiB gives pieces at 0, 1 and 2 MiB, the last of 0.5 MiB; a length of 0 gives none.
std::vector<PieceSpan> append_pieces(uint64_t rounded_length) {
  std::vector<PieceSpan> pieces;
  for (uint64_t p = 0; p < rounded_length; p += kAppendPiece) {
    pieces.push_back({p, std::min(kAppendPiece, rounded_length - p)});
  }
  return pieces;
}

void fill_pads(uint8_t* dst, uint64_t length) {
  const Container pad = pad_container();
  for (uint64_t i = 0; i + kContainerBytes <= length; i += kContainerBytes) {
    std::memcpy(dst + i, pad.data(), kContainerBytes);
  }
}

uint64_t stamp_run_headers(uint8_t* bytes, uint64_t length, uint64_t log_offset) {
  uint64_t stamped = 0;
  for (uint64_t i = 0; i + kContainerBytes <= length; i += kContainerBytes) {
    uint8_t* c = bytes + i;
    if (container_kind(c) != kKindVectorRun) continue;
    const uint64_t h = log_offset + i;
    const uint64_t run_bytes = uint64_t{load_le32(c + kAtRunLines)} * kContainerBytes;
    // A run longer than the log before its header would wrap the unsigned subtraction, so that
    // header is left unstamped and uncounted. Otherwise a header at 8192 with 3 lines gets 8192 -
    // 192 = 8000.
    if (h < run_bytes) continue;
    store_le64(c + kAtRunLineZero, h - run_bytes);
    ++stamped;
  }
  runtime::counter_bump(runtime::vec_run_extra[runtime::VecRunExtra::kRunHeadersStamped], stamped);
  return stamped;
}

uint64_t fill_append_piece(const AppendBatch& batch, uint64_t extent_start, PieceSpan piece, uint8_t* dst) {
  const uint64_t data_end = std::min(batch.length, piece.offset + piece.length);
  // Guards the unsigned subtraction when a piece begins at or past the data's end. A batch of 6400
  // bytes rounds to 8192: its one piece holds 6400 bytes of data and 1792 of pads.
  const uint64_t data_len = data_end > piece.offset ? data_end - piece.offset : 0;
  // Both forms stream: the slot is read by the device, and only the stamps
  // below read it back.
  copy_streaming(dst, batch.data + piece.offset, data_len);
  if (batch.form == AppendBatch::Form::kRawPages) return 0;
  fill_pads(dst + data_len, piece.length - data_len);
  if (batch.stamp_runs == 0) return 0;
  // Scans the data without the pads, and passes the piece's own log offset so that stamps are
  // positions in the log, not in the slot.
  return stamp_run_headers(dst, data_len, extent_start + piece.offset);
}

uint64_t fill_append_width(uint64_t cores, uint64_t fills_in_progress, bool full_width) {
  // 16 cores with 3 fills give 5 threads each; 4 cores with 8 fills give 0, which the next line
  // raises to 1.
  const uint64_t width = full_width ? cores : cores / std::max<uint64_t>(fills_in_progress, 1);
  return std::max<uint64_t>(width, 1);
}

void fill_append_buffer(uint8_t* dst, uint64_t dst_length, const uint8_t* src, uint64_t src_length, uint64_t count,
                        bool full_width) {
  // Must precede the width computation, so that this fill counts itself among those sharing the
  // cores.
  const FillCount in_progress;
  const uint64_t bytes = std::min(count * kContainerBytes, src_length);
  const uint64_t width = fill_append_width(runtime::machine_info().cores,
                                           g_fills_in_progress.load(std::memory_order_relaxed), full_width);
  if (count > kParallelFillContainers && width > 1) {
    // Rounded up to whole containers so that width shares cover the batch: 40,000 containers over
    // 8 threads give 5,000 each, 320,000 bytes.
    const uint64_t per = (count + width - 1) / width * kContainerBytes;
    std::vector<std::thread> threads;
    std::vector<std::exception_ptr> failures(width);
    for (uint64_t t = 0; t < width && t * per < bytes; ++t) {
      threads.emplace_back([&, t] {
        try {
          const uint64_t from = t * per;
          std::memcpy(dst + from, src + from, std::min(per, bytes - from));
        } catch (...) {
          // An exception leaving a thread would end the process, so it is parked in the thread's
          // own slot, which needs no lock.
          failures[t] = std::current_exception();
        }
      });
    }
    // Every thread is joined before any failure is rethrown, since they still use the buffers and
    // the failures vector.
    for (auto& th : threads) th.join();
    for (auto& f : failures) {
      if (f) std::rethrow_exception(f);
    }
  } else {
    std::memcpy(dst, src, bytes);
  }
  // dst_length must be at least bytes, as the difference is unsigned.
  fill_pads(dst + bytes, dst_length - bytes);
}

}  // namespace orvane_engine::store
