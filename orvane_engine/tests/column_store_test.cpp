// The column store: the build from an arith image written byte by byte
// here, the gate over stores written by hand, the range split, the bucket
// methods, the column visitors against a model, and the column halves of the
// scans on a real engine (ready, fresh, and the misses when not).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

#include "orvane_engine/src/write/append.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/column/column_build.hpp"
#include "orvane_engine/src/column/column_gate.hpp"
#include "orvane_engine/src/column/column_scan.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/opening/checkpoint.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/tests/cmp_model.hpp"
#include "orvane_engine/tests/shard_log_builder.hpp"

namespace {

namespace column = orvane_engine::column;
namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;
using orvane_engine::testing::TempLog;

// All ones is the sentinel: a value column holds it where a slot has no record and in the unused
// places of its last line.
constexpr uint64_t kMax = ~uint64_t{0};

// ---- an independent writer of the files -----------------------------------------

void le(std::vector<uint8_t>& b, size_t at, uint64_t v, int width) {
  // Writes the low `width` bytes, lowest first, and drops higher bits: 0x0102 at width 2 becomes
  // 02 01. The buffer must already reach at + width, since nothing here grows it.
  for (int i = 0; i < width; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}
// Reads eight bytes whatever the field's width, so a caller after a narrower field has to mask the
// rest away.
uint64_t rd(const std::vector<uint8_t>& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + static_cast<size_t>(i)];
  return v;
}
// The text's eight bytes reversed: the little-endian u64 whose big-endian
// bytes spell it.
void magic(std::vector<uint8_t>& b, size_t at, const char* text) {
  // Reads exactly eight characters of the text. "KORVELC2" is stored with '2' first and 'K' last,
  // so rd gives 0x4B4F5256454C4332, whose hex digits spell the text from the top byte down.
  for (int i = 0; i < 8; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(text[7 - i]);
}

// Truncates whatever was there, so a store's digest or leftover tail never survives into the next
// case. A fatal assertion in here returns from this helper only, and the calling test goes on.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}
// A file that cannot be opened reads as empty, which is why callers check the size before they
// index into the bytes.
std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  uint8_t buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
  ::close(fd);
  return out;
}

// A slot of the image: absent (all zero, or a stub of family 0), or a
// record whose u64 words are given by field offset.
struct Slot {
  bool present = false;
  // Keyed by byte offset in the 64-byte slot, so an offset may be at most 56. Fields of an absent
  // slot may be filled in, but neither the image writer nor the model looks at them.
  std::map<size_t, uint64_t> fields;
};

// "{}.arith" bytes: header, then the slots, padded to whole pages (or cut to
// `cut` bytes).
std::vector<uint8_t> image_bytes(const std::vector<Slot>& slots, uint64_t watermark, bool complete = true,
                                 std::optional<size_t> cut = std::nullopt) {
  std::vector<uint8_t> b(64 + 64 * slots.size(), 0);
  // Bit 0 of the first byte is the completeness mark; with 0x90 the build refuses the image.
  b[0] = complete ? 0x91 : 0x90;
  magic(b, 8, "KORVELA1");
  le(b, 16, slots.size(), 8);
  le(b, 24, watermark, 8);
  le(b, 32, 1, 8);
  le(b, 56, 64, 8);
  for (size_t i = 0; i < slots.size(); ++i) {
    const size_t at = 64 + 64 * i;
    if (!slots[i].present) {
      // The index picks the shape of absence. With every slot of i % 11 == 4 absent, slot 4
      // becomes a stub (4 % 3 is 1), while 15 and 26 stay all zero.
      if (i % 3 == 1) b[at] = 0x01;  // a presence stub: not a record
      continue;
    }
    b[at] = 0x10;
    le(b, at + 2, 1, 4);
    // The slot index goes in as the id before the listed fields are written, so a test that sets
    // field 8 replaces it. The other order would undo such a test's values.
    le(b, at + 8, i, 8);
    for (const auto& [off, v] : slots[i].fields) le(b, at + off, v, 8);
  }
  // Rounds up to whole pages: 200 slots take 64 + 12800 = 12864 bytes and become 16384. An image
  // without slots still fills one page with its header.
  b.resize((b.size() + 4095) / 4096 * 4096, 0);
  // The cut comes after the padding and leaves the header's slot count alone, so the image claims
  // more slots than it holds.
  if (cut) b.resize(*cut);
  return b;
}

// What a column region must hold, computed from the slots directly.
std::vector<std::array<uint64_t, 7>> model_lines(const std::vector<Slot>& slots, size_t key, bool bits) {
  std::vector<std::array<uint64_t, 7>> lines;
  // A line carries seven u64 words after its 8-byte head: seven values, or 7 * 64 = 448 bits.
  const size_t per = bits ? 448 : 7;
  for (size_t first = 0; first < slots.size(); first += per) {
    std::array<uint64_t, 7> w{};
    // What stays unfilled is a position without a record: a clear bit in a bit column, the
    // sentinel in a value column.
    w.fill(bits ? 0 : kMax);
    for (size_t k = 0; k < per && first + k < slots.size(); ++k) {
      const Slot& s = slots[first + k];
      if (!s.present) continue;
      const auto it = s.fields.find(key);
      // A field the slot does not list counts as zero, as the image's zeroed bytes do. Key 8 is
      // the exception, because the image writer puts the slot index there.
      const uint64_t v = it == s.fields.end() ? 0 : it->second;
      if (bits) {
        // Only the lowest bit of the field counts. Position 70 of a line lands in word 1 (70 / 64)
        // at bit 6 (70 % 64).
        if (v & 1) w[k / 64] |= uint64_t{1} << (k % 64);
      } else {
        w[k] = v;
      }
    }
    lines.push_back(w);
  }
  return lines;
}

// The process id in both paths keeps test processes running side by side apart. Teardown ignores
// the result of unlink, since some tests have removed the store already.
class Files : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unlink(image_.c_str());
    ::unlink(store_.c_str());
  }
  std::string image_ = "/tmp/column_test_" + std::to_string(::getpid()) + ".arith";
  std::string store_ = "/tmp/column_test_" + std::to_string(::getpid()) + ".col";
};

// ---- the build ---------------------------------------------------------------------

// Slots whose fields at 8 and 24 tell them apart; every third one absent.
std::vector<Slot> sample_slots(size_t n, uint64_t seed) {
  // A fixed seed gives the same slots in every run, so a failure can be repeated.
  std::mt19937_64 rng(seed);
  std::vector<Slot> slots(n);
  for (size_t i = 0; i < n; ++i) {
    // Slots 2, 5, 8 and so on are absent.
    slots[i].present = i % 3 != 2;
    // Values here stay below 1000 and so can never be the sentinel, while offset 56 gets whole
    // random words. Both have odd and even values for the bit columns.
    slots[i].fields[24] = rng() % 1000;
    slots[i].fields[56] = rng();
  }
  return slots;
}

TEST_F(Files, EveryRegionHoldsTheModelsLinesForValueAndBitColumns) {
  // Sizes around the line edges: none, a single slot, one past a value line (8), exactly nine
  // value lines (63), one past a bit line (449), and 3000 for a region of several pages.
  for (size_t n : {size_t{0}, size_t{1}, size_t{8}, size_t{63}, size_t{449}, size_t{3000}}) {
    const auto slots = sample_slots(n, n);
    write_file(image_, image_bytes(slots, 777));
    // Key 24 appears as a value column and as a bit column, so the two kinds are checked over the
    // same field.
    const std::vector<store::ColumnEntry> cols = {{24, 3}, {56, 7}, {24, 7}};
    auto built = column::build_column_store(image_, store_, cols);
    ASSERT_TRUE(built.ok()) << n << ": " << built.error().text();
    // Region size in 64-byte lines: one header line plus the value lines, rounded up to pages of
    // 64 lines. For n = 449 there are 65 value lines, 65 / 64 + 1 = 2 pages, so r = 128. Bit
    // columns get the same size though they need fewer lines, which keeps column j at 64 * r * j.
    const uint64_t r = 64 * ((n + 6) / 7 / 64 + 1);
    EXPECT_EQ(built.value().store_pages, 3 * 64 * r / 4096);
    EXPECT_EQ(built.value().watermark, 777u);
    const auto col = read_file(store_);
    ASSERT_EQ(col.size(), 3 * 64 * r) << n;
    for (size_t j = 0; j < cols.size(); ++j) {
      const size_t at = 64 * r * j;
      EXPECT_EQ(col[at], 0xC3) << n << " column " << j;
      EXPECT_EQ(rd(col, at + 8), 0x4B4F5256454C4332ull);  // "KORVELC2"
      // The key takes only four bytes and the kind sits right after it at 20, so the upper half of
      // the word is masked off.
      EXPECT_EQ(rd(col, at + 16) & 0xFFFFFFFF, cols[j].key);
      EXPECT_EQ(col[at + 20], cols[j].kind);
      EXPECT_EQ(rd(col, at + 32), n);
      EXPECT_EQ(rd(col, at + 40), 777u);
      EXPECT_EQ(rd(col, at + 56), 64u);
      const auto lines = model_lines(slots, cols[j].key, cols[j].kind == 7);
      for (size_t h = 0; h < lines.size(); ++h) {
        const size_t c = at + 64 * (1 + h);
        ASSERT_EQ(col[c], 0xD0) << n << " column " << j << " line " << h;
        // Checks the whole head word of the line: the 1 at byte 2 is bit 16, the 1 at byte 6 is
        // bit 48, and everything else must be zero.
        EXPECT_EQ(rd(col, c), 0xD0 | uint64_t{1} << 16 | uint64_t{1} << 48);
        for (size_t k = 0; k < 7; ++k) ASSERT_EQ(rd(col, c + 8 + 8 * k), lines[h][k]) << n << " " << j << " " << h;
      }
      // Nothing after the lines inside the region.
      for (size_t c = at + 64 * (1 + lines.size()); c < at + 64 * r; ++c) ASSERT_EQ(col[c], 0) << n;
    }
  }
}

TEST_F(Files, ARecordHoldingTheSentinelMarksTheValueColumnButNotTheBitColumn) {
  auto slots = sample_slots(20, 1);
  slots[4].present = true;
  // An all-ones value in a real record cannot be told from an empty position once it is in a value
  // column. A bit column keeps only its lowest bit, so nothing is confused there.
  slots[4].fields[24] = kMax;
  write_file(image_, image_bytes(slots, 1));
  const std::vector<store::ColumnEntry> cols = {{24, 0}, {24, 7}};
  ASSERT_TRUE(column::build_column_store(image_, store_, cols).ok());
  const auto col = read_file(store_);
  // 0xC7 is 0xC3 plus the 0x04 bit that reports the sentinel among the records.
  EXPECT_EQ(col[0], 0xC7);
  // Twenty slots need three value lines, so each region is one page and the second column starts
  // at byte 4096.
  EXPECT_EQ(col[64 * 64], 0xC3);
}

TEST_F(Files, RefusalsLeaveTheRightStore) {
  struct Case {
    const char* name;
    std::vector<uint8_t> image;
    std::vector<store::ColumnEntry> cols;
    std::string text;      // the refusal
    // True for refusals that come before the old store is overwritten. The later ones leave a new
    // store whose first header is still marked incomplete.
    bool store_untouched;  // the old store is still there
  };
  const auto slots = sample_slots(200, 2);
  std::vector<uint8_t> odd = image_bytes(slots, 1);
  odd.resize(odd.size() - 100);
  // The folded counts follow from the cut: 8192 bytes less the header hold 127 slots, which is 18
  // full lines of seven and one slot in an open line, while 200 slots need 29 lines. The case with
  // key 57 has to stay last, because the checks after the loop read the store it leaves.
  std::vector<Case> cases = {
      {"not page-padded", odd, {{24, 0}}, "is not page-padded (" + std::to_string(odd.size()) + " B)", true},
      {"incomplete header", image_bytes(slots, 1, false), {{24, 0}}, "arith image missing or incomplete", true},
      {"image shorter than its slots", image_bytes(slots, 1, true, 8192), {{24, 0}},
       "build_column_store: field 0 folded 18 of 29 lines (1 left open)", false},
      {"key past 56", image_bytes(slots, 1), {{57, 0}, {24, 0}},
       "build_column_store: column key 57 leaves no whole u64 in a 64-byte slot (0..56)", false},
  };
  for (const Case& c : cases) {
    // Three recognisable bytes stand for the old store, so an untouched file can be told from a
    // rewritten one.
    write_file(store_, {1, 2, 3});
    write_file(image_, c.image);
    auto built = column::build_column_store(image_, store_, c.cols);
    ASSERT_FALSE(built.ok()) << c.name;
    EXPECT_NE(built.error().text().find(c.text), std::string::npos) << c.name << ": " << built.error().text();
    const auto col = read_file(store_);
    if (c.store_untouched) {
      EXPECT_EQ(col, (std::vector<uint8_t>{1, 2, 3})) << c.name;
    } else {
      ASSERT_GE(col.size(), 64u) << c.name;
      // 0xC0 lacks the complete bit, so the gate passes over such a block instead of answering
      // from a half-built column.
      EXPECT_EQ(col[0], 0xC0) << c.name;
    }
  }
  // The column beside a refused key is built and found.
  auto block = column::column_gate_at(store_, 24);
  ASSERT_TRUE(block.ok());
  ASSERT_TRUE(block.value().has_value());
  // 200 slots make 29 lines and so one page per region. The refused key keeps its place in front,
  // and key 24 is found at the second page.
  EXPECT_EQ(block.value()->offset, 64u * 64);
  EXPECT_FALSE(column::column_gate_at(store_, 57).value().has_value());
}

// ---- the gate ----------------------------------------------------------------------

struct Block {
  // The defaults describe a complete value block with its census taken and no sentinel found, so
  // each case spells out only what it changes.
  uint8_t flags = 0xC3;
  uint32_t key = 24;
  uint8_t kind = 0;
  uint64_t watermark = 4096;
  const char* magic = "KORVELC2";
  uint64_t w56 = 64;
};
struct Census {
  uint8_t flags;
  uint32_t key;
  uint32_t gen;
  // The default equals the block's watermark. A record with a different one speaks of another
  // build and is not counted for the block.
  uint64_t watermark = 4096;
};

// A store of blocks over n slots (each of the region size for n), then
// census records, then `tail` extra bytes.
std::vector<uint8_t> store_bytes(uint64_t n, const std::vector<Block>& blocks, const std::vector<Census>& census = {},
                                 size_t cut = 0) {
  // The region formula of the build test, in bytes here: 100 slots give 15 lines and a region of
  // 4096.
  const size_t r = 64 * 64 * ((n + 6) / 7 / 64 + 1);
  std::vector<uint8_t> b(r * blocks.size(), 0);
  for (size_t j = 0; j < blocks.size(); ++j) {
    const size_t at = r * j;
    b[at] = blocks[j].flags;
    le(b, at + 2, 1, 4);
    le(b, at + 6, 1, 2);
    magic(b, at + 8, blocks[j].magic);
    le(b, at + 16, blocks[j].key, 4);
    b[at + 20] = blocks[j].kind;
    le(b, at + 32, n, 8);
    le(b, at + 40, blocks[j].watermark, 8);
    le(b, at + 56, blocks[j].w56, 8);
    for (size_t h = 0; h < (n + 6) / 7; ++h) {
      const size_t c = at + 64 * (1 + h);
      b[c] = 0xD0;
      // Values are 100 * j plus the slot index, so blocks differ in content. With n = 100 the last
      // line covers slots 98 to 104: two values, then five sentinels.
      for (size_t k = 0; k < 7; ++k) le(b, c + 8 + 8 * k, 7 * h + k < n ? 100 * j + 7 * h + k : kMax, 8);
    }
  }
  for (const Census& c : census) {
    const size_t at = b.size();
    b.resize(at + 64, 0);
    b[at] = c.flags;
    le(b, at + 2, c.gen, 4);
    le(b, at + 6, 1, 2);
    magic(b, at + 8, "KORVELCA");
    le(b, at + 16, c.key, 4);
    le(b, at + 40, c.watermark, 8);
    le(b, at + 56, 64, 8);
  }
  // `cut` is the final length of the whole file, applied last, so it can take census records and
  // block bytes alike. Zero means no cut.
  if (cut != 0) b.resize(cut);
  return b;
}

// A first block with a wrong nibble, magic or word at 56 rejects the whole store, even with a good
// block behind it. A block that is merely incomplete is passed over and the search goes on.
TEST_F(Files, TheGateOverHandWrittenStores) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint64_t key;
    bool found;
    uint64_t offset = 0;
    // 0 means a census found no sentinel, 1 that it found one, 2 that none was taken. A value
    // column is usable only at 0; a bit column is usable at 1 as well.
    uint8_t state = 0;
    bool usable = false;
    uint32_t generation = 0;
  };
  const uint64_t r = 4096;  // n = 100: one page per block
  // In the newest-generation case, generation 9 carries watermark 1 instead of 4096 and generation
  // 3 belongs to key 8. That leaves generations 1 and 2 for key 24, and the 0xC2 of generation 2
  // gives state 0.
  const std::vector<Case> cases = {
      {"a file under 64 bytes", store_bytes(100, {{}}, {}, 63), 24, false},
      {"bad first nibble", store_bytes(100, {{.flags = 0xB3}, {}}), 24, false},
      {"bad first magic", store_bytes(100, {{.magic = "KORVELC1"}, {}}), 24, false},
      {"bad u64 at 56", store_bytes(100, {{.w56 = 65}, {}}), 24, false},
      {"zero at 56 is fine", store_bytes(100, {{.w56 = 0}}), 24, true, 0, 0, true},
      {"incomplete block passed over", store_bytes(100, {{.flags = 0xC0}, {}}), 24, true, r, 0, true},
      {"first complete block wins", store_bytes(100, {{.key = 8}, {}, {.flags = 0xC7}}), 24, true, r, 0, true},
      {"0xC3 usable", store_bytes(100, {{}}), 24, true, 0, 0, true},
      {"0xC7 state 1", store_bytes(100, {{.flags = 0xC7}}), 24, true, 0, 1, false},
      {"0xC7 bit column usable", store_bytes(100, {{.flags = 0xC7, .kind = 7}}), 24, true, 0, 1, true},
      {"0xC1 without census state 2", store_bytes(100, {{.flags = 0xC1}}), 24, true, 0, 2, false},
      {"no block of the key", store_bytes(100, {{.key = 8}}), 24, false},
      {"a key of 2^32 matches none", store_bytes(100, {{.key = 0}}), uint64_t{1} << 32, false},
      {"census records: newest generation decides",
       store_bytes(100, {{.flags = 0xC1}}, {{0xC6, 24, 1}, {0xC2, 24, 2}, {0xC6, 8, 3}, {0xC6, 24, 9, 1}}), 24,
       true, 0, 0, true, 2},
      {"census records: of equal generations the later",
       store_bytes(100, {{.flags = 0xC1}}, {{0xC2, 24, 2}, {0xC6, 24, 2}}), 24, true, 0, 1, false, 2},
      {"census record without bit 1", store_bytes(100, {{.flags = 0xC1}}, {{0xC2, 24, 1}, {0xC0, 24, 1}}), 24,
       true, 0, 2, false, 1},
      // The second block, cut, carries no digest the gate could check: only
      // the first is read.
      {"block cut by the end of the file", store_bytes(100, {{}, {}}, {}, r + 100), 24, true, 0, 0, true},
      {"a cut block is not usable", store_bytes(100, {{.key = 8}, {}}, {}, r + 100), 24, true, r, 0, false},
  };
  // Every block whose region the file holds whole gets the digest its
  // builder would have written.
  auto stamp = [&](const std::vector<uint8_t>& bytes) {
    const int fd = ::open(store_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Stepping by r works because these stores all have 100 slots and so one page per block. A
    // region cut short by the end of the file fails the bound and stays without a digest.
    for (uint64_t at = 0; at + r <= bytes.size(); at += r) {
      if (column::column_header_valid(bytes.data() + at)) {
        EXPECT_TRUE(column::column_block_digest_stamp(fd, store_, at, r / 64).ok());
      }
    }
    ::close(fd);
  };
  for (const Case& c : cases) {
    write_file(store_, c.bytes);
    // Stamping comes after the write, since the digest is put into the file itself and the next
    // write_file wipes it.
    stamp(c.bytes);
    auto block = column::column_gate_at(store_, c.key);
    ASSERT_TRUE(block.ok()) << c.name;
    ASSERT_EQ(block.value().has_value(), c.found) << c.name;
    if (!c.found) continue;
    EXPECT_EQ(block.value()->offset, c.offset) << c.name;
    EXPECT_EQ(block.value()->census_state, c.state) << c.name;
    EXPECT_EQ(block.value()->usable, c.usable) << c.name;
    EXPECT_EQ(block.value()->census_generation, c.generation) << c.name;
  }
  // A block without a digest, or whose body is not the one its digest was
  // taken of, is found but never usable.
  const std::vector<uint8_t> plain = store_bytes(100, {{}});
  write_file(store_, plain);
  EXPECT_FALSE(column::column_gate_at(store_, 24).value()->usable) << "no digest";
  stamp(plain);
  EXPECT_TRUE(column::column_gate_at(store_, 24).value()->usable) << "stamped";
  // Byte 81 is in the second value of the first line, byte 1920 in the zero fill behind the 15
  // lines, and the last is the region's final byte. The digest therefore has to cover the padding
  // as well as the values.
  for (const uint64_t at : {uint64_t{64 + 17}, uint64_t{64 * 30}, r - 1}) {
    // Each round starts from a freshly stamped store, so the one flipped bit is the only
    // difference from a usable block.
    write_file(store_, plain);
    stamp(plain);
    const int fd = ::open(store_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const uint8_t flipped = static_cast<uint8_t>(plain[at] ^ 0x10);
    ASSERT_EQ(::pwrite(fd, &flipped, 1, static_cast<off_t>(at)), 1);
    ::close(fd);
    EXPECT_FALSE(column::column_gate_at(store_, 24).value()->usable) << "a bit flipped at " << at;
  }
  ::unlink(store_.c_str());
  // A missing store is an empty result and not an error.
  EXPECT_FALSE(column::column_gate_at(store_, 24).value().has_value());
}

TEST(ColumnRangeSplit, RangesAreWholePagesAndNeverMoreThanTheWidth) {
  using R = std::vector<std::pair<uint64_t, uint64_t>>;
  const uint64_t p = 4096;
  // Ten pages over four ranges round up to three pages each, which leaves one page for the last.
  EXPECT_EQ(column::column_range_split(10 * p, 4), (R{{0, 3 * p}, {3 * p, 6 * p}, {6 * p, 9 * p}, {9 * p, 10 * p}}));
  EXPECT_EQ(column::column_range_split(10 * p, 1), (R{{0, 10 * p}}));
  // A width of 0 is treated as 1.
  EXPECT_EQ(column::column_range_split(10 * p, 0), (R{{0, 10 * p}}));
  // With fewer pages than the width there are fewer ranges, never empty ones.
  EXPECT_EQ(column::column_range_split(2 * p, 8), (R{{0, p}, {p, 2 * p}}));
  EXPECT_EQ(column::column_range_split(0, 8), R{});
}

// ---- the bucket methods and the visitors ---------------------------------------

TEST(ColumnBuckets, EveryMethodGivesTheRemainder) {
  const std::vector<uint64_t> counts = {1, 2, 3, 7, 10, 64, 1000, 1ull << 32, (1ull << 63) + 1, kMax, kMax - 1};
  std::mt19937_64 rng(5);
  for (uint64_t n : counts) {
    // Values next to a multiple of n are where a wrong reciprocal would show. For the largest
    // counts n + 1 and 2 * n - 1 wrap around, which unsigned arithmetic allows, and they are still
    // valid inputs.
    std::vector<uint64_t> values = {0, n - 1, n, kMax - 1, kMax, n + 1, 2 * n - 1};
    // The random shift spreads the values over all magnitudes; plain random words would nearly all
    // be huge.
    for (int i = 0; i < 2000; ++i) values.push_back(rng() >> (rng() % 64));
    for (bool magic : {false, true}) {
      const column::BucketMethod m = column::bucket_method(n, magic);
      for (uint64_t v : values) ASSERT_EQ(column::bucket_of(m, v), v % n) << "n " << n << " v " << v << " " << magic;
    }
  }
}

TEST(ColumnBuckets, ZeroAndHugeBucketCountsAreRefused) {
  EXPECT_EQ(column::column_hist_buckets_refusal(0), std::optional<std::string>("n_buckets must be > 0"));
  EXPECT_FALSE(column::column_hist_buckets_refusal(1).has_value());
  // The limit itself is still allowed; refusal starts one above it.
  EXPECT_FALSE(column::column_hist_buckets_refusal(column::kColumnHistMaxBuckets).has_value());
  EXPECT_TRUE(column::column_hist_buckets_refusal(column::kColumnHistMaxBuckets + 1).has_value());
  EXPECT_TRUE(column::column_hist_buckets_refusal(kMax).has_value());
}

using cmp_model::passes;

TEST_F(Files, BlockAnswersMatchAModelAtEveryWidth) {
  // Values around the edges the thresholds test, the sentinel never among
  // the records.
  std::mt19937_64 rng(11);
  // 2^63 - 1 and 2^63 are the largest and smallest values when read as signed, so signed and
  // unsigned comparisons disagree about them.
  const std::vector<uint64_t> edges = {0, 1, 2, (1ull << 63) - 1, 1ull << 63, kMax - 1, 5};
  const uint64_t n = 20000;
  std::vector<uint64_t> values(n);
  std::vector<Slot> slots(n);
  for (uint64_t i = 0; i < n; ++i) {
    values[i] = i % 5 == 0 ? edges[rng() % edges.size()] : rng();
    // A record with the sentinel would leave the column unusable, and the assertion on the gate
    // below would fail.
    if (values[i] == kMax) values[i] = 3;
    slots[i].present = i % 11 != 4;
    // Field 8 replaces the slot index that the image writer puts there.
    slots[i].fields[8] = values[i];
  }
  write_file(image_, image_bytes(slots, 4096));
  const std::vector<store::ColumnEntry> cols = {{8, 0}};
  ASSERT_TRUE(column::build_column_store(image_, store_, cols).ok());
  auto block = column::column_gate_at(store_, 8);
  ASSERT_TRUE(block.ok() && block.value().has_value() && block.value()->usable);
  // No record holds kMax, but the absent positions do, so this threshold shows whether the
  // sentinel leaks into a count.
  const std::vector<uint64_t> thresholds = {0, 1, 2, (1ull << 63) - 1, 1ull << 63, kMax};
  for (uint8_t op = 0; op <= 11; ++op) {
    for (uint64_t t : thresholds) {
      uint64_t count = 0;
      unsigned __int128 sum = 0;
      for (uint64_t i = 0; i < n; ++i) {
        if (!slots[i].present || !passes(op, values[i], t)) continue;
        ++count;
        // Operators 6 to 11 compare as signed, so their sums must add sign-extended values: 2^64 -
        // 2 counts as -2.
        const bool sgn = op >= 6;
        sum += sgn ? static_cast<unsigned __int128>(static_cast<__int128>(static_cast<int64_t>(values[i])))
                   : values[i];
      }
      // The width splits the scan into ranges, and the answer must not depend on how many there
      // are.
      for (uint64_t width : std::vector<uint64_t>{1, 4, 15}) {
        auto c = column::column_block_count(*block.value(), op, t, width);
        ASSERT_TRUE(c.ok() && c.value().has_value());
        ASSERT_EQ(*c.value(), count) << int(op) << " " << t << " width " << width;
        auto s = column::column_block_sum(*block.value(), op, t, width);
        ASSERT_TRUE(s.ok() && s.value().has_value());
        EXPECT_EQ(s.value()->count, count);
        EXPECT_EQ(s.value()->high, static_cast<uint64_t>(sum >> 64)) << int(op) << " " << t;
        EXPECT_EQ(s.value()->low, static_cast<uint64_t>(sum)) << int(op) << " " << t;
      }
    }
  }
  for (uint64_t nb : std::vector<uint64_t>{1, 3, 7, 10, 64}) {
    std::vector<uint64_t> model(nb, 0);
    for (uint64_t i = 0; i < n; ++i) {
      if (slots[i].present) ++model[values[i] % nb];
    }
    for (bool magic : {false, true}) {
      auto h = column::column_block_hist(*block.value(), nb, magic, 4);
      ASSERT_TRUE(h.ok() && h.value().has_value());
      EXPECT_EQ(*h.value(), model) << nb << " " << magic;
    }
  }
  // A block cut to less than one page answers zeros without reading.
  column::ColumnBlock cut = *block.value();
  cut.file_size = cut.offset + 4000;
  EXPECT_EQ(*column::column_block_count(cut, 1, 0, 4).value(), 0u);
  EXPECT_EQ(*column::column_block_hist(cut, 3, true, 4).value(), (std::vector<uint64_t>{0, 0, 0}));
  // The store gone at open: nothing.
  ::unlink(store_.c_str());
  auto gone = column::column_block_count(*block.value(), 1, 0, 4);
  ASSERT_TRUE(gone.ok());
  // Nothing at all, as opposed to a count of zero: the caller must not take a vanished store for
  // an empty column.
  EXPECT_FALSE(gone.value().has_value());
}

TEST_F(Files, AKeptMappingNeverOutlivesTheFileItMaps) {
  store::ColumnMapCache maps;
  // Rebuilds the store at the same path and counts through the shared cache. The checks are EXPECT
  // because gtest's fatal assertions cannot be used in a function that returns a value.
  const auto count_with = [&](uint64_t first_value) {
    const uint64_t n = 700;
    std::vector<Slot> slots(n);
    for (uint64_t i = 0; i < n; ++i) {
      slots[i].present = true;
      slots[i].fields[8] = first_value + i;
    }
    write_file(image_, image_bytes(slots, 4096));
    const std::vector<store::ColumnEntry> cols = {{8, 0}};
    EXPECT_TRUE(column::build_column_store(image_, store_, cols).ok());
    auto block = column::column_gate_at(store_, 8);
    EXPECT_TRUE(block.ok() && block.value().has_value());
    // Operator 1 counts values of at least the threshold, so the answer tells which build was
    // read.
    return *column::column_block_count(*block.value(), 1, 1000, 4, &maps).value();
  };
  // The same size each time: only the file tells the stores apart.
  EXPECT_EQ(count_with(0), 0u);
  EXPECT_EQ(count_with(1000), 700u);
  // Values 600 to 1299 have 300 at or above 1000. A mapping kept from the build before would
  // answer 700 again.
  EXPECT_EQ(count_with(600), 300u);
}

TEST(ColumnVisitors, SignedTotalsCarryTheirSign) {
  std::vector<uint8_t> line(64, 0);
  line[0] = 0xD0;
  // Three records of 2^64 - 2 followed by four empty positions, which must add nothing to the
  // count or the sum.
  for (size_t k = 0; k < 7; ++k) le(line, 8 + 8 * k, k < 3 ? kMax - 1 : kMax, 8);
  column::ColumnSum u;
  column::column_sum_visit(4, kMax - 1, line.data(), 64, u);
  // Three of 2^64 - 2, unsigned: 3 * 2^64 - 6.
  EXPECT_EQ(u, (column::ColumnSum{3, 2, kMax - 5}));
  column::ColumnSum s;
  column::column_sum_visit(10, kMax - 1, line.data(), 64, s);
  // Read as signed, each value is -2. The sum -6 in 128 bits has a high word of all ones and a low
  // word of 2^64 - 6, the same low word as the unsigned sum.
  EXPECT_EQ(s, (column::ColumnSum{3, kMax, kMax - 5}));  // -6
  // A trailing fragment and a line of another family count nothing.
  line[0] = 0xC3;
  EXPECT_EQ(column::column_count_visit(1, 0, line.data(), 64), 0u);
  line[0] = 0xD0;
  EXPECT_EQ(column::column_count_visit(1, 0, line.data(), 63), 0u);
  // Every value is at least 0, yet only three count: the sentinel is skipped even where it would
  // pass the comparison.
  EXPECT_EQ(column::column_count_visit(1, 0, line.data(), 64), 3u);
}

// ---- on a real engine ----------------------------------------------------------------

std::vector<uint8_t> record(uint64_t id, uint32_t gen, uint64_t at8, uint64_t at24) {
  std::vector<uint8_t> c(64, 0);
  c[0] = 0x10;
  le(c, 2, gen, 4);
  le(c, 8, id, 8);
  // Offset 16 gets a value derived from the one at 40, so reading the wrong column gives a visibly
  // different answer.
  le(c, 16, at8 ^ 0x5555, 8);
  le(c, 24, at24, 8);
  // The parameter at8 is stored at offset 40; offset 8 holds the id.
  le(c, 40, at8, 8);
  return c;
}

class EngineColumns : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = opening::shard_open_body(log_.path(), true, std::nullopt, false, lifecycle::LockWait{});
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    e_ = std::move(opened.value());
  }
  void TearDown() override {
    // The open hook is shared by the whole process, so it is put back before anything else is torn
    // down.
    column::set_column_store_open(nullptr);
    if (e_) lifecycle::shard_engine_drop(std::move(e_));
  }
  void append(const std::vector<uint8_t>& batch) {
    auto a = orvane_engine::write::shard_append_body(*e_, batch.data(), batch.size());
    ASSERT_TRUE(a.ok()) << a.error();
  }
  // Ids 1..n with values; the model keeps the newest per id.
  void append_ids(uint64_t first, uint64_t last, uint32_t gen, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> batch;
    for (uint64_t id = first; id <= last; ++id) {
      // About a third of the values are whole random words and the rest lie below 100, so small
      // thresholds such as 50 split the records as well as the huge ones.
      const uint64_t v = rng() % 3 == 0 ? rng() : rng() % 100;
      // Keeps the sentinel out of column 40, which would otherwise not be usable for values.
      const uint64_t w = v == kMax ? 1 : v;
      const auto c = record(id, gen, w, w % 1000);
      batch.insert(batch.end(), c.begin(), c.end());
      // The last call wins in the model, so a rewrite has to be appended after the records it
      // replaces and with a higher generation.
      model_[id] = w;
    }
    append(batch);
  }
  uint64_t model_count(size_t offset, uint8_t op, uint64_t t) const {
    uint64_t n = 0;
    // Derives the expected value the way `record` stores it; any offset other than 24 and 16 is
    // taken as 40.
    for (const auto& [id, w] : model_) n += passes(op, offset == 24 ? w % 1000 : (offset == 16 ? w ^ 0x5555 : w), t);
    return n;
  }
  TempLog log_{"column_engine"};
  std::unique_ptr<store::ShardEngine> e_;
  std::map<uint64_t, uint64_t> model_;
};

TEST_F(EngineColumns, ACheckpointBuildsTheStoreAndTheColumnAnswersExactly) {
  append_ids(1, 3000, 1, 1);
  append_ids(100, 400, 2, 2);  // rewrites of ids the image will hold
  store::register_column(*e_, 40, 0);
  store::register_column(*e_, 24, 0);
  store::register_column(*e_, 40, 7);  // the first kind stays
  // Registering alone does not make a column ready; the store is built by the checkpoint.
  EXPECT_FALSE(column::column_ready(*e_, 40));
  ASSERT_TRUE(opening::shard_checkpoint_body(*e_).ok());
  // One build serves both registered keys.
  EXPECT_EQ(e_->store->columns.builds.load(), 1u);
  ASSERT_TRUE(column::column_ready(*e_, 40));
  ASSERT_TRUE(column::column_ready(*e_, 24));
  EXPECT_FALSE(column::column_ready(*e_, 16));  // not registered
  EXPECT_TRUE(column::column_precheck(*e_));
  for (size_t off : {size_t{40}, size_t{24}}) {
    for (uint8_t op = 0; op <= 11; ++op) {
      for (uint64_t t : std::vector<uint64_t>{0, 1, 50, (1ull << 63) - 1, 1ull << 63, kMax}) {
        auto c = column::column_count_route(*e_, off, op, t);
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.value().has_value());
        EXPECT_EQ(*c.value(), model_count(off, op, t)) << off << " op " << int(op) << " t " << t;
      }
    }
  }
  std::vector<uint64_t> model(7, 0);
  for (const auto& [id, w] : model_) ++model[(w % 1000) % 7];
  auto h = column::column_hist_route(*e_, 24, 7);
  ASSERT_TRUE(h.ok() && h.value().has_value());
  EXPECT_EQ(*h.value(), model);
  EXPECT_EQ(column::column_miss_count(*e_), 0u);
  // More buckets than the column path allocates for: passed over.
  EXPECT_FALSE(column::column_hist_route(*e_, 24, column::kColumnHistMaxBuckets + 1).value().has_value());
  // The column was ready and still gave no answer, which is what a miss counts.
  EXPECT_EQ(column::column_miss_count(*e_), 1u);
  // A second checkpoint with nothing new builds nothing.
  ASSERT_TRUE(opening::shard_checkpoint_body(*e_).ok());
  EXPECT_EQ(e_->store->columns.builds.load(), 1u);
  // A new key makes the next one build.
  store::register_column(*e_, 16, 0);
  ASSERT_TRUE(opening::shard_checkpoint_body(*e_).ok());
  EXPECT_EQ(e_->store->columns.builds.load(), 2u);
  EXPECT_TRUE(column::column_ready(*e_, 16));
}

TEST_F(EngineColumns, AReadyColumnPassedOverCountsOneMissAndAnswersNothing) {
  append_ids(1, 500, 1, 3);
  store::register_column(*e_, 40, 0);
  ASSERT_TRUE(opening::shard_checkpoint_body(*e_).ok());
  ASSERT_TRUE(column::column_ready(*e_, 40));

  // Not ready (never registered): no miss.
  ASSERT_FALSE(column::column_count_route(*e_, 24, 0, 0).value().has_value());
  EXPECT_EQ(column::column_miss_count(*e_), 0u);

  // The store removed between the gate and the open: one miss per scan.
  column::set_column_store_open([](const char* path, int flags, mode_t mode) {
    ::unlink(path);
    // The file is already gone when the real open runs, as if it had been removed after the gate
    // approved it.
    return ::open(path, flags, mode);
  });
  ASSERT_FALSE(column::column_count_route(*e_, 40, 0, 0).value().has_value());
  EXPECT_EQ(column::column_miss_count(*e_), 1u);
  column::set_column_store_open(nullptr);
  // Gone now: not ready, no more misses.
  ASSERT_FALSE(column::column_sum_route(*e_, 40, 0, 0).value().has_value());
  EXPECT_EQ(column::column_miss_count(*e_), 1u);

  // Built again, then an append after the checkpoint: the column misses it.
  store::register_column(*e_, 24, 0);
  // The newly registered key is enough to make this checkpoint build, although no record has been
  // added.
  ASSERT_TRUE(opening::shard_checkpoint_body(*e_).ok());
  ASSERT_TRUE(column::column_count_route(*e_, 40, 0, 0).value().has_value());
  append_ids(501, 501, 1, 4);
  EXPECT_FALSE(column::column_precheck(*e_));
  const uint64_t before = column::column_miss_count(*e_);
  const bool ready = column::column_ready(*e_, 40);
  ASSERT_FALSE(column::column_count_route(*e_, 40, 0, 0).value().has_value());
  ASSERT_FALSE(column::column_sum_route(*e_, 40, 0, 0).value().has_value());
  ASSERT_FALSE(column::column_hist_route(*e_, 40, 5).value().has_value());
  // Readiness describes the store and stays true after the append. Each of the three routes then
  // declines on its own and counts one miss.
  EXPECT_EQ(column::column_miss_count(*e_), before + (ready ? 3 : 0));
  EXPECT_TRUE(ready) << "the image moved on by itself";
  // The NIF body answers nothing too, and counts no miss.
  ASSERT_FALSE(column::column_backed_hist(*e_, 40, 5).value().has_value());
  EXPECT_EQ(column::column_miss_count(*e_), before + 3);

  // The next checkpoint takes the append in.
  ASSERT_TRUE(opening::shard_checkpoint_body(*e_).ok());
  auto c = column::column_count_route(*e_, 40, 1, 0);
  ASSERT_TRUE(c.ok() && c.value().has_value());
  EXPECT_EQ(*c.value(), 501u);
}

TEST_F(EngineColumns, AfterAReopenARegisteredColumnIsReadyFromTheStoreBuiltBefore) {
  append_ids(1, 800, 1, 6);
  store::register_column(*e_, 40, 0);
  ASSERT_TRUE(opening::shard_checkpoint_body(*e_).ok());
  // The move leaves e_ null, so if the reopen fails, TearDown has no engine to drop twice.
  lifecycle::shard_engine_drop(std::move(e_));
  auto opened = opening::shard_open_body(log_.path(), true, std::nullopt, false, lifecycle::LockWait{});
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  e_ = std::move(opened.value());
  // The table starts empty with the engine.
  EXPECT_FALSE(column::column_ready(*e_, 40));
  EXPECT_FALSE(column::column_count_route(*e_, 40, 1, 0).value().has_value());
  store::register_column(*e_, 40, 0);
  // No checkpoint has run since the reopen, so the column comes from the store already on disk.
  ASSERT_TRUE(column::column_ready(*e_, 40));
  auto c = column::column_count_route(*e_, 40, 2, 50);
  ASSERT_TRUE(c.ok() && c.value().has_value());
  EXPECT_EQ(*c.value(), model_count(40, 2, 50));
  EXPECT_EQ(column::column_miss_count(*e_), 0u);
}

TEST_F(EngineColumns, DeletedIdsLeaveTheColumnAtTheNextCheckpoint) {
  append_ids(1, 500, 1, 9);
  store::register_column(*e_, 40, 0);
  ASSERT_TRUE(opening::shard_checkpoint_body(*e_).ok());
  std::vector<uint8_t> tombs;
  for (uint64_t id = 10; id <= 20; ++id) {
    std::vector<uint8_t> c(64, 0);
    // A first byte of 0x01 marks a deletion. Its generation 2 is above the records' 1, so it
    // replaces them.
    c[0] = 0x01;
    le(c, 2, 2, 4);
    le(c, 6, 1, 2);
    le(c, 8, id, 8);
    tombs.insert(tombs.end(), c.begin(), c.end());
    model_.erase(id);
  }
  append(tombs);
  // Until a checkpoint takes the deletions in, the column declines instead of still counting the
  // deleted ids.
  EXPECT_FALSE(column::column_count_route(*e_, 40, 1, 0).value().has_value());
  ASSERT_TRUE(opening::shard_checkpoint_body(*e_).ok());
  auto c = column::column_count_route(*e_, 40, 1, 0);
  ASSERT_TRUE(c.ok() && c.value().has_value());
  // Ids 10 to 20 are eleven, and 500 - 11 = 489.
  EXPECT_EQ(*c.value(), 489u);
  EXPECT_EQ(*column::column_count_route(*e_, 40, 3, 40).value(), model_count(40, 3, 40));
}

TEST_F(EngineColumns, ABitColumnNeverAnswersForValues) {
  append_ids(1, 300, 1, 7);
  store::register_column(*e_, 40, 7);
  ASSERT_TRUE(opening::shard_checkpoint_body(*e_).ok());
  ASSERT_TRUE(column::column_ready(*e_, 40));
  EXPECT_FALSE(column::column_count_route(*e_, 40, 1, 0).value().has_value());
  EXPECT_FALSE(column::column_sum_route(*e_, 40, 1, 0).value().has_value());
  EXPECT_FALSE(column::column_hist_route(*e_, 40, 4).value().has_value());
  EXPECT_FALSE(column::column_backed_hist(*e_, 40, 4).value().has_value());
  // The three routes count one miss each, while column_backed_hist declines without counting.
  EXPECT_EQ(column::column_miss_count(*e_), 3u);
}

TEST_F(EngineColumns, AnAnswerNeverMissesAnAppendAcknowledgedBeforeItStarted) {
  append_ids(1, 2000, 1, 8);
  store::register_column(*e_, 40, 0);
  ASSERT_TRUE(opening::shard_checkpoint_body(*e_).ok());
  const uint64_t at_checkpoint = model_count(40, 1, 0);
  std::atomic<bool> acked{false};
  std::thread writer([&] {
    for (uint64_t id = 3000; id < 3050; ++id) {
      const auto c = record(id, 1, 7, 7);
      ASSERT_TRUE(orvane_engine::write::shard_append_body(*e_, c.data(), c.size()).ok());
      // Set only once the append has returned, so a reader that sees it knows at least one write
      // was acknowledged.
      acked.store(true);
    }
  });
  uint64_t answered = 0, after_ack = 0;
  // Goes on for 200 more queries after the first acknowledgement, so the rule is tested against a
  // writer that may still be running.
  while (!acked.load() || after_ack < 200) {
    // Read before the query starts. Read afterwards, it could blame an answer for an append
    // acknowledged while the query was running.
    const bool seen = acked.load();
    auto c = column::column_count_route(*e_, 40, 1, 0);
    ASSERT_TRUE(c.ok());
    if (c.value()) {
      ++answered;
      // An answer given while a write is under way must still be the checkpoint's count, never one
      // that includes part of the new records.
      EXPECT_EQ(*c.value(), at_checkpoint);
      EXPECT_FALSE(seen) << "the column answered after an acknowledged append";
    }
    after_ack += seen;
  }
  writer.join();
  (void)answered;
}

TEST_F(EngineColumns, AnAppendPublishedButNotAppliedKeepsTheColumnOut) {
  append_ids(1, 100, 1, 5);
  store::register_column(*e_, 40, 0);
  ASSERT_TRUE(opening::shard_checkpoint_body(*e_).ok());
  // True beforehand, so the change below can only come from the published entry.
  ASSERT_TRUE(column::column_precheck(*e_));
  store::RecentWriteRing* ring = e_->store->live.ring();
  ASSERT_NE(ring, nullptr);
  // An entry published by a writer that the index has not applied yet.
  ring->publish(std::vector<store::LiveEntry>{{7, 1ull << 40, 9, 0}}, [] {});
  EXPECT_FALSE(column::column_precheck(*e_));
}

}  // namespace
