#include "orvane_engine/src/store/superblock.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "orvane_engine/tests/fake_tree.hpp"

namespace sh = orvane_engine::shard;
using orvane_engine::testing::FakeTree;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The 64 bytes of a superblock, written here field by field.
std::string sb_bytes(uint32_t version, uint32_t dirty, uint64_t durable, uint64_t records, uint64_t highest,
                     uint64_t respill, uint64_t fat_len, uint64_t coloc) {
  std::string b = "BSLEVROK";  // KORVELSB, reversed on disk
  auto u32 = [&b](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
  };
  auto u64 = [&b](uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
  };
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

struct Dir {
  FakeTree tree;
  std::string log() const { return tree.root() + "/shard.log"; }
  std::string sb() const { return log() + ".sb"; }
  void put_sb(const std::string& bytes) const { tree.put("/shard.log.sb", bytes); }
};

}  // namespace

TEST(Superblock, WritesTheByteLayout) {
  Dir d;
  const sh::Superblock sb{4096, 12, 99, 2048, 640, 1024, 1};
  ASSERT_TRUE(sh::superblock_write(d.log(), sb).ok());
  EXPECT_EQ(slurp(d.sb()), sb_bytes(5, 1, 4096, 12, 99, 2048, 640, 1024));
  EXPECT_EQ(sh::superblock_read(d.log()), sb);
  // Rewriting in place keeps the file at 64 bytes.
  ASSERT_TRUE(sh::superblock_write(d.log(), sh::Superblock{}).ok());
  EXPECT_EQ(slurp(d.sb()).size(), 64u);
}

TEST(Superblock, ReadsWhatAnIndependentWriterWrote) {
  Dir d;
  d.put_sb(sb_bytes(5, 0, 8192, 3, 7, 4096, 64, 8192));
  const auto sb = sh::superblock_read(d.log());
  ASSERT_TRUE(sb.has_value());
  EXPECT_EQ(*sb, (sh::Superblock{8192, 3, 7, 4096, 64, 8192, 0}));
}

TEST(Superblock, ForeignOrShortFilesReadAsNone) {
  Dir d;
  EXPECT_EQ(sh::superblock_read(d.log()), std::nullopt);
  d.put_sb(sb_bytes(5, 0, 1, 2, 3, 0, 0, 0).substr(0, 63));
  EXPECT_EQ(sh::superblock_read(d.log()), std::nullopt);
  d.put_sb(sb_bytes(4, 0, 1, 2, 3, 0, 0, 0));
  EXPECT_EQ(sh::superblock_read(d.log()), std::nullopt);
  std::string bad = sb_bytes(5, 0, 1, 2, 3, 0, 0, 0);
  bad[0] = 'X';
  d.put_sb(bad);
  EXPECT_EQ(sh::superblock_read(d.log()), std::nullopt);
}

TEST(Superblock, AColocWatermarkPastTheDurableOneZeroesTheFatFields) {
  Dir d;
  d.put_sb(sb_bytes(5, 1, 100, 2, 3, 50, 64, 101));
  EXPECT_EQ(sh::superblock_read(d.log()), (sh::Superblock{100, 2, 3, 0, 0, 0, 1}));
  // Such a record is never written; the file stays as it was.
  const std::string before = slurp(d.sb());
  const auto st = sh::superblock_write(d.log(), sh::Superblock{100, 2, 3, 0, 0, 101, 0});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "superblock invariant violated: coloc_watermark_n 101 > durable_watermark 100");
  EXPECT_EQ(st.error().kind, io_conveyor::IoError::Kind::kInvalidInput);
  EXPECT_EQ(slurp(d.sb()), before);
}

TEST(Superblock, MarkWrittenSetsDirtyOnceUntilCleared) {
  Dir d;
  // A short file: the first mark rewrites it whole with dirty 1 and zeros.
  d.put_sb(std::string(63, 'z'));
  sh::SuperblockMark mark;
  ASSERT_TRUE(mark.mark_written(d.log()).ok());
  EXPECT_TRUE(mark.marked());
  EXPECT_EQ(slurp(d.sb()), sb_bytes(5, 1, 0, 0, 0, 0, 0, 0));
  // A checkpoint writes it clean; marks after it leave the file alone until
  // the mark is cleared.
  ASSERT_TRUE(sh::superblock_write(d.log(), sh::Superblock{4096, 5, 9, 0, 0, 0, 0}).ok());
  ASSERT_TRUE(mark.mark_written(d.log()).ok());
  EXPECT_EQ(slurp(d.sb()), sb_bytes(5, 0, 4096, 5, 9, 0, 0, 0));
  mark.clear();
  ASSERT_TRUE(mark.mark_written(d.log()).ok());
  EXPECT_EQ(slurp(d.sb()), sb_bytes(5, 1, 4096, 5, 9, 0, 0, 0));
}

TEST(Superblock, AFailedMarkLeavesTheMarkClear) {
  sh::SuperblockMark mark;
  const auto st = mark.mark_written("/nonexistent-dir-for-sb-test/shard.log");
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(mark.marked());
}

TEST(Superblock, ConcurrentFirstMarksLeaveOneDirtyRecord) {
  Dir d;
  ASSERT_TRUE(sh::superblock_write(d.log(), sh::Superblock{4096, 5, 9, 0, 0, 0, 0}).ok());
  sh::SuperblockMark mark;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { EXPECT_TRUE(mark.mark_written(d.log()).ok()); });
  for (auto& t : ts) t.join();
  EXPECT_TRUE(mark.marked());
  EXPECT_EQ(slurp(d.sb()), sb_bytes(5, 1, 4096, 5, 9, 0, 0, 0));
}
