/*
 * Checks how a batch of 64-byte containers turns into the extent written to the log: its length is
 * rounded up to whole 4096-byte pages, the extent is cut into pieces, each piece is filled from
 * the batch, and the tail is filled with pads. Expected bytes are built by hand here, so the
 * layout code is not measured against its own output. Further cases cover raw pages, stamping of
 * RUN headers, the threaded fill and the choice of its width.
 */
#include "orvane_engine/src/store/append_layout.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "orvane_engine/src/runtime/conv_counters.hpp"

namespace orvane_engine::store {
namespace {

// A pad as the format describes it, written out by hand: kind 0,
// generation 0, u16 1 at byte 6, zeros elsewhere.
std::vector<uint8_t> hand_pad() {
  std::vector<uint8_t> p(64, 0);
  p[6] = 1;
  return p;
}

// A record container whose bytes all carry its index, so any misplaced copy
// shows.
std::vector<uint8_t> batch_of(uint64_t count) {
  std::vector<uint8_t> b(count * 64);
  for (uint64_t i = 0; i < count; ++i) {
    // Values stay within 0x10 to 0xD7, so none equals a pad's zeros or the 0xEE prefill. Byte 1 is
    // 0x11 in container 0 and 0x18 in container 1.
    for (uint64_t k = 0; k < 64; ++k) b[i * 64 + k] = static_cast<uint8_t>(0x10 + (i * 7 + k) % 200);
    b[i * 64] = 0x10;  // a record kind, never a pad or a RUN header
  }
  return b;
}

// One batch size with its expected layout. For example, 65 containers are 4160 bytes, which round
// up to 8192 and leave 4032 bytes, or 63 pads.
struct LayoutRow {
  uint64_t containers;
  uint64_t rounded;
  uint64_t pads;
  std::vector<uint64_t> pieces;
};

TEST(AppendLayout, ExtentsPiecesAndPads) {
  const std::vector<LayoutRow> rows = {
      {1, 4096, 63, {4096}},
      {64, 4096, 0, {4096}},
      {65, 8192, 63, {8192}},
      {(2u << 20) / 64 + 1, (2u << 20) + 4096, 63, {1u << 20, 1u << 20, 4096}},
  };
  const std::vector<uint8_t> pad = hand_pad();
  for (const LayoutRow& row : rows) {
    SCOPED_TRACE(row.containers);
    const std::vector<uint8_t> data = batch_of(row.containers);
    const store::AppendBatch batch = store::AppendBatch::containers(data.data(), data.size(), 0);
    EXPECT_EQ(batch.count, row.containers);
    EXPECT_EQ(batch.rounded_length, row.rounded);

    std::vector<uint64_t> lengths;
    // The 0xEE prefill makes a slot that no piece wrote fail the pad comparison below.
    std::vector<uint8_t> extent(row.rounded, 0xEE);
    uint64_t expect_offset = 0;
    for (const store::PieceSpan& p : store::append_pieces(batch.rounded_length)) {
      // Pieces must follow one another without gap or overlap, starting at 0.
      EXPECT_EQ(p.offset, expect_offset);
      expect_offset += p.length;
      lengths.push_back(p.length);
      store::fill_append_piece(batch, 0, p, extent.data() + p.offset);
    }
    EXPECT_EQ(lengths, row.pieces);
    EXPECT_EQ(0, std::memcmp(extent.data(), data.data(), data.size()));
    uint64_t pads = 0;
    for (uint64_t at = data.size(); at < extent.size(); at += 64) {
      EXPECT_EQ(0, std::memcmp(extent.data() + at, pad.data(), 64)) << "slot at " << at;
      ++pads;
    }
    EXPECT_EQ(pads, row.pads);
  }
}

TEST(AppendLayout, RawPagesAreCopiedAsGiven) {
  std::vector<uint8_t> pages(3 * 4096);
  for (size_t i = 0; i < pages.size(); ++i) pages[i] = static_cast<uint8_t>(i * 31 + 5);
  const store::AppendBatch batch = store::AppendBatch::raw_pages(pages.data(), pages.size());
  EXPECT_EQ(batch.rounded_length, pages.size());
  alignas(4096) static uint8_t dst[3 * 4096];
  store::fill_append_piece(batch, 0, store::PieceSpan{0, pages.size()}, dst);
  EXPECT_EQ(0, std::memcmp(dst, pages.data(), pages.size()));
}

TEST(AppendLayout, RunHeadersAreStampedWithTheirLineZero) {
  // Three run lines, then their header: the header lands at log offset
  // 8192 + 192, so line 0 lies at 8192.
  std::vector<uint8_t> data = batch_of(4);
  uint8_t* header = data.data() + 3 * 64;
  header[0] = 0x44;
  header[20] = 3;
  // The line count is read as four little-endian bytes; the batch pattern left in the upper three
  // would make it far larger than 3.
  header[21] = header[22] = header[23] = 0;
  const auto& stamped = runtime::vec_run_extra[runtime::VecRunExtra::kRunHeadersStamped];
  // The counter is shared across the process, so only its growth is compared.
  const uint64_t before = stamped.load();
  const store::AppendBatch batch = store::AppendBatch::containers(data.data(), data.size(), 1);
  std::vector<uint8_t> out(4096);
  EXPECT_EQ(store::fill_append_piece(batch, 8192, store::PieceSpan{0, 4096}, out.data()), 1u);
  uint64_t line_zero = 0;
  // Reads the eight bytes at 52 as little-endian, highest byte first.
  for (int i = 7; i >= 0; --i) line_zero = line_zero << 8 | out[3 * 64 + 52 + i];
  EXPECT_EQ(line_zero, 8192u);
  EXPECT_EQ(stamped.load(), before + 1);

  // A header whose run would start before the log: left as it is.
  std::vector<uint8_t> early(64, 0);
  early[0] = 0x44;
  early[20] = 2;
  EXPECT_EQ(store::stamp_run_headers(early.data(), 64, 64), 0u);
  // A wrapped result, 64 - 128, would have 0xC0 as its low byte here.
  EXPECT_EQ(early[52], 0);
}

TEST(AppendLayout, LargeFillsSplitOverThreadsAndStillPad) {
  // That is 4480064 bytes, rounded to 4481024, leaving 15 pads.
  const uint64_t count = 70'001;  // above the parallel threshold, not a page multiple
  const std::vector<uint8_t> data = batch_of(count);
  const uint64_t rounded = store::append_rounded_length(data.size());
  std::vector<uint8_t> dst(rounded, 0xEE);
  store::fill_append_buffer(dst.data(), rounded, data.data(), data.size(), count, true);
  EXPECT_EQ(0, std::memcmp(dst.data(), data.data(), data.size()));
  const std::vector<uint8_t> pad = hand_pad();
  for (uint64_t at = data.size(); at < rounded; at += 64) EXPECT_EQ(0, std::memcmp(dst.data() + at, pad.data(), 64));
}

TEST(AppendLayout, FillWidthSharesTheCores) {
  struct Row {
    uint64_t cores, fills;
    bool full;
    uint64_t width;
  };
  // A full fill takes every core; otherwise the cores are divided among the fills, 16 / 4 = 4, and
  // never drop below one, even with zero cores and zero fills.
  for (const Row& r : std::vector<Row>{{16, 4, true, 16}, {16, 4, false, 4}, {16, 1, false, 16}, {2, 5, false, 1},
                                       {1, 1, true, 1}, {0, 0, false, 1}}) {
    EXPECT_EQ(store::fill_append_width(r.cores, r.fills, r.full), r.width) << r.cores << " " << r.fills;
  }
}

}  // namespace
}  // namespace orvane_engine::store
