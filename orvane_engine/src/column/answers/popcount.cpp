/*
 * Counts the set bits of one column block straight from the mapped store. The block's slot count
 * fixes how many pages are worth reading; the file size, the region and the mapping can only
 * shorten that. Range tasks then count whole pages into a partial of their own, and the partials
 * are summed. The slot count is answered beside the bits even where no page could be read.
 */
#include "orvane_engine/src/column/answers/popcount.hpp"

#include <algorithm>
#include <bit>

#include "orvane_engine/src/column/answers/block_access.hpp"
#include "orvane_engine/src/column/column_format.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::column {

namespace {

constexpr uint64_t kPage = 4096;

}  // namespace

// Word 0 is the line's head and is left out, so a line adds at most 7 * 64 = 448.
uint64_t column_words_popcount(const uint8_t* bytes, uint64_t len) noexcept {
  uint64_t bits = 0;
  for (uint64_t off = 0; off + 64 <= len; off += 64) {
    const uint8_t* c = bytes + off;
    if ((c[0] & 0xF0) != kColumnLineKind) continue;
    for (uint64_t w = 1; w < 8; ++w) bits += static_cast<uint64_t>(std::popcount(column_word(c + 8 * w)));
  }
  return bits;
}

io::IoResult<std::optional<PopcountAnswer>> column_backed_popcount(store::ShardEngine& engine, uint64_t key) {
  using Out = std::optional<PopcountAnswer>;
  if (!column_precheck(engine)) return Out{};
  io_conveyor::IoResult<std::optional<ColumnBlock>> gate = current_block(engine, key, false);
  if (!gate.ok()) return gate.error();
  if (!gate.value()) return Out{};
  return column_block_popcount(*gate.value(), engine.store->columns.maps);
}

io::IoResult<std::optional<PopcountAnswer>> column_block_popcount(const ColumnBlock& block, store::ColumnMapCache& maps) {
  using Out = std::optional<PopcountAnswer>;
  const uint64_t s = block.offset;
  const uint64_t n = block.slot_count;
  // Header and data lines rounded up to whole pages: n = 28224 needs 63 lines and fits one page
  // with the header, while n = 28225 needs 64 lines and takes 8192 bytes.
  const uint64_t r = (64 + 64 * column_bit_lines(n) + kPage - 1) / kPage * kPage;
  const uint64_t limit = std::min({block.file_size, s + 64 * block.region_containers, s + r});
  // An offset at or past the limit gives 0, where a plain difference would wrap.
  const uint64_t w = limit > s ? limit - s : 0;
  if (w == 0) return Out{PopcountAnswer{n, 0}};
  io_conveyor::IoResult<std::optional<store::ColumnMappingRef>> mapped = map_store(maps, block.path);
  if (!mapped.ok()) return mapped.error();
  if (!mapped.value()) return Out{};
  const store::ColumnMappingRef map = *mapped.value();
  // The mapping may be shorter than the file size the block was judged with; reading past it would
  // fault.
  const uint64_t mapped_end = std::min(s + w, map->len) / kPage * kPage;
  if (mapped_end <= s) return Out{PopcountAnswer{n, 0}};
  const uint64_t extent = mapped_end - s;
  const uint64_t tasks = grouped_tasks(8);
  std::vector<uint64_t> partials(column_range_split(extent, tasks).size(), 0);
  run_column_ranges(extent, tasks, [&](size_t i, uint64_t start, uint64_t end) {
    // Two neighbouring ranges round their common border to the same page, so no page there is
    // counted twice or lost. With s = 4096 and a border at 6000, 10096 rounds to 8192: the first
    // range ends there and the next begins there.
    const uint64_t from = (s + start) / kPage * kPage;
    const uint64_t to = (s + end) / kPage * kPage;
    if (to > from) partials[i] = column_words_popcount(map->addr + from, to - from);
  });
  uint64_t bits = 0;
  for (uint64_t p : partials) bits += p;
  return Out{PopcountAnswer{n, bits}};
}

}  // namespace orvane_engine::column
