/*
 * Pins the superblock's on-disk bytes, its dirty mark and the replay cap computed from it. The
 * helpers build superblocks and log pages byte by byte, without the store's own encoder, so an
 * error made alike in its reader and writer still shows up here. Each test works in its own
 * temporary tree, with the superblock beside the log as `shard.log.sb`. The mark tests follow one
 * cycle: mark before writing, checkpoint clean, clear the mark, mark again. The CleanTail cases
 * then show how a clean or dirty superblock changes where replay of the log may end.
 */
#include "orvane_engine/src/store/superblock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "orvane_engine/src/opening/clean_tail.hpp"
#include "orvane_engine/tests/fake_tree.hpp"

namespace opening = orvane_engine::opening;
namespace store = orvane_engine::store;
using orvane_engine::testing::FakeTree;

namespace {

// A file that cannot be opened reads as an empty string, so a missing superblock fails the byte
// comparisons instead of stopping the test.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The 64 bytes of a superblock, written here field by field.
std::string sb_bytes(uint32_t version, uint32_t dirty, uint64_t durable, uint64_t records, uint64_t highest,
                     uint64_t respill, uint64_t fat_len, uint64_t coloc) {
  std::string b = "BSLEVROK";  // KORVELSB, reversed on disk
  // Low byte first whatever the host's byte order: 4096 (0x1000) becomes 00 10 00 00.
  auto u32 = [&b](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
  };
  auto u64 = [&b](uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
  };
  // The order here is the format: 8 bytes of magic, two 4-byte fields and six 8-byte fields make
  // 64.
  u32(version);
  u32(dirty);
  u64(durable);
  u64(records);
  u64(highest);
  u64(respill);
  u64(fat_len);
  u64(coloc);
  return b;
}

// `sb()` and `put_sb()` must name the same file, since the store is handed only the log path and
// derives the superblock's path itself.
struct Dir {
  FakeTree tree;
  std::string log() const { return tree.root() + "/shard.log"; }
  std::string sb() const { return log() + ".sb"; }
  void put_sb(const std::string& bytes) const { tree.put("/shard.log.sb", bytes); }
};

}  // namespace

TEST(Superblock, WritesTheByteLayout) {
  Dir d;
  const store::Superblock sb{4096, 12, 99, 2048, 640, 1024, 1};
  ASSERT_TRUE(store::superblock_write(d.log(), sb).ok());
  // `dirty` comes last in the struct but right after the version on disk, so the trailing 1 of
  // `sb` is the second argument here.
  EXPECT_EQ(slurp(d.sb()), sb_bytes(5, 1, 4096, 12, 99, 2048, 640, 1024));
  EXPECT_EQ(store::superblock_read(d.log()), sb);
  // Rewriting in place keeps the file at 64 bytes.
  ASSERT_TRUE(store::superblock_write(d.log(), store::Superblock{}).ok());
  EXPECT_EQ(slurp(d.sb()).size(), 64u);
}

TEST(Superblock, ReadsWhatAnIndependentWriterWrote) {
  Dir d;
  d.put_sb(sb_bytes(5, 0, 8192, 3, 7, 4096, 64, 8192));
  const auto sb = store::superblock_read(d.log());
  ASSERT_TRUE(sb.has_value());
  EXPECT_EQ(*sb, (store::Superblock{8192, 3, 7, 4096, 64, 8192, 0}));
}

TEST(Superblock, ForeignOrShortFilesReadAsNone) {
  Dir d;
  EXPECT_EQ(store::superblock_read(d.log()), std::nullopt);
  d.put_sb(sb_bytes(5, 0, 1, 2, 3, 0, 0, 0).substr(0, 63));
  EXPECT_EQ(store::superblock_read(d.log()), std::nullopt);
  // Whole and well formed except for version 4: another version is refused, not converted.
  d.put_sb(sb_bytes(4, 0, 1, 2, 3, 0, 0, 0));
  EXPECT_EQ(store::superblock_read(d.log()), std::nullopt);
  std::string bad = sb_bytes(5, 0, 1, 2, 3, 0, 0, 0);
  bad[0] = 'X';
  d.put_sb(bad);
  EXPECT_EQ(store::superblock_read(d.log()), std::nullopt);
}

TEST(Superblock, AColocWatermarkPastTheDurableOneZeroesTheFatFields) {
  Dir d;
  d.put_sb(sb_bytes(5, 1, 100, 2, 3, 50, 64, 101));
  // 101 is one past the durable 100, so all three fat fields read as 0, while the counters and the
  // dirty flag survive.
  EXPECT_EQ(store::superblock_read(d.log()), (store::Superblock{100, 2, 3, 0, 0, 0, 1}));
  // Such a record is never written; the file stays as it was.
  const std::string before = slurp(d.sb());
  const auto st = store::superblock_write(d.log(), store::Superblock{100, 2, 3, 0, 0, 101, 0});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "superblock invariant violated: coloc_watermark_n 101 > durable_watermark 100");
  EXPECT_EQ(st.error().kind, io_conveyor::IoError::Kind::kInvalidInput);
  EXPECT_EQ(slurp(d.sb()), before);
}

TEST(Superblock, MarkWrittenSetsDirtyOnceUntilCleared) {
  Dir d;
  // A short file: the first mark rewrites it whole with dirty 1 and zeros.
  d.put_sb(std::string(63, 'z'));
  store::SuperblockMark mark;
  ASSERT_TRUE(mark.mark_written(d.log()).ok());
  EXPECT_TRUE(mark.marked());
  EXPECT_EQ(slurp(d.sb()), sb_bytes(5, 1, 0, 0, 0, 0, 0, 0));
  // A checkpoint writes it clean; marks after it leave the file alone until
  // the mark is cleared.
  ASSERT_TRUE(store::superblock_write(d.log(), store::Superblock{4096, 5, 9, 0, 0, 0, 0}).ok());
  // The mark is still set from the first call, so this call succeeds without touching the file and
  // dirty stays 0.
  ASSERT_TRUE(mark.mark_written(d.log()).ok());
  EXPECT_EQ(slurp(d.sb()), sb_bytes(5, 0, 4096, 5, 9, 0, 0, 0));
  mark.clear();
  ASSERT_TRUE(mark.mark_written(d.log()).ok());
  // Only the dirty field changes; the checkpoint's watermark and counters are carried over.
  EXPECT_EQ(slurp(d.sb()), sb_bytes(5, 1, 4096, 5, 9, 0, 0, 0));
}

TEST(Superblock, AFailedMarkLeavesTheMarkClear) {
  store::SuperblockMark mark;
  const auto st = mark.mark_written("/nonexistent-dir-for-sb-test/shard.log");
  EXPECT_FALSE(st.ok());
  // Staying clear matters: a mark that counted as set would make later calls skip the write, and
  // the file would never turn dirty.
  EXPECT_FALSE(mark.marked());
}

TEST(Superblock, ConcurrentFirstMarksLeaveOneDirtyRecord) {
  Dir d;
  ASSERT_TRUE(store::superblock_write(d.log(), store::Superblock{4096, 5, 9, 0, 0, 0, 0}).ok());
  store::SuperblockMark mark;
  std::vector<std::thread> ts;
  // Every caller must get success, including those that lose the race to be first.
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { EXPECT_TRUE(mark.mark_written(d.log()).ok()); });
  for (auto& t : ts) t.join();
  EXPECT_TRUE(mark.marked());
  EXPECT_EQ(slurp(d.sb()), sb_bytes(5, 1, 4096, 5, 9, 0, 0, 0));
}

namespace {

// A log page of `n` records (family 1) of ids from `first`, zero-padded.
std::string record_page(uint64_t first, int n) {
  // Holds 64 containers of 64 bytes, so `n` must not exceed 64. Slots left over stay zero, which
  // ends the written data.
  std::string page(4096, '\0');
  for (int k = 0; k < n; ++k) {
    // The high nibble of byte 0 is the family; the id sits in bytes 8 to 15, low byte first.
    page[64 * k] = 0x10;
    page[64 * k + 2] = 1;  // generation 1
    for (int i = 0; i < 8; ++i) page[64 * k + 8 + i] = static_cast<char>((first + k) >> (8 * i));
  }
  return page;
}

// A page of containers whose family nibble no append writes (0xA).
std::string foreign_page() { return std::string(4096, '\xA7'); }

uint64_t cap_of(const Dir& d) {
  const int fd = ::open(d.log().c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  auto cap = opening::clean_tail_cap(fd, d.log());
  ::close(fd);
  EXPECT_TRUE(cap.ok());
  // No case expects 0, so a failed call cannot pass for a right answer.
  return cap.ok() ? cap.value() : 0;
}

}  // namespace

TEST(CleanTail, OnlyPagesPastACleanWatermarkThatNoAppendWroteEndTheReplay) {
  const std::string log2 = record_page(1, 64) + record_page(65, 10);  // 8192 bytes, written data ends at 4096 + 640
  // `cap` is the offset where replay must stop, UINT64_MAX meaning no limit. The watermark 4736
  // lies in the page ending at 8192, so a foreign page there gives 8192, and one page of records
  // before it moves the cap to 12288. With only 3 records, the zero slot at 8192 + 192 ends the
  // data first and no cap is needed.
  struct Case {
    const char* what;
    std::string log;
    std::optional<std::string> sb;
    uint64_t cap;
  } cases[] = {
      {"no superblock", log2 + foreign_page(), std::nullopt, UINT64_MAX},
      {"dirty superblock", log2 + foreign_page(), sb_bytes(5, 1, 4096 + 640, 74, 74, 0, 0, 0), UINT64_MAX},
      {"clean, nothing past the end", log2, sb_bytes(5, 0, 4096 + 640, 74, 74, 0, 0, 0), UINT64_MAX},
      {"clean, a foreign page past the end", log2 + foreign_page(), sb_bytes(5, 0, 4096 + 640, 74, 74, 0, 0, 0),
       8192},
      {"clean, records past the watermark (a superblock older than the log)", log2 + record_page(75, 64),
       sb_bytes(5, 0, 4096 + 640, 74, 74, 0, 0, 0), UINT64_MAX},
      {"clean, records then a foreign page", log2 + record_page(75, 64) + foreign_page(),
       sb_bytes(5, 0, 4096 + 640, 74, 74, 0, 0, 0), 12288},
      {"clean, a zero container ends the data before the foreign page", log2 + record_page(75, 3) + foreign_page(),
       sb_bytes(5, 0, 4096 + 640, 74, 74, 0, 0, 0), UINT64_MAX},
      {"clean, the watermark's own page is never cut", record_page(1, 10) + foreign_page(),
       sb_bytes(5, 0, 64, 1, 1, 0, 0, 0), 4096},
  };
  for (const Case& c : cases) {
    // A fresh tree per case keeps one case's superblock from reaching the next.
    Dir d;
    d.tree.put("/shard.log", c.log);
    if (c.sb) d.put_sb(*c.sb);
    EXPECT_EQ(cap_of(d), c.cap) << c.what;
  }
}

TEST(CleanTail, TheDirtyMarkReachesTheFileBeforeTheFirstAppend) {
  Dir d;
  d.put_sb(sb_bytes(5, 0, 4096, 1, 1, 0, 0, 0));
  store::SuperblockMark mark;
  ASSERT_TRUE(mark.mark_written(d.log()).ok());
  auto sb = store::superblock_read(d.log());
  ASSERT_TRUE(sb.has_value());
  // A dirty superblock lifts the cap, so the flag has to be on disk before an append puts data
  // past the watermark.
  EXPECT_EQ(sb->dirty, 1u);
  EXPECT_EQ(sb->durable_watermark, 4096u);
}
