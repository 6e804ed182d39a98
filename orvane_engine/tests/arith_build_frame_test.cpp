/*
 * Checks the file handling under an image build: the memory budget setting, scratch names, the
 * guard that deletes leftovers, and spill files of fixed-size records. Records enter a
 * PartitionSpillSet by key, seal() turns the filled partitions into zero-padded files with a count
 * and key range, and SpillReader or each_spill_record reads them back. Because of the padding,
 * readers are given the byte length of the records, not the file size.
 */
#include "orvane_engine/src/image/build_frame.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "orvane_engine/tests/arith_test_support.hpp"

namespace image = orvane_engine::image;
using arith_test::TempDir;

TEST(BuildFrame, RamBudget) {
  struct Case {
    std::optional<std::string> value;
    uint64_t want;
  };
  // A value that does not parse whole, or does not fit 64 bits, falls back to 8589934592 (8 GiB).
  // A readable but tiny one, such as 1000, is raised to 67108864 (64 MiB) instead.
  const Case cases[] = {
      {std::nullopt, 8589934592ull}, {"1000", 67108864},       {"+200000000", 200000000},
      {"-5", 8589934592ull},         {"+", 8589934592ull},      {"12a", 8589934592ull},
      {"", 8589934592ull},           {"99999999999999999999", 8589934592ull},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> v;
    if (c.value) v = *c.value;
    EXPECT_EQ(image::coloc_ram_budget_of(v), c.want) << c.value.value_or("(unset)");
  }
}

TEST(BuildFrame, StatStartTime) {
  // The command name may hold ") " itself: the last ')' counts.
  std::string fields;
  // Fields 3 to 21 are filler after the pid and the command name, so 777 is field 22, the start
  // time in a Linux stat line. Counting from the first ')' would take "b)" as field 3 and answer
  // 21.
  for (int k = 3; k <= 21; ++k) fields += std::to_string(k) + " ";
  EXPECT_EQ(image::stat_start_time("42 (a) b) " + fields + "777 23 24\n"), 777u);
  EXPECT_EQ(image::stat_start_time("42 (x) 3 4\n"), std::nullopt);
  EXPECT_EQ(image::stat_start_time("no paren"), std::nullopt);
  EXPECT_TRUE(image::pid_start_time(::getpid()).has_value());
}

TEST(BuildFrame, ScratchNames) {
  std::string a = image::spill_run_path("/d/x.run", "co");
  std::string b = image::spill_run_path("/d/x.run", "co");
  // The start time stands beside the pid because a later process can be given the same pid number.
  std::string prefix = "/d/x.co." + std::to_string(::getpid()) + "." +
                       std::to_string(image::pid_start_time(::getpid()).value_or(0)) + ".";
  ASSERT_EQ(a.rfind(prefix, 0), 0u) << a;
  ASSERT_EQ(b.rfind(prefix, 0), 0u) << b;
  uint64_t seq_a = std::stoull(a.substr(prefix.size()));
  uint64_t seq_b = std::stoull(b.substr(prefix.size()));
  EXPECT_EQ(seq_b, seq_a + 1);
  EXPECT_TRUE(a.ends_with(".run"));
  EXPECT_EQ(image::derived_run_path("/d/x.nd.1.2.3.run", "d1s1"), "/d/x.nd.1.2.3.d1s1.run");
}

TEST(BuildFrame, GuardRemovesOnlyItsOwnFiles) {
  TempDir dir;
  for (const char* name : {"x.coloc", "x.coloc.p0.7.9.3.run.12", "x.coloc.p0.7.9.30.run", "x.coloc.p0.7.9.3.run"}) {
    std::ofstream(dir.file(name)) << "x";
  }
  {
    image::ScratchGuard guard(dir.file("x.coloc"), {dir.file("x.coloc.p0.7.9.3.run")});
    EXPECT_EQ(guard.prefixes(), std::vector<std::string>{"x.coloc.p0.7.9.3"});
  }
  EXPECT_EQ(dir.names(), std::vector<std::string>{"x.coloc.p0.7.9.30.run"});
  {
    std::ofstream(dir.file("out")) << "x";
    image::ScratchGuard kept(dir.file("out"), {});
    kept.disarm();
  }
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"out", "x.coloc.p0.7.9.30.run"}));
}

TEST(BuildFrame, PartitionsAndSeal) {
  TempDir dir;
  // Keys spread over 256 partitions by their place in the range: 4095 * 256 / 4096 gives 255, and
  // in the two-key range below, 1 * 256 / 2 gives 128.
  auto wide = image::PartitionSpillSet::open(dir.file("w"), 1000, 1000 + 4096);
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(wide.value().partition_of(1000), 0u);
  EXPECT_EQ(wide.value().partition_of(1000 + 4095), 255u);
  auto narrow = image::PartitionSpillSet::open(dir.file("n"), 10, 12);
  ASSERT_TRUE(narrow.ok());
  EXPECT_EQ(narrow.value().partition_of(10), 0u);
  EXPECT_EQ(narrow.value().partition_of(11), 128u);

  // 103 records of 40 bytes: 4120 bytes, padded to 8192; empty partitions
  // leave no file.
  std::array<uint8_t, 40> rec{};
  for (uint64_t k = 0; k < 103; ++k) {
    rec[0] = static_cast<uint8_t>(k);
    ASSERT_TRUE(narrow.value().append(11, rec).ok());
  }
  auto sealed = narrow.value().seal();
  ASSERT_TRUE(sealed.ok());
  ASSERT_EQ(sealed.value().size(), 1u);
  const image::SpillFile& f = sealed.value()[0];
  EXPECT_EQ(f.path, dir.file("n.128"));
  EXPECT_EQ(f.count, 103u);
  EXPECT_EQ(f.min_key, 11u);
  EXPECT_EQ(f.max_key, 11u);
  auto bytes = arith_test::read_file(f.path);
  ASSERT_EQ(bytes.size(), 8192u);
  for (size_t i = 4120; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(bytes[40 * 102], 102);

  auto reader = image::SpillReader::open(f.path, 103 * 40, 512);
  ASSERT_TRUE(reader.ok());
  for (uint64_t k = 0; k < 103; ++k) {
    auto r = reader.value().next(40);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value()[0], k);
  }
  // The end arrives as an error that is_end recognises. It comes right after record 102 because
  // open was given 4120 bytes, so the 4072 bytes of padding are not handed out.
  auto end = reader.value().next(40);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(image::SpillReader::is_end(end.error()));
  // A file shorter than its records is refused by name.
  auto too_short = image::SpillReader::open(f.path, 3 * 4096, 512);
  ASSERT_FALSE(too_short.ok());
  EXPECT_EQ(too_short.error().text(), "partition spill " + f.path +
                                          " holds 8192 B of pages, its records need 12288 B (a build defect, refused "
                                          "by name)");
}

TEST(BuildFrame, RespillKeepsRecordsAndSource) {
  TempDir dir;
  auto set = image::PartitionSpillSet::open(dir.file("p"), 0, 1);
  ASSERT_TRUE(set.ok());
  // Keys 0..599 all land in one partition of a one-key range, in a shuffled
  // order the re-split must keep within each sub-partition.
  std::array<uint8_t, 40> rec{};
  for (uint64_t i = 0; i < 600; ++i) {
    // 7 shares no factor with 600, so each key comes up once: i = 86 gives 602 % 600 = 2. Storing
    // i beside the key lets the check below recompute the key and see the original order.
    const uint64_t key = (i * 7) % 600;
    std::memcpy(rec.data(), &key, 8);
    std::memcpy(rec.data() + 8, &i, 8);
    // The key passed here only picks the partition; the re-split goes by the one in the record's
    // first 8 bytes.
    ASSERT_TRUE(set.value().append(0, rec).ok());
  }
  auto one = set.value().seal();
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one.value().size(), 1u);
  const image::SpillFile src = one.value()[0];
  auto subs = image::partition_respill(src.path, src.count * 40, 0, 600, dir.file("s"));
  ASSERT_TRUE(subs.ok()) << subs.error().text();
  EXPECT_TRUE(std::filesystem::exists(src.path));
  uint64_t total = 0, prev_max = 0;
  bool first = true;
  for (const image::SpillFile& f : subs.value()) {
    if (!first) {
      EXPECT_GT(f.min_key, prev_max);
    }
    first = false;
    prev_max = f.max_key;
    total += f.count;
    uint64_t last_pos = 0, seen = 0;
    auto st = image::each_spill_record(f.path, f.count * 40, 40, [&](const uint8_t* r) {
      uint64_t key, pos;
      std::memcpy(&key, r, 8);
      std::memcpy(&pos, r + 8, 8);
      EXPECT_EQ(key, (pos * 7) % 600);
      EXPECT_TRUE(key >= f.min_key && key <= f.max_key);
      if (seen++ > 0) {
        EXPECT_GT(pos, last_pos);
      }
      last_pos = pos;
      return image::IoStatus{};
    });
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(seen, f.count);
  }
  // Positions rise strictly within a file and key ranges do not overlap between files, so no
  // record is doubled and a total of 600 means none was lost.
  EXPECT_EQ(total, 600u);
}
