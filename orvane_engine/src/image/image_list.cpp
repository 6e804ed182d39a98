#include "orvane_engine/src/image/image_list.hpp"

#include <fcntl.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>

#include "orvane_engine/src/image/arith_file.hpp"
#include "orvane_engine/src/image/fat_writer.hpp"

namespace orvane_engine::image {

namespace {

std::atomic<uint64_t> g_next_image_number{0};

// Why the header's figures cannot describe a file of `size` bytes, or
// nothing. The readers size their reads, arrays and sums by these figures,
// so a field the file cannot hold is a damaged header, not a big image.
std::optional<std::string> figures_misfit(const ImageFile& f, uint64_t size) {
  if (f.nodes > size / 64) return "a node count of " + std::to_string(f.nodes);
  if (f.region > size) return "a region offset of " + std::to_string(f.region);
  if (f.fat) return std::nullopt;
  // A pack: node groups in whole pages before the index, the index to the end.
  if (f.region < kPage || f.region % kPage != 0) return "an index offset of " + std::to_string(f.region);
  const uint64_t slots = f.region / 64 - 1;
  if (f.nodes > slots) return "a node count of " + std::to_string(f.nodes);
  const uint64_t room = slots - f.nodes;
  if (f.edges > (f.edge8b ? (room > UINT64_MAX / 8 ? UINT64_MAX : 8 * room) : room)) {
    return "an edge count of " + std::to_string(f.edges);
  }
  const uint64_t index = size - f.region;
  if (f.sparse ? index / 16 != f.nodes || index % 16 != 0 : index % 8 != 0) {
    return "an index of " + std::to_string(index) + " bytes";
  }
  return std::nullopt;
}

}  // namespace

IoResult<ImageList> open_image_files(std::span<const std::string> paths) {
  ImageList list;
  for (const std::string& path : paths) {
    const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC, 0666);
    if (raw < 0) return IoError::os(errno);
    ImageFile f;
    f.buffered = UniqueFd(raw);
    uint8_t h[64];
    auto st = pread_exact(raw, h, 64, 0);
    if (!st.ok()) return st.error();
    const uint64_t at56 = load_u64(h + 56);
    if ((h[0] >> 4) != 0x6 || load_u64(h + 8) != kFatMagicWord || (at56 != 0 && at56 != 64)) {
      return IoError::msg("bad fat header", IoError::Kind::kInvalidData);
    }
    if ((h[0] & 0x01) == 0) return IoError::msg("image INCOMPLETE (killed mid-build)", IoError::Kind::kInvalidData);
    const uint64_t stride = load_u64(h + 40);
    f.stride = stride != 0 ? stride : paths.size();
    f.residue = stride != 0 ? load_u64(h + 48) : 0;
    f.nodes = load_u64(h + 16);
    f.edges = load_u64(h + 32);
    f.region = load_u64(h + 24);
    f.flags = h[0];
    f.edge8b = (h[0] & 0x02) != 0;
    f.sparse = (h[0] & 0x08) != 0;
    f.fat = h[1] != 0 || (h[0] & 0x04) != 0;
    auto size = file_size(raw);
    if (!size.ok()) return size.error();
    if (auto why = figures_misfit(f, size.value())) {
      return IoError::msg("bad fat header: " + *why + " does not fit the file's " + std::to_string(size.value()) +
                              " bytes",
                          IoError::Kind::kInvalidData);
    }
    f.direct = UniqueFd(io::open_direct_counted(path.c_str(), O_RDONLY, 0666));
    f.number = g_next_image_number.fetch_add(1, std::memory_order_relaxed);
    list.images.push_back(std::move(f));
  }
  list.paths.assign(paths.begin(), paths.end());
  return list;
}

ImageTotals image_list_totals(const ImageList& list) {
  ImageTotals t;
  // Each figure fits its file, so the sums stay far from wrapping.
  for (const ImageFile& f : list.images) {
    t.nodes += f.nodes;
    t.edges += f.edges;
  }
  return t;
}

}  // namespace orvane_engine::image
