/*
 * Counts rows per group by walking the same line of several column blocks side by side in one
 * mapping of the store. The engine-level entry judges each spec's block and hands the blocks on;
 * the block-level one cuts the extent to what all of them hold, splits it into ranges and counts.
 * Each range task fills its own vector of counts, and the vectors are added up once all ranges
 * have run, so the tasks need no lock.
 */
#include "orvane_engine/src/column/answers/group_count.hpp"

#include <algorithm>

#include "orvane_engine/src/column/answers/block_access.hpp"
#include "orvane_engine/src/column/column_format.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::column {

namespace {

constexpr uint64_t kPage = 4096;

}  // namespace

// Both limits are inclusive. The spec limit also guards memory: the range tasks keep a row's
// values in an array of kGroupSpecsMax entries, which more specs would overrun.
std::optional<std::string> group_count_refusal(uint64_t n_specs, uint64_t n_groups) {
  if (n_groups > kColumnGroupsMax) {
    return "n_groups " + std::to_string(n_groups) + " is above the limit of " + std::to_string(kColumnGroupsMax) +
           " groups";
  }
  if (n_specs > kGroupSpecsMax) {
    return std::to_string(n_specs) + " group specs are more than the " + std::to_string(kGroupSpecsMax) +
           " one count combines";
  }
  return std::nullopt;
}

// With specs {low 10, stride 1, cap 4} and {low 0, stride 5, cap 2}, the values 13 and 7 give the
// digits 3 and 2 and so group 3 + 10 = 13. A value below low shares digit 0 with low itself, and
// everything from low + cap up shares the digit cap.
uint64_t group_number(const std::vector<GroupSpec>& specs, const uint64_t* values) {
  uint64_t g = 0;
  for (size_t i = 0; i < specs.size(); ++i) {
    const uint64_t v = values[i];
    const uint64_t digit = std::min(v >= specs[i].low ? v - specs[i].low : 0, specs[i].cap);
    g += digit * specs[i].stride;
  }
  return g;
}

io::IoResult<std::optional<std::vector<uint64_t>>> column_backed_group_count(store::ShardEngine& engine,
                                                                             const std::vector<GroupSpec>& specs,
                                                                             uint64_t n_groups) {
  using Out = std::optional<std::vector<uint64_t>>;
  if (n_groups == 0 || specs.empty()) return Out{};
  if (!column_precheck(engine)) return Out{};
  std::vector<ColumnBlock> blocks;
  blocks.reserve(specs.size());
  // One block that cannot answer ends the whole count, since a row needs its value from every
  // spec's column.
  for (const GroupSpec& spec : specs) {
    io_conveyor::IoResult<std::optional<ColumnBlock>> block = current_block(engine, spec.key, true);
    if (!block.ok()) return block.error();
    if (!block.value()) return Out{};
    blocks.push_back(std::move(*block.value()));
  }
  return column_blocks_group_count(blocks, specs, n_groups, engine.store->columns.maps);
}

// `blocks` must not be empty and must follow the order of `specs`. The path, file size and slot
// count are taken from the first block for all of them.
io::IoResult<std::optional<std::vector<uint64_t>>> column_blocks_group_count(const std::vector<ColumnBlock>& blocks,
                                                                             const std::vector<GroupSpec>& specs,
                                                                             uint64_t n_groups, store::ColumnMapCache& maps) {
  using Counts = std::vector<uint64_t>;
  using Out = std::optional<Counts>;
  std::vector<uint64_t> offsets;
  for (const ColumnBlock& b : blocks) offsets.push_back(b.offset);
  const ColumnBlock* first = &blocks.front();
  const uint64_t n = first->slot_count;
  const uint64_t lines = column_value_lines(n);
  // With no rows the zeros are answered before the store is mapped, so a store that is gone makes
  // no difference here.
  if (lines == 0) return Out{Counts(n_groups, 0)};
  io_conveyor::IoResult<std::optional<store::ColumnMappingRef>> mapped = map_store(maps, first->path);
  if (!mapped.ok()) return mapped.error();
  if (!mapped.value()) return Out{};
  const store::ColumnMappingRef map = *mapped.value();
  // The extent every spec's block holds, within the file and its mapping.
  uint64_t m = 64 * first->region_containers;
  const uint64_t size = std::min(first->file_size, map->len);
  // An offset past the end gives 0 and not a wrapped difference. With 20480 bytes, a region of
  // 8192 and offsets 0, 8192 and 16384, the last block leaves 4096, and all three are read that
  // far.
  for (uint64_t o : offsets) m = std::min(m, size > o ? size - o : 0);
  if (m < kPage) return Out{Counts(n_groups, 0)};
  m = m / kPage * kPage;

  const size_t k = specs.size();
  std::vector<Counts> partials;
  // Each task holds n_groups counters of 8 bytes. The partials are sized by the same split that
  // run_column_ranges uses, so the index i of a range is its place in them.
  const uint64_t tasks = grouped_tasks(n_groups * 8);
  partials.resize(column_range_split(m, tasks).size());
  run_column_ranges(m, tasks, [&](size_t i, uint64_t start, uint64_t end) {
    Counts counts(n_groups, 0);
    std::vector<const uint8_t*> lines_of(k);
    uint64_t values[kGroupSpecsMax];
    // Container 0 of a block is its header, so container c holds line c - 1 and its rows start at
    // 7 * (c - 1).
    for (uint64_t c = std::max<uint64_t>(start / 64, 1); c < end / 64; ++c) {
      if (c - 1 >= lines) break;
      const uint8_t* lead = map->addr + offsets[0] + 64 * c;
      if ((lead[0] & 0xF0) != kColumnLineKind) continue;
      for (size_t s = 0; s < k; ++s) lines_of[s] = map->addr + offsets[s] + 64 * c;
      for (uint64_t slot = 0; slot < kValuesPerLine; ++slot) {
        // Cuts the last line at n: with n = 17, container 3 starts at row 14 and its slots 0 to 2
        // are rows 14 to 16, so slot 3 ends it.
        if (kValuesPerLine * (c - 1) + slot >= n) break;
        bool empty = false;
        for (size_t s = 0; s < k; ++s) {
          // The first 8 bytes of a line are its head; the seven values follow.
          values[s] = column_word(lines_of[s] + 8 + 8 * slot);
          empty = empty || values[s] == kColumnEmpty;
        }
        if (empty) continue;
        const uint64_t g = group_number(specs, values);
        // The bound keeps a large or wrapped group number from writing outside the vector.
        if (g < n_groups) ++counts[g];
      }
    }
    partials[i] = std::move(counts);
  });
  Counts total(n_groups, 0);
  for (const Counts& p : partials) {
    for (size_t g = 0; g < std::min<size_t>(p.size(), n_groups); ++g) total[g] += p[g];
  }
  return Out{std::move(total)};
}

}  // namespace orvane_engine::column
