/*
 * Adds up a value column per group by reading two blocks of one store in step, the same position
 * in each holding the same rows. The engine-level entry gates the group column, then the value
 * column, and passes both blocks on. The block-level one limits the extent to whole pages, has
 * each range task sum into its own 128-bit vector, and adds the vectors at the end. Sums are kept
 * as unsigned 128-bit numbers in two's complement and are split into a signed high and an unsigned
 * low half only for the answer.
 */
#include "orvane_engine/src/column/answers/sum_grouped.hpp"

#include <algorithm>

#include "base/src/panic.hpp"
#include "orvane_engine/src/column/answers/block_access.hpp"
#include "orvane_engine/src/column/column_format.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::column {

namespace {

constexpr uint64_t kPage = 4096;
using u128 = unsigned __int128;

bool is_line(const uint8_t* c) { return (c[0] & 0xF0) == kColumnLineKind; }

}  // namespace

// Zero groups are not refused here; both sum functions panic on them, since the group is a
// remainder by n_groups.
std::optional<std::string> sum_grouped_refusal(uint64_t n_groups) {
  if (n_groups > kColumnGroupsMax) {
    return "n_groups " + std::to_string(n_groups) + " is above the limit of " + std::to_string(kColumnGroupsMax) +
           " groups";
  }
  return std::nullopt;
}

io::IoResult<std::optional<std::vector<GroupSum>>> column_backed_sum_grouped(store::ShardEngine& engine, uint64_t group_key,
                                                                             uint64_t value_key, uint64_t n_groups) {
  using Out = std::optional<std::vector<GroupSum>>;
  if (n_groups == 0) base::panic("n_groups must be > 0");
  if (!column_precheck(engine)) return Out{};
  io_conveyor::IoResult<std::optional<ColumnBlock>> g = current_block(engine, group_key, true);
  if (!g.ok()) return g.error();
  if (!g.value()) return Out{};
  io_conveyor::IoResult<std::optional<ColumnBlock>> v = current_block(engine, value_key, true);
  if (!v.ok()) return v.error();
  if (!v.value()) return Out{};
  return column_blocks_sum_grouped(*g.value(), *v.value(), n_groups, engine.store->columns.maps);
}

// Both blocks must lie in one store: the path and file size of `gb` serve for `vb` as well.
io::IoResult<std::optional<std::vector<GroupSum>>> column_blocks_sum_grouped(const ColumnBlock& gb,
                                                                             const ColumnBlock& vb,
                                                                             uint64_t n_groups, store::ColumnMapCache& maps) {
  using Out = std::optional<std::vector<GroupSum>>;
  if (n_groups == 0) base::panic("n_groups must be > 0");
  const uint64_t og = gb.offset;
  const uint64_t ov = vb.offset;
  // Guards each difference against an offset past the file's end, then rounds down to whole pages.
  // With 10000 bytes left behind each offset and a region of 12288, e is 8192.
  uint64_t e = std::min({gb.file_size > og ? gb.file_size - og : 0, 64 * gb.region_containers,
                         gb.file_size > ov ? gb.file_size - ov : 0}) /
               kPage * kPage;
  if (e == 0) return Out{std::vector<GroupSum>(n_groups)};
  io_conveyor::IoResult<std::optional<store::ColumnMappingRef>> mapped = map_store(maps, gb.path);
  if (!mapped.ok()) return mapped.error();
  if (!mapped.value()) return Out{};
  const store::ColumnMappingRef map = *mapped.value();
  // A store that shrank since the gate looked is read as far as it is mapped.
  e = std::min({e, map->len > og ? (map->len - og) / kPage * kPage : 0, map->len > ov ? (map->len - ov) / kPage * kPage : 0});

  std::vector<std::vector<u128>> partials;
  // A partial sum takes 16 bytes, so at the same number of groups half as many tasks fit the byte
  // limit as for a count.
  const uint64_t tasks = grouped_tasks(n_groups * 16);
  partials.resize(column_range_split(e, tasks).size());
  if (e != 0) {
    run_column_ranges(e, tasks, [&](size_t i, uint64_t start, uint64_t end) {
      std::vector<u128> sums(n_groups, 0);
      for (uint64_t pos = start; pos + 64 <= end; pos += 64) {
        const uint8_t* gc = map->addr + og + pos;
        const uint8_t* vc = map->addr + ov + pos;
        // The seven rows count only when both containers are data lines, as a row needs its group
        // and its value.
        if (!is_line(gc) || !is_line(vc)) continue;
        for (uint64_t slot = 0; slot < kValuesPerLine; ++slot) {
          const uint64_t gv = column_word(gc + 8 + 8 * slot);
          const uint64_t vv = column_word(vc + 8 + 8 * slot);
          // Also what ends the column: no slot is compared with n here, and the build leaves the
          // slots past n in the last line at the empty value.
          if (gv == kColumnEmpty || vv == kColumnEmpty) continue;
          // The cast through int64_t extends the sign: the word 2^64 - 2 adds -2 and not
          // 18446744073709551614. The unsigned addition wraps as two's complement does, and fewer
          // than 2^64 addends of at most 2^63 in size cannot leave the signed 128-bit range. A
          // group value of 10 with n_groups 4 lands in group 2.
          sums[gv % n_groups] += static_cast<u128>(static_cast<__int128>(static_cast<int64_t>(vv)));
        }
      }
      partials[i] = std::move(sums);
    });
  }
  std::vector<u128> total(n_groups, 0);
  for (const auto& p : partials) {
    for (size_t k = 0; k < std::min<size_t>(p.size(), n_groups); ++k) total[k] += p[k];
  }
  std::vector<GroupSum> out(n_groups);
  for (size_t k = 0; k < n_groups; ++k) {
    // A sum of -5 becomes high -1 and low 2^64 - 5.
    out[k] = GroupSum{static_cast<int64_t>(static_cast<uint64_t>(total[k] >> 64)), static_cast<uint64_t>(total[k])};
  }
  return Out{std::move(out)};
}

}  // namespace orvane_engine::column
