// Image lists: a failing path closes what the call opened before it; the
// figures of an opened pack and a fat image without a stride.
#include "orvane_engine/src/image/image_list.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "orvane_engine/tests/fat_image_fixture.hpp"

namespace cs = orvane_engine::colocate_stream;

namespace {
size_t open_fds() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}
}  // namespace

TEST(ImageList, AFailingPathClosesTheFirstsDescriptors) {
  fat_fixture::TempDir dir;
  fat_fixture::FatGraph g;
  g.n = 3;
  g.adj = {{1, 2}, {2}, {}};
  const std::string img = dir.write("img", fat_fixture::write_image(g));
  const std::string bad = dir.write("bad", std::vector<uint8_t>(40, 0x61));
  // A fat image whose u64 at 40 is 1 keeps that stride; a list of three paths
  // does not change it.
  auto ok = cs::open_image_files(std::vector<std::string>{img, img, img});
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok.value().images.size(), 3u);
  EXPECT_EQ(ok.value().images[0].stride, 1u);
  EXPECT_EQ(ok.value().images[0].nodes, 3u);
  EXPECT_EQ(ok.value().images[0].edges, 3u);
  EXPECT_NE(ok.value().images[0].number, ok.value().images[1].number);
  const size_t before = open_fds();
  auto r = cs::open_image_files(std::vector<std::string>{img, bad});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, cs::IoError::Kind::kUnexpectedEof);
  EXPECT_EQ(open_fds(), before);
}
