#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "orvane_engine/src/image/build_frame.hpp"
#include "orvane_engine/tests/arith_test_support.hpp"

namespace image = orvane_engine::image;
using arith_test::TempDir;

namespace {
// A sealed one-partition spill of `count` 40-byte records, byte i of record
// r being (r * 7 + i) & 0xFF.
image::SpillFile spill(const TempDir& dir, const std::string& name, uint64_t count) {
  auto set = image::PartitionSpillSet::open(dir.file(name), 0, 1);
  EXPECT_TRUE(set.ok());
  for (uint64_t r = 0; r < count; ++r) {
    uint8_t rec[40];
    for (int i = 0; i < 40; ++i) rec[i] = static_cast<uint8_t>(r * 7 + i);
    EXPECT_TRUE(set.value().append(0, std::span<const uint8_t>(rec, 40)).ok());
  }
  auto sealed = set.value().seal();
  EXPECT_TRUE(sealed.ok());
  EXPECT_EQ(sealed.value().size(), 1u);
  return sealed.value().at(0);
}

std::vector<uint8_t> records_of(const image::SpillFile& p) {
  std::vector<uint8_t> out;
  auto st = image::each_spill_record(p.path, p.count * 40, 40, [&](const uint8_t* r) {
    out.insert(out.end(), r, r + 40);
    return image::IoStatus{};
  });
  EXPECT_TRUE(st.ok());
  return out;
}
}  // namespace

// A file read ahead answers exactly the records a spill reader answers; a
// take for another file, a file shorter than its records, or a take with no
// start answers nothing, so the caller reads it itself.
TEST(SpillPrefetch, AnswersTheRecordsOrNothing) {
  TempDir dir;
  const image::SpillFile small = spill(dir, "a", 3), wide = spill(dir, "b", 60000);
  image::SpillPrefetch pf;
  for (const image::SpillFile* p : {&small, &wide}) {
    pf.start(*p);
    auto got = pf.take(*p);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), records_of(*p)) << p->count;
  }
  EXPECT_TRUE(pf.take(small).empty());  // nothing started
  pf.start(small);
  EXPECT_TRUE(pf.take(wide).empty());   // started for another file
  image::SpillFile longer = small;
  longer.count = 200;                   // more records than its pages hold
  pf.start(longer);
  EXPECT_TRUE(pf.take(longer).empty());
  auto r = image::SpillReader::open(longer.path, longer.count * 40, 512);
  EXPECT_FALSE(r.ok());
}
