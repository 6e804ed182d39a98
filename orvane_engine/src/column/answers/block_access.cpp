/*
 * Gives column answers their inputs: a column block that matches the store's current image, a
 * mapping of a store file, and a way to spread a scan over the worker pool. An absent result is an
 * empty optional, kept apart from an I/O error, so callers must check both.
 */
#include "orvane_engine/src/column/answers/block_access.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/src/panic.hpp"
#include "orvane_engine/src/runtime/pool_sizing.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"
#include "orvane_engine/src/column/column_format.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::column {

io_conveyor::IoResult<std::optional<ColumnBlock>> current_block(store::ShardEngine& engine, uint64_t key, bool values) {
  using Out = std::optional<ColumnBlock>;
  io_conveyor::IoResult<Out> gate = column_gate(engine, key);
  if (!gate.ok()) return gate.error();
  Out& block = gate.value();
  const uint64_t watermark = engine.store->image.image_watermark.load(std::memory_order_acquire);
  // A block counts only if built at exactly the image's watermark: with the image at 7, a block at
  // 6 is answered as absent. Watermark 0 never matches.
  if (!block || !block->usable || watermark == 0 || block->header.watermark != watermark) return Out{};
  if (values && block->header.kind == kColumnKindBits) return Out{};
  return std::move(block);
}

io_conveyor::IoResult<std::optional<store::ColumnMappingRef>> map_store(store::ColumnMapCache& maps, const std::string& path) {
  using Out = std::optional<store::ColumnMappingRef>;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      // A file that does not exist is an absent answer, not an error, and the cache is told to
      // forget.
      maps.forget();
      return Out{};
    }
    return io_conveyor::IoError::os(errno);
  }
  io_conveyor::IoResult<store::ColumnMappingRef> map = maps.get(fd);
  ::close(fd);
  if (!map.ok()) return map.error();
  return Out{std::move(map.value())};
}

std::vector<std::pair<uint64_t, uint64_t>> run_column_ranges(uint64_t extent, uint64_t tasks,
                                                             const std::function<void(size_t, uint64_t, uint64_t)>& task) {
  const auto ranges = column_range_split(extent, tasks);
  // Plain bools, not vector<bool>: tasks set neighbouring entries concurrently, and packed bits
  // would race.
  std::unique_ptr<bool[]> ran(new bool[ranges.size()]());
  runtime::Tasks batch;
  batch.reserve(ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    // i is captured by value because the loop moves on before the task runs.
    batch.emplace_back([&, i] {
      task(i, ranges[i].first, ranges[i].second);
      ran[i] = true;
    });
  }
  runtime::worker_pool_start();
  runtime::run_scoped_or_inline(std::move(batch), 0, 0);
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (!ran[i]) base::panic("the gate ran every column range");
  }
  return ranges;
}

uint64_t grouped_tasks(uint64_t per_task) {
  const uint64_t width = std::max<uint64_t>(runtime::pool_size_once().width, 1);
  // A per_task of a quarter of kGroupPartialBytes fits 4 tasks, so a width of 8 yields 4; one
  // larger than the whole limit still gets 1.
  const uint64_t fit = std::max<uint64_t>(1, kGroupPartialBytes / std::max<uint64_t>(per_task, 1));
  return std::min(width, fit);
}

}  // namespace orvane_engine::column
