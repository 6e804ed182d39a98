/*
 * Splits an object's byte stream into 64-byte containers, 64 to a page, and pages into blocks,
 * then writes those containers. An ObjectLayout carries the counts: object_layout_plan derives one
 * from a length, object_head_decode reads one back from a stored head. Both serve the same index
 * arithmetic, in which container 0 is the head and block_pages and stream_position turn an index
 * into pages and bytes. object_run_fill works from that arithmetic alone, so a run can be filled
 * range by range as long as each call gets the same layout, head and values.
 */
#include "orvane_engine/src/objects/run_format.hpp"

#include <algorithm>
#include <cstring>

#include "orvane_engine/src/store/container.hpp"

namespace orvane_engine::objects {

namespace {

// Adds the remainder test rather than b - 1 first, so a value near the top of the range does not
// wrap. b must not be 0.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Writes bytes 0 to 15 only; whatever lies behind them is the caller's to zero or fill.
void put_common(uint8_t* c, uint8_t kind, uint8_t sub, uint32_t generation, uint16_t u16, uint64_t id) {
  c[0] = kind;
  c[1] = sub;
  store_le32(c + 2, generation);
  c[6] = static_cast<uint8_t>(u16);
  c[7] = static_cast<uint8_t>(u16 >> 8);
  store_le64(c + 8, id);
}

// Manifest container i (1-based): locators 5(i - 1) .. of `values`.
void manifest_container(uint8_t* c, uint64_t i, uint32_t blocks, std::span<const uint64_t> values, uint32_t gen,
                        uint64_t id) {
  // With 7 blocks, container 2 starts at locator 5 and holds 2, so its subtype byte is 16, the
  // bytes of locators in use.
  const uint64_t first = kLocatorsPerManifest * (i - 1);
  const uint64_t n = std::min<uint64_t>(kLocatorsPerManifest, blocks - first);
  put_common(c, kKindManifest, static_cast<uint8_t>(8 * n), gen, 1, id);
  for (uint64_t k = 0; k < n; ++k) store_le64(c + 16 + 8 * k, values[first + k]);
  store_le32(c + 60, static_cast<uint32_t>(i - 1));
}

std::string fill_range_text(uint64_t a, uint64_t n, uint64_t t, uint64_t got, uint64_t want) {
  return "object_run_fill: cell containers " + std::to_string(a) + "+" + std::to_string(n) + " of " +
         std::to_string(t) + " with " + std::to_string(got) + " stream bytes (want " + std::to_string(want) + ")";
}

// Where a layout-2 block's header lies and where the block ends.
struct CellBlock {
  // Both are run-relative container indices and end is exclusive, so the block's data containers
  // are header + 1 up to end - 1.
  uint64_t header = 0;
  uint64_t end = 0;
};

// Block 0 shares its first page with the head, manifest and geometry, so its header comes after
// them; any other block opens its first page with its header. The last block's end is cut to the
// run's length, as its last page may be part full.
CellBlock cell_block(const ObjectLayout& l, uint64_t j) {
  const auto [first, count] = block_pages(l, j);
  const uint64_t header = j == 0 ? 1 + l.manifest + l.geometry : kPageSlots * first;
  return {header, std::min(l.containers(), kPageSlots * (first + count))};
}

}  // namespace

// Layout 2 spends one more container per block, on the block's header.
uint64_t ObjectLayout::containers() const {
  return layout == 2 ? 1 + manifest + geometry + blocks + data : 1 + manifest + data;
}

std::optional<ObjectLayout> object_layout_plan(uint64_t stream_len, uint64_t n_shards) {
  if (stream_len <= kInlineMax) return std::nullopt;
  uint32_t blocks = static_cast<uint32_t>(n_shards);
  blocks = std::clamp<uint32_t>(blocks, 1, kMaxBlocks);
  // The cell ordinal is stored as a u32 at byte 60 of each cell, so a run of 2^32 cells or more is
  // refused.
  const uint64_t c = ceil_div(stream_len, kCellBytes);
  if (c >= (uint64_t{1} << 32)) return std::nullopt;
  uint64_t t = ceil_div(blocks, kLocatorsPerManifest) + c + 1;
  uint64_t p = 1;
  // Fewer blocks can mean fewer manifest containers, so the size is worked out again after each
  // cut; blocks falls on every pass, which ends the loop. With 62 cells and 8 shards, t is 65 and
  // gives 2 blocks, then t is 64 and the run becomes one block on one page.
  for (;;) {
    if (t < 65) {
      blocks = 1;
      break;
    }
    p = ceil_div(t, kPageSlots);
    if (p >= blocks) break;
    blocks = static_cast<uint32_t>(p);
    t = ceil_div(blocks, kLocatorsPerManifest) + c + 1;
  }
  ObjectLayout l;
  l.stream_len = stream_len;
  l.blocks = blocks;
  l.manifest = ceil_div(blocks, kLocatorsPerManifest);
  l.data = c;
  l.layout = 1;
  const uint64_t total = 1 + l.manifest + c;
  l.pages = ceil_div(total, kPageSlots);
  l.fits = total <= kPageSlots ? kFits : kSpans;
  if ((l.fits == kFits && blocks != 1) || l.pages < blocks) return std::nullopt;
  return l;
}

// The first r blocks take one page more than the rest: 10 pages over 4 blocks start at 0, 3, 6 and
// 8 with 3, 3, 2 and 2 pages. The floor of 1 keeps a default layout, with 0 blocks, from dividing
// by zero.
std::pair<uint64_t, uint64_t> block_pages(const ObjectLayout& l, uint64_t b) {
  const uint64_t k = std::max<uint64_t>(l.blocks, 1);
  const uint64_t q = l.pages / k, r = l.pages % k;
  return {q * b + std::min(r, b), q + (b < r ? 1 : 0)};
}

// Sums, per block, the data containers below x. With manifest 1, geometry 1 and 100 containers in
// two one-page blocks, block 0 has its header at 3 and data at 4 to 63, so x = 64 and x = 65 both
// give 60: a header adds nothing.
uint64_t object_data_ordinal(const ObjectLayout& l, uint64_t x) {
  uint64_t n = 0;
  for (uint64_t j = 0; j < l.blocks; ++j) {
    const CellBlock cb = cell_block(l, j);
    const uint64_t hi = std::min(cb.end, x);
    if (hi > cb.header + 1) n += hi - cb.header - 1;
  }
  return n;
}

uint64_t stream_position(const ObjectLayout& l, uint64_t x) {
  if (l.layout == 2) return object_data_ordinal(l, x) * kDataBytes;
  // Head and manifest indices saturate to 0, as they carry no stream bytes. The clamp below is for
  // a short last cell: 100 bytes take 3 cells, and the end is 100, not 132.
  const uint64_t cells = sat_sub(x, l.manifest + 1);
  return std::min(l.stream_len, cells * kCellBytes);
}

std::pair<uint64_t, uint64_t> object_layout_blocks_body(const ObjectLayout& l, uint64_t b) {
  const auto [first, count] = block_pages(l, b);
  const uint64_t s = kPageSlots * first;
  const uint64_t e = std::max(s, std::min(l.containers(), kPageSlots * (first + count)));
  return {stream_position(l, s), stream_position(l, e)};
}

// Each group packs two u32 into words 0, 3 and 4, low half first: rank then attribute, then the
// four dims. One bad group refuses the whole list, while an empty list gives an empty vector.
std::optional<std::vector<Shape>> geometry_shapes_parse(std::span<const uint64_t> values) {
  if (values.size() % 5 != 0) return std::nullopt;
  std::vector<Shape> shapes;
  for (size_t i = 0; i < values.size(); i += 5) {
    Shape s;
    s.rank = static_cast<uint32_t>(values[i]);
    s.attribute = static_cast<uint32_t>(values[i] >> 32);
    s.row_len = values[i + 1];
    s.rows = values[i + 2];
    if (s.rank < 1 || s.rank > 4 || s.row_len == 0 || s.rows == 0) return std::nullopt;
    const uint32_t d[4] = {static_cast<uint32_t>(values[i + 3]), static_cast<uint32_t>(values[i + 3] >> 32),
                           static_cast<uint32_t>(values[i + 4]), static_cast<uint32_t>(values[i + 4] >> 32)};
    for (uint32_t k = 0; k < s.rank; ++k) s.dims[k] = d[k];
    shapes.push_back(s);
  }
  return shapes;
}

ObjectLayout object_head_decode(std::span<const uint8_t> head) {
  ObjectLayout l;
  const std::optional<ObjectHeadLayout> h = object_head_layout(head);
  // The default layout already has fits = kNoRun, which is how a refused head is told apart.
  if (!h) return l;
  l.stream_len = h->size;
  l.manifest = h->manifest_containers;
  l.data = h->payload_containers;
  l.pages = h->page_count;
  l.geometry = h->extra_containers;
  l.blocks = h->block_count;
  l.layout = h->layout;
  l.fits = h->single_page ? kFits : kSpans;
  return l;
}

std::optional<std::string> object_run_fill(std::span<uint8_t> dst, const ObjectLayout& l, uint64_t a,
                                           std::span<const uint8_t> head, std::span<const uint64_t> values,
                                           std::span<const uint8_t> stream, uint32_t generation) {
  const uint64_t n = dst.size() / 64;
  const uint64_t t = l.containers();
  const uint64_t want = stream_position(l, a + n) - stream_position(l, a);
  if (dst.size() % 64 != 0 || a + n > t || stream.size() != want) {
    return fill_range_text(a, n, t, stream.size(), want);
  }
  // A range that starts past the manifest needs no values, so their count is checked only when one
  // of these containers could be written.
  if (l.layout != 2 && a <= l.manifest && values.size() != l.blocks) {
    return "object_run_fill: the manifest needs " + std::to_string(l.blocks) + " cells, got " +
           std::to_string(values.size());
  }
  if (l.layout == 2 && a < 1 + l.manifest + l.geometry && values.size() != l.blocks + 5 * l.geometry) {
    return "object_run_fill: the head needs " + std::to_string(l.blocks) + " manifest + " +
           std::to_string(5 * l.geometry) + " geometry cells, got " + std::to_string(values.size());
  }
  // The head is needed for every range, not only one starting at 0, because the other containers
  // take their id from it. s0 is the stream position of the first byte in `stream`, so later
  // copies subtract it.
  const uint64_t id = load_le64(head.data() + 8);
  const uint64_t s0 = stream_position(l, a);
  std::vector<CellBlock> cells;
  if (l.layout == 2) {
    for (uint64_t j = 0; j < l.blocks; ++j) cells.push_back(cell_block(l, j));
  }
  size_t block = 0;
  for (uint64_t i = a; i < a + n; ++i) {
    uint8_t* c = dst.data() + 64 * (i - a);
    std::memset(c, 0, 64);
    if (i == 0) {
      std::memcpy(c, head.data(), 64);
    } else if (i <= l.manifest) {
      manifest_container(c, i, l.blocks, values, generation, id);
    } else if (l.layout != 2) {
      // The last cell takes what is left: of 100 bytes, cell 2 holds 12. The length goes into the
      // subtype byte, and the zeroed container pads the rest.
      const uint64_t j = i - l.manifest - 1;
      const uint64_t len = j + 1 == l.data ? l.stream_len - kCellBytes * j : kCellBytes;
      put_common(c, kKindCell, static_cast<uint8_t>(len), generation, 1, id);
      std::memcpy(c + 16, stream.data() + (kCellBytes * j - s0), len);
      store_le32(c + 60, static_cast<uint32_t>(j));
    } else if (i <= l.manifest + l.geometry) {
      const uint64_t g = i - l.manifest - 1;
      put_common(c, kKindManifest, 40, generation, 1, id);
      for (uint64_t k = 0; k < 5; ++k) store_le64(c + 16 + 8 * k, values[l.blocks + 5 * g + k]);
      // Geometry continues the manifest's numbering, so with one manifest container the first
      // geometry container is number 1.
      store_le32(c + 60, static_cast<uint32_t>(i - 1));
    } else {
      while (block + 1 < cells.size() && i >= cells[block].end) ++block;
      const CellBlock& cb = cells[block];
      if (i == cb.header) {
        // A block header has 0 in the u16 where data containers count from 1, which tells
        // AppendShapeJudge where a block starts. It also reads the block index, block count and
        // data count at these offsets.
        put_common(c, kKindCellRun, kCellBlockHeader, generation, 0, id);
        store_le64(c + 16, block);
        store_le64(c + 24, l.blocks);
        store_le64(c + 32, cb.end - cb.header - 1);
      } else {
        c[0] = kKindCellRun;
        c[1] = kCellData;
        store_le32(c + 2, generation);
        const uint64_t pos = i - cb.header;
        c[6] = static_cast<uint8_t>(pos);
        c[7] = static_cast<uint8_t>(pos >> 8);
        const uint64_t from = object_data_ordinal(l, i) * kDataBytes - s0;
        std::memcpy(c + 8, stream.data() + from, kDataBytes);
      }
    }
  }
  return std::nullopt;
}

void fill_pads(uint8_t* from, uint8_t* to) {
  // A tail shorter than one container is left as it was.
  for (uint8_t* p = from; p + 64 <= to; p += 64) {
    std::memset(p, 0, 64);
    p[6] = 1;
  }
}

std::array<uint8_t, 64> inline_head(const HeadFields& f) {
  std::array<uint8_t, 64> c{};
  put_common(c.data(), kKindInline, 0, f.generation, 1, f.id);
  store_le64(c.data() + 16, f.tag);
  store_le64(c.data() + 24, f.stream_len);
  // An empty object's span may carry no address, which memcpy must not see.
  if (!f.inline_bytes.empty()) {
    // The bytes end at 52 at most, just where run_head puts the anchor.
    std::memcpy(c.data() + 32, f.inline_bytes.data(), std::min<size_t>(f.inline_bytes.size(), kInlineMax));
  }
  return c;
}

std::array<uint8_t, 64> run_head(const HeadFields& f) {
  std::array<uint8_t, 64> c = inline_head(f);
  c[0] = kKindRunHead;
  c[1] = 1;
  store_le64(c.data() + 52, f.anchor);
  store_le32(c.data() + 60, f.blocks);
  return c;
}

}  // namespace orvane_engine::objects
