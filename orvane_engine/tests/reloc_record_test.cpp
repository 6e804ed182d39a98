// reloc_record: which pairs are recorded, the bytes of the .reloc file as an
// independent reader sees them, and a partial record left by a short write,
// which the next record overwrites instead of shifting behind it.
#include "orvane_engine/src/upkeep/reloc_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/tests/shard_log_builder.hpp"

namespace {

namespace shard = orvane_engine::shard;
using orvane_engine::testing::TempLog;

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint64_t u64_at(const std::vector<uint8_t>& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

TEST(RelocRecord, KeepsValidNewPairsOnceAndWritesTheHeaderFirst) {
  TempLog log;
  auto opened = shard::shard_open_body(log.path(), true, std::nullopt, false, shard::LockWait{});
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  shard::ShardEngine& e = *opened.value();
  const std::vector<shard::RelocPair> pairs = {{0, 4096}, {0, 4096}, {4096, 64}, {1, 8192}, {64, 8256}, {64, 8320}};
  auto r = shard::reloc_record(e, pairs);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value(), 2u);
  // Already marked: nothing new.
  auto again = shard::reloc_record(e, std::vector<shard::RelocPair>{{0, 4096}});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), 0u);
  EXPECT_EQ(e.relocations_recorded.load(), 2u);

  const auto b = file_bytes(log.path() + ".reloc");
  ASSERT_EQ(b.size(), 64u + 32u);
  EXPECT_EQ(std::memcmp(b.data(), "KRVLRELC", 8), 0);
  EXPECT_EQ(u64_at(b, 8), 1u);
  for (size_t i = 16; i < 64; ++i) EXPECT_EQ(b[i], 0) << i;
  EXPECT_EQ(u64_at(b, 64), 0u);
  EXPECT_EQ(u64_at(b, 72), 4096u);
  EXPECT_EQ(u64_at(b, 80), 64u);
  EXPECT_EQ(u64_at(b, 88), 8256u);

  const shard::LiveSnapshotRef mask = e.store->live.snapshot();
  ASSERT_TRUE(mask);
  EXPECT_TRUE(mask->relocated(0));
  EXPECT_TRUE(mask->relocated(64));
  EXPECT_FALSE(mask->relocated(128));
  shard::shard_engine_drop(std::move(opened.value()));
}

TEST(RelocRecord, APartialRecordIsOverwrittenSoLaterRecordsStayAligned) {
  TempLog log;
  auto opened = shard::shard_open_body(log.path(), true, std::nullopt, false, shard::LockWait{});
  ASSERT_TRUE(opened.ok());
  shard::ShardEngine& e = *opened.value();
  ASSERT_TRUE(shard::reloc_record(e, std::vector<shard::RelocPair>{{0, 4096}}).ok());
  // A short write left 7 bytes of a record behind.
  {
    const int fd = ::open((log.path() + ".reloc").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    const uint8_t junk[7] = {0xC0, 1, 2, 3, 4, 5, 6};
    ASSERT_EQ(::write(fd, junk, sizeof junk), 7);
    ::close(fd);
  }
  ASSERT_TRUE(shard::reloc_record(e, std::vector<shard::RelocPair>{{128, 8192}}).ok());
  const auto b = file_bytes(log.path() + ".reloc");
  ASSERT_EQ(b.size(), 96u);
  EXPECT_EQ(u64_at(b, 80), 128u);
  EXPECT_EQ(u64_at(b, 88), 8192u);
  EXPECT_EQ(shard::reloc_next_record_at(0), 64u);
  EXPECT_EQ(shard::reloc_next_record_at(71), 64u);
  EXPECT_EQ(shard::reloc_next_record_at(96), 96u);
  EXPECT_EQ(shard::reloc_next_record_at(111), 96u);
  shard::shard_engine_drop(std::move(opened.value()));
}

}  // namespace
