// Image lists: a failing path closes what the call opened before it; the
// figures of an opened pack and a fat image without a stride.
#include "orvane_engine/src/image/image_list.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "orvane_engine/tests/fat_image_fixture.hpp"

namespace image = orvane_engine::image;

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
  auto ok = image::open_image_files(std::vector<std::string>{img, img, img});
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok.value().images.size(), 3u);
  EXPECT_EQ(ok.value().images[0].stride, 1u);
  EXPECT_EQ(ok.value().images[0].nodes, 3u);
  EXPECT_EQ(ok.value().images[0].edges, 3u);
  EXPECT_NE(ok.value().images[0].number, ok.value().images[1].number);
  const size_t before = open_fds();
  auto r = image::open_image_files(std::vector<std::string>{img, bad});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, image::IoError::Kind::kUnexpectedEof);
  EXPECT_EQ(open_fds(), before);
}

// A pack whose header's figures cannot describe its file is refused at the
// open: the fold and the totals would size reads and sums by them.
TEST(ImageList, HeaderFiguresTheFileCannotHoldAreRefused) {
  // A complete pack of 2 nodes and 3 edges in container form: node groups on
  // page 0 after the header, a dense index of 2 ranks at 4096.
  auto pack = [](uint64_t nodes, uint64_t edges, uint64_t region, uint8_t flags, uint64_t index_bytes) {
    std::vector<uint8_t> b(4096 + index_bytes, 0);
    auto put = [&](uint64_t at, uint64_t v) {
      for (int k = 0; k < 8; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
    };
    b[0] = flags;
    b[2] = 1;
    b[6] = 1;
    const char* magic = "7FLEVROK";
    for (int k = 0; k < 8; ++k) b[8 + k] = static_cast<uint8_t>(magic[k]);
    put(16, nodes);
    put(24, region);
    put(32, edges);
    put(40, 1);
    put(56, 64);
    return b;
  };
  fat_fixture::TempDir dir;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"sound", pack(2, 3, 4096, 0x61, 16), true},
      {"node count past the slots", pack(64, 3, 4096, 0x61, 16), false},
      {"node count 2^64 - 1", pack(~uint64_t{0}, 3, 4096, 0x61, 16), false},
      {"edge count past the slots", pack(2, 62, 4096, 0x61, 16), false},
      {"EDGE8B: eight edges a slot", pack(2, 8 * 61, 4096, 0x63, 16), true},
      {"EDGE8B: one more", pack(2, 8 * 61 + 1, 4096, 0x63, 16), false},
      {"region past the end", pack(2, 3, 8192, 0x61, 16), false},
      {"region not on a page", pack(2, 3, 4032, 0x61, 16), false},
      {"region 2^64 - 1", pack(2, 3, ~uint64_t{0}, 0x61, 16), false},
      {"dense index not whole entries", pack(2, 3, 4096, 0x61, 12), false},
      {"sparse index of the node count", pack(2, 3, 4096, 0x69, 32), true},
      {"sparse index of another count", pack(2, 3, 4096, 0x69, 48), false},
  };
  for (const Case& c : cases) {
    const std::string path = dir.write("pack", c.bytes);
    auto r = image::open_image_files(std::vector<std::string>{path});
    EXPECT_EQ(r.ok(), c.opens) << c.name << (r.ok() ? "" : ": " + r.error().text());
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind, image::IoError::Kind::kInvalidData) << c.name;
      EXPECT_TRUE(r.error().text().starts_with("bad fat header: ")) << c.name;
    }
  }
}
