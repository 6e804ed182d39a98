// The object page writer: fills and writes the pages of owned objects into
// log extents the caller reserved (a Crossing), pipelined: the tasks are cut
// into waves of at most 128 MiB, and while one wave is written the next is
// filled, each in its own buffer, both on the worker pool.
//
// Reservation, commit and abort are the caller's; a failure leaves what was
// written in the extents for the caller's abort to seal.
//
// Thread-safety: one call per caller; its jobs touch disjoint buffer regions.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <utility>
#include <vector>

#include "base/src/result.hpp"
#include "orvane_engine/src/objects/routing.hpp"
#include "orvane_engine/src/objects/run_format.hpp"

namespace orvane_engine::objects {

inline constexpr uint64_t kWaveBytes = 0x8000000;  // 128 MiB
inline constexpr uint64_t kTaskPages = 4096;       // a run-range task's most pages

struct PageTask {
  enum Kind : uint8_t { kPrebuilt, kRunRange } kind = kRunRange;
  std::span<const uint8_t> page;  // prebuilt: the 4096 bytes
  size_t engine = 0;              // index into the caller's engines
  uint64_t log_offset = 0;        // where the task's first page goes
  // Run range: pages [first_page, end_page) of block `block`.
  std::span<const uint64_t> values;
  std::span<const uint8_t> stream;  // the block's bytes, from its first byte
  uint64_t first_page = 0;
  uint64_t end_page = 0;
  std::array<uint8_t, 64> head{};
  ObjectLayout layout;
  uint32_t block = 0;
  uint32_t generation = 0;
  // Written only to join its neighbours into one write (pads where a later
  // write of the put goes): not counted among the pages written, and the
  // waves are cut as if it were not there.
  bool joiner = false;

  uint64_t pages() const { return kind == kPrebuilt ? 1 : end_page - first_page; }
};

// Consecutive waves [first, end) in task order: a new wave starts before a
// task that would take a non-empty wave past 128 MiB.
std::vector<std::pair<size_t, size_t>> page_waves(std::span<const uint64_t> pages);

// The run-range task lists of several blocks merged round-robin: the first
// task of every list, then the second, and so on.
std::vector<PageTask> page_tasks_interleave(std::vector<std::vector<PageTask>> lists);

// The writes of one wave: its tasks in `order` (page_wave_order: by engine,
// then log offset) laid out one after the other in the wave's buffer, tasks
// whose pages follow each other in one engine's log joined into one run.
struct PageRunOfTasks {
  size_t engine = 0;
  uint64_t log_offset = 0;
  uint64_t first_page = 0;  // in the wave's buffer
  uint64_t pages = 0;
};
std::vector<size_t> page_wave_order(std::span<const PageTask> tasks, size_t first, size_t end);
std::vector<PageRunOfTasks> page_wave_runs(std::span<const PageTask> tasks, std::span<const size_t> order);

// A test's fault in place of a device failure: when installed, it is asked
// before every wave write with the number of wave writes made since it was
// installed, and a text it answers fails that write.
using PageWriteFault = std::optional<std::string> (*)(uint64_t nth);
void set_page_write_fault(PageWriteFault fault) noexcept;

// Fills and writes every task; answers the pages written (joiners left out).
base::Result<uint64_t> object_pages_write(std::span<ShardEngine* const> engines, std::span<const PageTask> tasks);

}  // namespace orvane_engine::objects
