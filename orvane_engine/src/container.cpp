/*
 * Turns the head container's raw fields into container and page counts and refuses figures that
 * contradict each other. object_head_layout loads the fields and branches on the layout byte;
 * layout_1 derives the payload count from the size, while layout_2 takes it from the head and has
 * to guard its sum.
 */
#include "orvane_engine/src/container.hpp"

#include <limits>
#include <stdexcept>
#include <string>

namespace orvane_engine {

namespace {

uint64_t load_le(std::span<const uint8_t> bytes, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = width; i-- > 0;) v = (v << 8) | bytes[at + i];
  return v;
}

// Adds the remainder's one after dividing, since a + b - 1 could wrap for a large a: ceil_div(45,
// 44) is 2. b must not be 0.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

constexpr uint64_t kPageContainers = 64;
constexpr uint64_t kPayloadBytesPerContainer = 44;
constexpr uint64_t kBlocksPerManifest = 5;
constexpr uint64_t kMaxPagesPerBlock = 1024;

std::optional<ObjectHeadLayout> layout_1(uint64_t size, uint32_t blocks) {
  if (size < 21 || blocks < 1 || blocks > kMaxObjectBlocks) return std::nullopt;
  const uint64_t payload = ceil_div(size, kPayloadBytesPerContainer);
  // This limit also keeps the sums below far from wrapping.
  if (payload > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  const uint64_t manifest = ceil_div(blocks, kBlocksPerManifest);
  const bool single_page = payload + manifest + 1 <= kPageContainers;
  if (single_page && blocks != 1) return std::nullopt;
  // The added 1 accounts for the head container: payload 63 and manifest 1 make 65 containers with
  // the head, and 64 / 64 + 1 gives 2 pages.
  const uint64_t pages = (payload + manifest) / kPageContainers + 1;
  if (pages < blocks) return std::nullopt;
  return ObjectHeadLayout{size, manifest, payload, pages, 0, blocks, 1, single_page};
}

// The total counts the head, the manifest, the extra containers, one container per block and the
// payload. With 1 block, extra 1 and payload 60 that is 64, still a single page; payload 61 needs
// two.
std::optional<ObjectHeadLayout> layout_2(uint64_t size, uint32_t blocks, uint32_t extra, uint64_t payload) {
  if (blocks < 1 || blocks > kMaxObjectBlocks || size == 0 || extra == 0 || payload == 0) return std::nullopt;
  const uint64_t manifest = ceil_div(blocks, kBlocksPerManifest);
  if (manifest + extra > kPageContainers - 1) return std::nullopt;
  // The payload count is the head's own u64; a sum past 2^64 would wrap into
  // a small, plausible container total, so such a head is refused.
  uint64_t total = 0;
  if (__builtin_add_overflow(manifest + extra + 1 + blocks, payload, &total)) return std::nullopt;
  const bool single_page = total <= kPageContainers;
  if (single_page && blocks != 1) return std::nullopt;
  const uint64_t pages = ceil_div(total, kPageContainers);
  // Each block needs a page of its own at least, and the average block, rounded up, may not pass
  // 1024 pages.
  if (pages < blocks || ceil_div(pages, blocks) > kMaxPagesPerBlock) return std::nullopt;
  return ObjectHeadLayout{size, manifest, payload, pages, extra, blocks, 2, single_page};
}

}  // namespace

std::optional<ObjectHeadLayout> object_head_layout(std::span<const uint8_t> head) {
  if (head.size() < kContainerBytes) {
    throw std::logic_error("object head layout: a head of " + std::to_string(head.size()) +
                           " bytes, a container holds 64");
  }
  const uint64_t size = load_le(head, kHeadSize, 8);
  const auto blocks = static_cast<uint32_t>(load_le(head, kHeadBlockCount, 4));
  if (head[kHeadLayoutByte] != 2) return layout_1(size, blocks);
  return layout_2(size, blocks, static_cast<uint32_t>(load_le(head, kHeadExtraCount, 4)),
                  load_le(head, kHeadPayloadCount, 8));
}

}  // namespace orvane_engine
