/*
 * Pins down how 64-byte containers, and pages of 64 of them, are read, by comparing the library's
 * answers with bytes and results written out by hand. Small builders place fields at fixed offsets
 * by shifting, so a mistake in the library's own store helpers does not cancel itself out in the
 * expected values. The checks climb from object heads and single fields to run headers, then to
 * header pages made of those run headers, and finally to image buffers that show which shard they
 * belong to. The tests share no mutable state, so they can run in whatever order.
 */
#include "base/src/panic.hpp"
#include "orvane_engine/src/store/container.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <vector>

namespace oe = orvane_engine;

namespace {

// A head container written field by field, byte by byte.
struct Head {
  // Table rows fill these members by position, so reordering them changes what the rows mean: {2,
  // 440, 2, 10, 1} is layout 2, size 440, extra 2, payload 10, one block. Extra and payload count
  // for layout 2 alone; the row {7, 21, 9, 9, 1} expects both nines to be ignored and the payload
  // count to come from the size.
  uint8_t layout = 1;
  uint64_t size = 0;
  uint32_t extra = 0;
  uint64_t payload = 0;
  uint32_t blocks = 1;

  std::array<uint8_t, 64> bytes() const {
    std::array<uint8_t, 64> b{};
    b[0] = 0x50;  // a kind byte, not read
    b[1] = layout;
    // Low byte first: size 440 is 0x1B8, so byte 24 gets 0xB8 and byte 25 gets 0x01. Bytes that
    // are not written here, such as 2 to 23 and 48 to 59, keep the zero of the initialiser.
    for (int i = 0; i < 8; ++i) b[24 + i] = static_cast<uint8_t>(size >> (8 * i));
    for (int i = 0; i < 4; ++i) b[32 + i] = static_cast<uint8_t>(extra >> (8 * i));
    for (int i = 0; i < 8; ++i) b[40 + i] = static_cast<uint8_t>(payload >> (8 * i));
    b[60] = static_cast<uint8_t>(blocks);  // low u16 half first
    b[61] = static_cast<uint8_t>(blocks >> 8);
    // The upper half matters to the 0x10001 row: it puts a 1 in byte 60 and another in byte 62. A
    // reader that stopped at the low half would see one block and accept the head.
    b[62] = static_cast<uint8_t>(blocks >> 16);
    b[63] = static_cast<uint8_t>(blocks >> 24);
    return b;
  }
};

// Folds the whole result into one string, so a single comparison covers every printed field and a
// failure shows them side by side. An empty optional becomes "refused", and " single" is appended
// just when the one-page flag is set.
std::string show(const std::optional<oe::ObjectHeadLayout>& l) {
  if (!l) return "refused";
  return "L" + std::to_string(l->layout) + " size=" + std::to_string(l->size) +
         " manifest=" + std::to_string(l->manifest_containers) + " payload=" + std::to_string(l->payload_containers) +
         " pages=" + std::to_string(l->page_count) + " extra=" + std::to_string(l->extra_containers) +
         " blocks=" + std::to_string(l->block_count) + (l->single_page ? " single" : "");
}

TEST(ObjectHeadLayout, Cases) {
  // Held in 64 bits so that the products in the rows do not overflow: 44 * u32max is 188978560980,
  // well past 32 bits.
  const uint64_t u32max = 0xffffffffULL;
  struct Case {
    const char* what;
    Head head;
    std::string expected;
  };
  // Layout 1 derives the payload count from the size at 44 bytes a container, rounding up: 2728
  // gives 62 and 2729 gives 63. Manifest containers follow the block count at five to one, so 315
  // blocks need 63 and 316 are refused. The last row uses 2^64 - 3 payload containers; adding one
  // head, one manifest and one extra container gives exactly 2^64, which is 0 in 64-bit arithmetic
  // and would look tiny.
  const std::vector<Case> cases = {
      // Layout 1.
      {"size 20", {1, 20, 0, 0, 1}, "refused"},
      {"size 21, one block", {1, 21, 0, 0, 1}, "L1 size=21 manifest=1 payload=1 pages=1 extra=0 blocks=1 single"},
      {"no blocks", {1, 100, 0, 0, 0}, "refused"},
      {"315 blocks", {1, 44 * 20033, 0, 0, 315}, "L1 size=881452 manifest=63 payload=20033 pages=315 extra=0 blocks=315"},
      {"316 blocks", {1, 44 * 20033, 0, 0, 316}, "refused"},
      {"fits one page, two blocks", {1, 44 * 10, 0, 0, 2}, "refused"},
      {"62 payload + 1 manifest + head fill the page", {1, 44 * 62, 0, 0, 1},
       "L1 size=2728 manifest=1 payload=62 pages=1 extra=0 blocks=1 single"},
      {"one container more spills", {1, 44 * 62 + 1, 0, 0, 1},
       "L1 size=2729 manifest=1 payload=63 pages=2 extra=0 blocks=1"},
      {"fewer pages than blocks", {1, 44 * 100, 0, 0, 3}, "refused"},
      {"two pages, two blocks", {1, 44 * 100, 0, 0, 2}, "L1 size=4400 manifest=1 payload=100 pages=2 extra=0 blocks=2"},
      {"payload count past 32 bits", {1, 44 * (u32max + 1) + 1, 0, 0, 1}, "refused"},
      {"payload count at 32 bits", {1, 44 * u32max, 0, 0, 1},
       "L1 size=188978560980 manifest=1 payload=4294967295 pages=67108865 extra=0 blocks=1"},
      {"any layout byte but 2 is layout 1", {7, 21, 9, 9, 1},
       "L1 size=21 manifest=1 payload=1 pages=1 extra=0 blocks=1 single"},
      {"block count's high half counts", {1, 21, 0, 0, 0x10001}, "refused"},
      // Layout 2.
      {"L2 one page", {2, 440, 2, 10, 1}, "L2 size=440 manifest=1 payload=10 pages=1 extra=2 blocks=1 single"},
      {"L2 zero extra", {2, 440, 0, 10, 1}, "refused"},
      {"L2 zero payload", {2, 440, 2, 0, 1}, "refused"},
      {"L2 zero size", {2, 0, 2, 10, 1}, "refused"},
      {"L2 316 blocks", {2, 440, 1, 100000, 316}, "refused"},
      {"L2 manifest + extra 64", {2, 440, 63, 1000, 5}, "refused"},
      {"L2 manifest + extra 63", {2, 440, 62, 1000, 5}, "L2 size=440 manifest=1 payload=1000 pages=17 extra=62 blocks=5"},
      {"L2 fits one page, two blocks", {2, 440, 1, 5, 2}, "refused"},
      {"L2 fewer pages than blocks", {2, 440, 1, 61, 3}, "refused"},
      {"L2 1024 pages per block", {2, 440, 1, 65532, 1},
       "L2 size=440 manifest=1 payload=65532 pages=1024 extra=1 blocks=1"},
      {"L2 1025 pages per block", {2, 440, 1, 65533, 1}, "refused"},
      {"L2 1025 pages over 2 blocks is 513 each", {2, 440, 1, 65532, 2},
       "L2 size=440 manifest=1 payload=65532 pages=1025 extra=1 blocks=2"},
      // A payload count near 2^64 must not wrap into a one-page object.
      {"L2 container total past 2^64", {2, 440, 1, ~uint64_t{0} - 2, 1}, "refused"},
  };
  for (const Case& c : cases) {
    const auto b = c.head.bytes();
    EXPECT_EQ(show(oe::object_head_layout(b)), c.expected) << c.what;
  }
}

TEST(ObjectHeadLayout, ReadsOnlyTheFirst64BytesAndPanicsOnAShortHead) {
  const auto b = Head{1, 21, 0, 0, 1}.bytes();
  // The filler is 0xff rather than zero, so a field read from beyond byte 63 would change the
  // answer and break the comparison with the bare head.
  std::vector<uint8_t> page(4096, 0xff);
  std::copy(b.begin(), b.end(), page.begin());
  EXPECT_EQ(show(oe::object_head_layout(page)), show(oe::object_head_layout(b)));
  // The same valid head cut by one byte. A short span is a caller error and panics, unlike a head
  // with bad field values, which yields an empty optional.
  EXPECT_THROW(oe::object_head_layout(std::span<const uint8_t>(b.data(), 63)), base::Panic);
}

}  // namespace

// ---- container format ------------------------------------------------------

namespace {

// An independent writer of container bytes: fields by offset, little-endian.
struct Bytes {
  // Starts as zeros, so a test spells out just the fields that matter. The setters index without a
  // bounds check; the offset plus the field width has to stay within 64.
  std::array<uint8_t, 64> b{};
  // Returning the object lets calls be chained, and a later call overwrites an earlier one:
  // grid_header(3, 8192).u64(24, 0) wipes the magic that the helper had set.
  Bytes& u8(size_t at, uint8_t v) {
    b[at] = v;
    return *this;
  }
  Bytes& u32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    return *this;
  }
  Bytes& u64(size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    return *this;
  }
  // Eight characters as a file shows them: reversed.
  Bytes& magic(size_t at, const char* text) {
    // Reads exactly eight characters from the end backwards, so "KORVELGS" is laid down as S, G,
    // L, E, V, R, O, K. A shorter literal would be read past its end.
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(text[7 - i]);
    return *this;
  }
  // Eight characters in reading order (the k-NN tags).
  Bytes& text(size_t at, const char* t) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(t[i]);
    return *this;
  }
  // The pointer refers into this object. Calls such as pad().data() are fine as function arguments
  // because the temporary lives until the full expression ends, but such a pointer must not be
  // kept in a variable.
  const uint8_t* data() const { return b.data(); }
};

// A pad is a zero container with a 1 in byte 6. That one byte is what tells a deliberately filled
// slot from an empty one.
Bytes pad() { return Bytes{}.u8(6, 1); }

// A T_X run header: kind 0xE0, subtype (0x88 with an id), dtype, layout, id,
// element count and locator.
Bytes tx_run(uint8_t sub, uint8_t dtype, uint8_t layout, uint64_t id, uint64_t count, uint64_t loc) {
  // Bytes 2 to 5 are left at zero, so the run header carries generation 0. Byte 7 holds the layout
  // and byte 6 the dtype, the pair that the classifier rows below vary.
  return Bytes{}.u8(0, 0xE0).u8(1, sub).u8(6, dtype).u8(7, layout).u64(8, id).u64(16, count).u64(24, loc);
}

Bytes grid_header(uint32_t runs, uint64_t page) {
  // The run count sits at byte 8, the header page's offset at 16 and the reversed magic at 24. The
  // classifier needs the magic and a zero generation before it treats subtype 13 as a grid header
  // at all.
  return Bytes{}.u8(0, 0xE0).u8(1, 13).u32(8, runs).u64(16, page).magic(24, "KORVELGC");
}

using Tag = oe::RunHeaderClass::Tag;

}  // namespace

TEST(ContainerFormat, MagicsAreStoredReversed) {
  // The first character ends up in the most significant byte, so a little-endian store emits the
  // last character first.
  const uint64_t m = oe::magic_u64("KORVELGC");
  uint8_t bytes[8];
  oe::store_le64(bytes, m);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 8), "CGLEVROK");
}

TEST(ContainerFormat, HeaderFieldsAndReadBounds) {
  // The values are asymmetric so that a swapped byte order shows: bytes 0x34, 0x12 at offset 6
  // must read as 0x1234, and the family of kind 0x12 is its high nibble, 1.
  const Bytes c = Bytes{}.u8(0, 0x12).u8(1, 7).u32(2, 0xA1B2C3D4).u8(6, 0x34).u8(7, 0x12).u64(8, 0x0102030405060708);
  EXPECT_EQ(oe::container_kind(c.data()), 0x12);
  EXPECT_EQ(oe::container_family(c.data()), 0x1);
  EXPECT_EQ(oe::container_subtype(c.data()), 7);
  EXPECT_EQ(oe::container_generation(c.data()), 0xA1B2C3D4u);
  EXPECT_EQ(oe::container_u16(c.data()), 0x1234);
  EXPECT_EQ(oe::container_id(c.data()), 0x0102030405060708u);
  EXPECT_EQ(oe::container_read_u64(c.data(), 64, 8), 0x0102030405060708u);
  EXPECT_EQ(oe::container_read_u64(c.data(), 64, 56), 0u);
  // Offset 56 is the last legal one for an eight-byte read, as 56 + 8 = 64; 57 is the first that
  // runs over.
  EXPECT_THROW(oe::container_read_u64(c.data(), 64, 57), std::out_of_range);
  // A bounds check written as a sum would be fooled here: with a 64-bit size_t, SIZE_MAX - 2 + 8
  // wraps round to 5, which is below 64.
  EXPECT_THROW(oe::container_read_u64(c.data(), 64, SIZE_MAX - 2), std::out_of_range);
}

TEST(ContainerFormat, PadsTombstonesAndEmptySlots) {
  EXPECT_EQ(oe::pad_container(), pad().b);
  EXPECT_TRUE(oe::container_is_pad(pad().data()));
  EXPECT_FALSE(oe::container_is_pad(Bytes{}.data()));
  EXPECT_TRUE(oe::container_is_empty(Bytes{}.data()));
  EXPECT_FALSE(oe::container_is_empty(pad().data()));
  // One stray bit in the last byte is enough to lose pad status, so the test for a pad has to take
  // in the whole container, not just byte 6.
  EXPECT_FALSE(oe::container_is_pad(pad().u8(63, 1).data()));

  // The arguments are id, generation and a flag. The id goes to byte 8, the generation to byte 2,
  // and the flag becomes subtype 1 in byte 1, as the next line shows.
  EXPECT_EQ(oe::tombstone_container(77, 9, false), Bytes{}.u8(0, 1).u32(2, 9).u8(6, 1).u64(8, 77).b);
  EXPECT_EQ(oe::tombstone_container(77, 1, true), Bytes{}.u8(0, 1).u8(1, 1).u32(2, 1).u8(6, 1).u64(8, 77).b);
  EXPECT_TRUE(oe::container_is_tombstone_kind(Bytes{}.u8(0, 0x03).data()));
  EXPECT_FALSE(oe::container_is_tombstone_kind(Bytes{}.u8(0, 0x11).data()));
  // Kinds 0x2E and 0x21 share the high nibble yet differ in the answer, so the family alone does
  // not make a container an edge.
  EXPECT_TRUE(oe::container_is_edge(Bytes{}.u8(0, 0x2E).data()));
  EXPECT_FALSE(oe::container_is_edge(Bytes{}.u8(0, 0x21).data()));
}

TEST(ContainerFormat, RecordHeadsAndSlotPresence) {
  struct Case {
    uint8_t kind, sub;
    uint32_t gen;
    bool head;
    oe::SlotPresence presence;
  };
  using P = oe::SlotPresence;
  // Being a record head and being present are separate answers: kind 0x10 with generation 0 is
  // still a head, but its slot counts as absent. Generation 0 likewise turns a tombstone into an
  // absent slot. For kind 0xE0 the subtype decides, with 0x80 a head and 0x88 or 0x00 not.
  const std::vector<Case> cases = {
      {0x10, 0, 1, true, P::kPresent},   {0x10, 0, 0, true, P::kAbsent},    {0x40, 0, 1, true, P::kPresent},
      {0x44, 1, 3, true, P::kPresent},   {0x48, 1, 3, false, P::kAbsent},   {0xE0, 0x80, 2, true, P::kPresent},
      {0xE0, 0x88, 2, false, P::kAbsent}, {0xE0, 0x00, 2, false, P::kAbsent}, {0x20, 0, 1, false, P::kAbsent},
      {0x01, 0, 5, false, P::kTombstone}, {0x01, 0, 0, false, P::kAbsent},  {0x00, 0, 0, false, P::kAbsent},
  };
  for (const Case& c : cases) {
    const Bytes b = Bytes{}.u8(0, c.kind).u8(1, c.sub).u32(2, c.gen).u64(8, 5);
    // The casts to int matter for the message: a uint8_t streamed directly would print as a
    // character instead of a hex number.
    EXPECT_EQ(oe::container_is_record_head(b.data()), c.head) << std::hex << int(c.kind) << "/" << int(c.sub);
    EXPECT_EQ(oe::image_slot_presence(b.data()), c.presence) << std::hex << int(c.kind) << "/" << int(c.sub);
  }
}

TEST(ContainerFormat, GridStoreMarker) {
  const auto page = oe::grid_store_marker_page();
  const Bytes first = Bytes{}.u8(0, 0xE0).u8(1, 12).magic(8, "KORVELGS");
  EXPECT_TRUE(std::equal(first.b.begin(), first.b.end(), page.begin()));
  const Bytes p = pad();
  // Slot 0 holds the marker itself, so the pads are checked from slot 1 to slot 63, which together
  // fill 64 * 64 = 4096 bytes.
  for (size_t slot = 1; slot < 64; ++slot) {
    ASSERT_TRUE(std::equal(p.b.begin(), p.b.end(), page.begin() + 64 * slot)) << slot;
  }
  EXPECT_TRUE(oe::container_is_grid_store_marker(page.data()));
  // The kind's low nibble and bytes 6-7 are not looked at; the rest is.
  EXPECT_TRUE(oe::container_is_grid_store_marker(Bytes(first).u8(0, 0xE7).u8(6, 9).data()));
  // Each variant is made from a fresh copy of the valid marker, so exactly one property is broken
  // at a time: subtype, generation, then the first magic byte.
  EXPECT_FALSE(oe::container_is_grid_store_marker(Bytes(first).u8(1, 13).data()));
  EXPECT_FALSE(oe::container_is_grid_store_marker(Bytes(first).u32(2, 1).data()));
  EXPECT_FALSE(oe::container_is_grid_store_marker(Bytes(first).u8(8, 0).data()));
  EXPECT_FALSE(oe::container_is_grid_store_marker(Bytes{}.data()));
}

TEST(ContainerFormat, VectorRunGeometry) {
  // dims 1: label + 1 cell = 2 cells, one line. dims 12: 7 cells, one line;
  // dims 13: 8 cells, two lines of 7 and 1.
  EXPECT_EQ(oe::vector_run_cells(1), 2u);
  EXPECT_EQ(oe::vector_run_lines(12), 1u);
  EXPECT_EQ(oe::vector_run_cells(13), 8u);
  EXPECT_EQ(oe::vector_run_lines(13), 2u);
  EXPECT_EQ(oe::vector_run_cells_in_line(13, 0), 7u);
  EXPECT_EQ(oe::vector_run_cells_in_line(13, 1), 1u);
  // Asking for a line past the last one gives 0 rather than an error.
  EXPECT_EQ(oe::vector_run_cells_in_line(13, 2), 0u);
}

TEST(RunHeaderClassify, Cases) {
  const uint64_t end = 1 << 20;
  struct Case {
    const char* what;
    Bytes c;
    uint64_t off;
    Tag tag;
    // Left at 0 in rows that do not expect a transaction run; the loop compares it for kTxRun rows
    // alone.
    uint64_t run_bytes = 0;
  };
  // The tags separate three kinds of refusal: kNotAHeader when the identifying bytes are missing,
  // kInvalid when a recognised header has a bad field, kForeign when subtype, layout or dtype is
  // one this code does not know. run_bytes spans from the header to the end of the data. For count
  // 9 the data take two containers, 128 bytes from 128 to 256, and with the header at 64 that
  // makes 192. At locator end - 64, count 8 just fits and count 9 does not.
  const std::vector<Case> cases = {
      {"not family E", Bytes{}.u8(0, 0x10), 0, Tag::kNotAHeader},
      {"grid header", grid_header(3, 8192), 0, Tag::kGrid},
      {"grid header 63 runs", grid_header(63, 8192), 0, Tag::kGrid},
      {"grid header 64 runs", grid_header(64, 8192), 0, Tag::kInvalid},
      {"grid header 0 runs", grid_header(0, 8192), 0, Tag::kInvalid},
      {"grid header off page", grid_header(3, 8192), 64, Tag::kInvalid},
      {"grid header page is next page", grid_header(3, 4096), 0, Tag::kInvalid},
      {"grid header page unaligned", grid_header(3, 8200), 0, Tag::kInvalid},
      {"grid header page past end", grid_header(3, end + 4096), 0, Tag::kInvalid},
      {"subtype 13 with generation", grid_header(3, 8192).u32(2, 1), 0, Tag::kNotAHeader},
      {"subtype 13 without magic", grid_header(3, 8192).u64(24, 0), 0, Tag::kNotAHeader},
      {"tx run, id, count 9", tx_run(0x88, 1, 2, 7, 9, 128), 64, Tag::kTxRun, 128 + 128 - 64},
      {"tx run without id", tx_run(0x08, 14, 2, 0, 1, 128), 64, Tag::kTxRun, 128},
      {"tx run without id flag, id set", tx_run(0x08, 1, 2, 7, 1, 128), 64, Tag::kInvalid},
      {"tx run kind bit 0", tx_run(0x88, 1, 2, 7, 1, 128).u8(0, 0xE1), 64, Tag::kInvalid},
      {"tx run count 0", tx_run(0x88, 1, 2, 7, 0, 128), 64, Tag::kInvalid},
      {"tx run locator unaligned", tx_run(0x88, 1, 2, 7, 1, 130), 64, Tag::kInvalid},
      {"tx run locator at header", tx_run(0x88, 1, 2, 7, 1, 64), 64, Tag::kInvalid},
      {"tx run past end", tx_run(0x88, 1, 2, 7, 9, end - 64), 64, Tag::kInvalid},
      {"tx run ends at end", tx_run(0x88, 1, 2, 7, 8, end - 64), 64, Tag::kTxRun, end - 64},
      {"tx run count overflows", tx_run(0x88, 1, 2, 7, UINT64_MAX, 128), 64, Tag::kInvalid},
      {"layout 3 dtype 5", tx_run(0x88, 5, 3, 7, 1, 128), 64, Tag::kTxRun, 128},
      {"layout 3 dtype 6", tx_run(0x88, 6, 3, 7, 1, 128), 64, Tag::kForeign},
      {"layout 2 dtype 15", tx_run(0x88, 15, 2, 7, 1, 128), 64, Tag::kForeign},
      {"layout 2 dtype 0", tx_run(0x88, 0, 2, 7, 1, 128), 64, Tag::kForeign},
      {"layout 4", tx_run(0x88, 1, 4, 7, 1, 128), 64, Tag::kForeign},
      {"subtype 14", Bytes{}.u8(0, 0xE0).u8(1, 14), 0, Tag::kForeign},
      {"subtype 0x8D", Bytes{}.u8(0, 0xE0).u8(1, 0x8D), 0, Tag::kNotAHeader},
      {"subtype 5", Bytes{}.u8(0, 0xE0).u8(1, 5), 0, Tag::kNotAHeader},
  };
  for (const Case& c : cases) {
    const oe::RunHeaderClass r = oe::run_header_classify(c.c.data(), c.off, end);
    EXPECT_EQ(r.tag, c.tag) << c.what;
    if (c.tag == Tag::kTxRun) {
      EXPECT_EQ(r.run_bytes, c.run_bytes) << c.what;
    }
  }
  // The table compares tags and run lengths, so the fields specific to a grid header are checked
  // separately here.
  const oe::RunHeaderClass g = oe::run_header_classify(grid_header(3, 8192).data(), 0, end);
  EXPECT_EQ(g.runs, 3u);
  EXPECT_EQ(g.header_page, 8192u);
}

TEST(RunHeaderClassify, ForeignTexts) {
  // The messages are compared word for word, so a change of wording in the library must be made
  // here too. This ending is common to the three cases.
  const std::string tail =
      ": this release cannot judge it, so it refuses and touches nothing (never the torn boundary, never punched; "
      "ledger 71); open this store with the release that wrote it";
  EXPECT_EQ(oe::foreign_grid_header_text(tx_run(0x88, 6, 3, 7, 1, 128).data(), 4160),
            "grid_written_by_another_release: grid layout 3 for dtype 6 (this release reads layout 2, and 3 for "
            "bf16x4 / mxfp4x16 / bf16e4) at offset 4160" + tail);
  EXPECT_EQ(oe::foreign_grid_header_text(tx_run(0x88, 15, 2, 7, 1, 128).data(), 64),
            "grid_written_by_another_release: grid dtype 15 (this release knows dtypes 1..=14) at offset 64" + tail);
  // The high bit of the subtype is dropped before it is printed: 0x9E without 0x80 is 0x1E, which
  // is 30.
  EXPECT_EQ(oe::foreign_grid_header_text(Bytes{}.u8(0, 0xE0).u8(1, 0x9E).data(), 0),
            "grid_written_by_another_release: T_X subtype 30 (this release knows subtypes up to 13) at offset 0" +
                tail);
}

namespace {

// A header page at `page_off` with `runs` run headers whose data follow the
// page, one container each, then pads.
std::vector<uint8_t> header_page(uint64_t page_off, uint32_t runs) {
  // Slot 0 stays zero, since the page classifier does not look at it. The runs argument must be at
  // most 63, the number of slots left after it.
  std::vector<uint8_t> page(4096, 0);
  for (uint32_t s = 1; s < 64; ++s) {
    // Count 8 of dtype 1 fills one container, so consecutive runs lie 64 bytes apart. For a page
    // at 8192, slot 2 gets id 102 and its data start at 8192 + 4096 + 64 = 12352.
    const Bytes c = s <= runs ? tx_run(0x88, 1, 2, 100 + s, 8, page_off + 4096 + 64 * (s - 1)) : pad();
    std::copy(c.b.begin(), c.b.end(), page.begin() + 64 * s);
  }
  return page;
}

}  // namespace

TEST(PageRunHeadersClassify, Cases) {
  const uint64_t off = 8192;
  const uint64_t end = 1 << 20;
  {
    const auto page = header_page(off, 3);
    const oe::PageClass pc = oe::page_run_headers_classify(page.data(), off, 3, end);
    ASSERT_EQ(pc.tag, oe::PageClass::Tag::kHeaders);
    // Fatal on purpose: the checks below index headers[1], which would be out of range if the list
    // came back short.
    ASSERT_EQ(pc.headers.size(), 3u);
    EXPECT_EQ(pc.headers[1].log_offset, off + 128);
    EXPECT_EQ(oe::container_id(pc.headers[1].bytes.data()), 102u);
    // Slot 0 is not examined.
    auto p2 = page;
    p2[0] = 0xFF;
    EXPECT_EQ(oe::page_run_headers_classify(p2.data(), off, 3, end).tag, oe::PageClass::Tag::kHeaders);
  }
  {
    auto page = header_page(off, 3);
    // Slot 4 is the first one after the three runs. Unused slots must hold real pads, so a zeroed
    // slot disqualifies the page.
    std::fill(page.begin() + 64 * 4, page.begin() + 64 * 5, uint8_t{0});  // empty, not a pad
    EXPECT_EQ(oe::page_run_headers_classify(page.data(), off, 3, end).tag, oe::PageClass::Tag::kNotAHeaderPage);
  }
  {
    // A run whose data lie inside the header page.
    auto page = header_page(off, 2);
    // The locator is aligned and lies after its own header in slot 1, so the header alone looks
    // acceptable. It points to slot 10 of the same page, and the page-level check is what rejects
    // that.
    const Bytes c = tx_run(0x88, 1, 2, 101, 8, off + 64 * 10);
    std::copy(c.b.begin(), c.b.end(), page.begin() + 64);
    EXPECT_EQ(oe::page_run_headers_classify(page.data(), off, 2, end).tag, oe::PageClass::Tag::kNotAHeaderPage);
  }
  {
    auto page = header_page(off, 2);
    // Slot 1 stays valid and slot 2 gets the unknown dtype 15. One foreign header makes the whole
    // page foreign, and the text must name that slot's offset, off + 128.
    const Bytes c = tx_run(0x88, 15, 2, 102, 8, off + 4096);
    std::copy(c.b.begin(), c.b.end(), page.begin() + 128);
    const oe::PageClass pc = oe::page_run_headers_classify(page.data(), off, 2, end);
    EXPECT_EQ(pc.tag, oe::PageClass::Tag::kForeign);
    EXPECT_EQ(pc.text, oe::foreign_grid_header_text(c.data(), off + 128));
  }
  {
    const auto page = header_page(off, 3);
    EXPECT_EQ(oe::page_run_headers_classify(page.data(), off, 0, end).tag, oe::PageClass::Tag::kNotAHeaderPage);
    EXPECT_EQ(oe::page_run_headers_classify(page.data(), off, 64, end).tag, oe::PageClass::Tag::kNotAHeaderPage);
    // The page has three run headers but two are claimed, so slot 3 holds a header where a pad is
    // expected. The two lines above use 0 and 64, just outside the permitted 1 to 63.
    EXPECT_EQ(oe::page_run_headers_classify(page.data(), off, 2, end).tag, oe::PageClass::Tag::kNotAHeaderPage);
  }
}

TEST(ImagePageProvesShard, Cases) {
  // An image buffer: header slot, then slot i holds the container of id g
  // with g / n == i - 1.
  auto image = [](std::vector<Bytes> slots) {
    std::vector<uint8_t> buf(64, 0xAA);  // header slot: never examined
    for (const Bytes& s : slots) buf.insert(buf.end(), s.b.begin(), s.b.end());
    return buf;
  };
  // Generation 1 makes the record present. With n shards, the id's remainder names the shard and
  // its quotient the slot, counted from slot 1.
  auto rec = [](uint64_t id) { return Bytes{}.u8(0, 0x10).u32(2, 1).u64(8, id); };
  {
    // 4 shards, shard 1: ids 1, 5, 9 in slots 1, 2, 3.
    const auto b = image({rec(1), rec(5), rec(9)});
    EXPECT_EQ(oe::image_page_proves_shard(b.data(), b.size(), 4), std::optional<uint64_t>(1));
  }
  {
    // Id 6 is in its proper slot, 6 / 4 + 1 = 2, but its remainder is 2 while id 1 gave 1. Two
    // records that disagree leave the page without a shard.
    const auto b = image({rec(1), rec(6)});
    EXPECT_EQ(oe::image_page_proves_shard(b.data(), b.size(), 4), std::nullopt);
  }
  {
    // A slot in the wrong place proves nothing.
    const auto b = image({rec(5)});
    EXPECT_EQ(oe::image_page_proves_shard(b.data(), b.size(), 4), std::nullopt);
  }
  {
    // Empty slots and edges are skipped; only edges prove nothing.
    const auto b = image({Bytes{}, Bytes{}.u8(0, 0x20).u64(8, 99), rec(9)});
    EXPECT_EQ(oe::image_page_proves_shard(b.data(), b.size(), 4), std::optional<uint64_t>(1));
    const auto e = image({Bytes{}.u8(0, 0x20).u64(8, 1), Bytes{}.u8(0, 0x20).u64(8, 5)});
    EXPECT_EQ(oe::image_page_proves_shard(e.data(), e.size(), 4), std::nullopt);
  }
  {
    // A layout-1 piece answers for its parent (id >> 4); a KNN_ENT1 record
    // for the owner at 32; a cell line is skipped.
    const uint64_t piece = (6u << 4) | 3;  // parent 6, shard 2 of 4
    const auto b = image({Bytes{}.u8(0, 0x42).u64(8, piece)});
    // The piece's own id is 6 * 16 + 3 = 99, and that decides the slot: 99 / 4 + 1 = 25, so 26
    // slots are needed with the header. The shard comes from the parent instead, 6 % 4 = 2, where
    // 99 % 4 would have given 3.
    std::vector<uint8_t> buf(64 * (piece / 4 + 2), 0);
    std::copy(b.begin() + 64, b.end(), buf.begin() + 64 * (piece / 4 + 1));
    EXPECT_EQ(oe::image_page_proves_shard(buf.data(), buf.size(), 4), std::optional<uint64_t>(2));
    // Id 0 places the record in slot 1, while the owner 7 gives the shard, 7 % 4 = 3.
    const auto k = image({Bytes{}.u8(0, 0x10).u64(8, 0).text(16, "KNN_ENT1").u64(32, 7)});
    EXPECT_EQ(oe::image_page_proves_shard(k.data(), k.size(), 4), std::optional<uint64_t>(3));
    // A slot record answers for its node (id >> 4): node 6's slots 108..111
    // sit with shard 2; the tags spelled backwards are plain records.
    std::vector<uint8_t> ajd(64 * (108 / 4 + 2), 0);
    const auto a = image({Bytes{}.u8(0, 0x10).u64(8, 108).text(16, "KNN_AJD1")});
    std::copy(a.begin() + 64, a.end(), ajd.begin() + 64 * (108 / 4 + 1));
    EXPECT_EQ(oe::image_page_proves_shard(ajd.data(), ajd.size(), 4), std::optional<uint64_t>(2));
    // With the tag bytes reversed the owner field is not consulted, so the answer is 0 from id 0
    // and not 3 from owner 7.
    const auto r = image({Bytes{}.u8(0, 0x10).u64(8, 0).magic(16, "KNN_ENT1").u64(32, 7)});
    EXPECT_EQ(oe::image_page_proves_shard(r.data(), r.size(), 4), std::optional<uint64_t>(0));
    const auto h = image({Bytes{}.u8(0, 0x48).u64(8, 2)});
    EXPECT_EQ(oe::image_page_proves_shard(h.data(), h.size(), 4), std::nullopt);
  }
  {
    // n_shards 0 is taken as 1: slot i must hold id i - 1.
    const auto b = image({rec(0), rec(1)});
    EXPECT_EQ(oe::image_page_proves_shard(b.data(), b.size(), 0), std::optional<uint64_t>(0));
    const auto c = image({rec(1)});
    EXPECT_EQ(oe::image_page_proves_shard(c.data(), c.size(), 0), std::nullopt);
    // 127 bytes hold the header slot and 63 bytes of slot 1. An incomplete slot is not read as a
    // record, so nothing is proved.
    EXPECT_EQ(oe::image_page_proves_shard(b.data(), 127, 1), std::nullopt);
  }
}
