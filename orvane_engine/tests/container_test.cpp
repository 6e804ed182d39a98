#include "orvane_engine/src/container.hpp"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

namespace oe = orvane_engine;

namespace {

// A head container written field by field, byte by byte.
struct Head {
  uint8_t layout = 1;
  uint64_t size = 0;
  uint32_t extra = 0;
  uint64_t payload = 0;
  uint32_t blocks = 1;

  std::array<uint8_t, 64> bytes() const {
    std::array<uint8_t, 64> b{};
    b[0] = 0x50;  // a kind byte, not read
    b[1] = layout;
    for (int i = 0; i < 8; ++i) b[24 + i] = static_cast<uint8_t>(size >> (8 * i));
    for (int i = 0; i < 4; ++i) b[32 + i] = static_cast<uint8_t>(extra >> (8 * i));
    for (int i = 0; i < 8; ++i) b[40 + i] = static_cast<uint8_t>(payload >> (8 * i));
    b[60] = static_cast<uint8_t>(blocks);  // low u16 half first
    b[61] = static_cast<uint8_t>(blocks >> 8);
    b[62] = static_cast<uint8_t>(blocks >> 16);
    b[63] = static_cast<uint8_t>(blocks >> 24);
    return b;
  }
};

std::string show(const std::optional<oe::ObjectHeadLayout>& l) {
  if (!l) return "refused";
  return "L" + std::to_string(l->layout) + " size=" + std::to_string(l->size) +
         " manifest=" + std::to_string(l->manifest_containers) + " payload=" + std::to_string(l->payload_containers) +
         " pages=" + std::to_string(l->page_count) + " extra=" + std::to_string(l->extra_containers) +
         " blocks=" + std::to_string(l->block_count) + (l->single_page ? " single" : "");
}

TEST(ObjectHeadLayout, Cases) {
  const uint64_t u32max = 0xffffffffULL;
  struct Case {
    const char* what;
    Head head;
    std::string expected;
  };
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
  std::vector<uint8_t> page(4096, 0xff);
  std::copy(b.begin(), b.end(), page.begin());
  EXPECT_EQ(show(oe::object_head_layout(page)), show(oe::object_head_layout(b)));
  EXPECT_THROW(oe::object_head_layout(std::span<const uint8_t>(b.data(), 63)), std::logic_error);
}

}  // namespace
