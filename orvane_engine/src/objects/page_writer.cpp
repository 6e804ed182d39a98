/*
 * Writes object pages to the engines' logs in waves, filling one wave's buffer while the wave
 * before it is written. object_pages_write cuts the tasks into waves by size, orders each wave by
 * engine and log offset, and lays its pages out in the buffer in that order. page_wave_runs walks
 * the same order to merge pages that neighbour in a log, so filling and writing must share one
 * order or bytes would land at the wrong offset. A wave is written only once all its fills have
 * succeeded.
 */
#include "orvane_engine/src/objects/page_writer.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>

#include "orvane_engine/src/belt/lent_buffer.hpp"
#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/write/crossing.hpp"

namespace orvane_engine::objects {

// Answers half-open index ranges, cut greedily. If kWaveBytes held 10 pages, sizes 4, 5 and 3
// would give {0, 2} and {2, 3}, as 9 + 3 is over. An entry larger than the limit still gets a
// wave, because a cut needs j > first. No pages, no waves.
std::vector<std::pair<size_t, size_t>> page_waves(std::span<const uint64_t> pages) {
  std::vector<std::pair<size_t, size_t>> waves;
  size_t first = 0;
  uint64_t bytes = 0;
  for (size_t j = 0; j < pages.size(); ++j) {
    const uint64_t b = pages[j] * kPage;
    if (j > first && bytes + b > kWaveBytes) {
      waves.push_back({first, j});
      first = j;
      bytes = 0;
    }
    bytes += b;
  }
  if (first < pages.size()) waves.push_back({first, pages.size()});
  return waves;
}

// Takes one task from each list per round and stops after a round that finds none: lists {a, b, c}
// and {d} give a, d, b, c. Order within a list is kept.
std::vector<PageTask> page_tasks_interleave(std::vector<std::vector<PageTask>> lists) {
  std::vector<PageTask> out;
  for (size_t round = 0;; ++round) {
    bool any = false;
    for (std::vector<PageTask>& l : lists) {
      if (round < l.size()) {
        out.push_back(std::move(l[round]));
        any = true;
      }
    }
    if (!any) return out;
  }
}

namespace {

std::atomic<PageWriteFault> g_fault{nullptr};
// Numbers the wave writes tried while a fault is set; shared by the whole process, like the fault.
std::atomic<uint64_t> g_fault_writes{0};

// Fills one task's region of pages() x 4096 bytes.
std::optional<std::string> fill_task(const PageTask& t, uint8_t* region) {
  const uint64_t len = t.pages() * kPage;
  if (t.kind == PageTask::kPrebuilt) {
    if (t.page.size() != kPage) return "object page writer: a prebuilt page of " + std::to_string(t.page.size()) + " B";
    std::memcpy(region, t.page.data(), kPage);
    return std::nullopt;
  }
  const ObjectLayout& l = t.layout;
  const auto [f, np] = block_pages(l, t.block);
  // Container numbers count through the whole object. With 64 slots a page, a block at page 2 of 3
  // pages in an object of 290 containers ends at e = 290; a task for its pages 1 and 2 starts at h
  // = 192, fills 98 containers or 6272 bytes, and leaves 1920 bytes for pads.
  const uint64_t e = std::min(l.containers(), kPageSlots * (f + np));
  const uint64_t h = kPageSlots * (f + t.first_page);
  const uint64_t end = std::min(std::max(e, kPageSlots * f), kPageSlots * (f + t.end_page));
  uint64_t used = 0;
  if (end > h) {
    // `t.stream` holds this block's bytes alone, so positions in the object's stream are taken
    // relative to the block's start before they index it.
    const uint64_t s0 = object_layout_blocks_body(l, t.block).first;
    const uint64_t from = stream_position(l, h) - s0, to = stream_position(l, end) - s0;
    if (to > t.stream.size() || from > to) {
      return "object page writer: block " + std::to_string(t.block) + " carries " + std::to_string(t.stream.size()) +
             " B, its pages need " + std::to_string(to);
    }
    used = (end - h) * 64;
    if (auto err = object_run_fill({region, used}, l, h, t.head, t.values, t.stream.subspan(from, to - from),
                                   t.generation)) {
      return err;
    }
  }
  // The buffer may hold bytes of an earlier wave or loan, so all that follows the last container
  // must be overwritten, up to the whole region when no container falls in it.
  fill_pads(region + used, region + len);
  return std::nullopt;
}

}  // namespace

void set_page_write_fault(PageWriteFault fault) noexcept {
  g_fault_writes.store(0);
  g_fault.store(fault);
}

std::vector<PageRunOfTasks> page_wave_runs(std::span<const PageTask> tasks, std::span<const size_t> order) {
  std::vector<PageRunOfTasks> runs;
  uint64_t at = 0;
  for (size_t k = 0; k < order.size(); ++k) {
    const PageTask& t = tasks[order[k]];
    const uint64_t n = t.pages();
    if (!runs.empty()) {
      PageRunOfTasks& last = runs.back();
      const PageTask& prev = tasks[order[k - 1]];
      // Two pages at log offset 8192 end at 16384, so a task of the same engine starting there
      // joins them in one run. `at` counts pages in the wave's buffer, not in the log.
      if (prev.engine == t.engine && last.log_offset + last.pages * kPage == t.log_offset) {
        last.pages += n;
        at += n;
        continue;
      }
    }
    runs.push_back({t.engine, t.log_offset, at, n});
    at += n;
  }
  return runs;
}

std::vector<size_t> page_wave_order(std::span<const PageTask> tasks, size_t first, size_t end) {
  std::vector<size_t> order(end - first);
  // The indices point into all of `tasks`, not into the wave.
  for (size_t i = first; i < end; ++i) order[i - first] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (tasks[a].engine != tasks[b].engine) return tasks[a].engine < tasks[b].engine;
    return tasks[a].log_offset < tasks[b].log_offset;
  });
  return order;
}

// Answers the pages written, joiners left out, and 0 for no tasks. After an error, earlier waves
// may already be in the logs.
base::Result<uint64_t> object_pages_write(std::span<ShardEngine* const> engines, std::span<const PageTask> tasks) {
  std::vector<uint64_t> pages(tasks.size()), counted(tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) {
    pages[i] = tasks[i].pages();
    counted[i] = tasks[i].joiner ? 0 : pages[i];
  }
  // Joiners ride in the wave where they fall: the waves are cut as without
  // them.
  const std::vector<std::pair<size_t, size_t>> waves = page_waves(counted);
  // Each wave's buffer holds its tasks by engine and log offset, so pages
  // that neighbour in a log go out as one write: a put of small objects
  // otherwise made one lone page write per block.
  std::vector<std::vector<size_t>> orders(waves.size());
  for (size_t w = 0; w < waves.size(); ++w) orders[w] = page_wave_order(tasks, waves[w].first, waves[w].second);
  uint64_t largest = 1;
  for (const auto& [a, b] : waves) {
    uint64_t n = 0;
    // Joiners do count here, since they take up buffer space; a wave's buffer can therefore be
    // larger than kWaveBytes.
    for (size_t i = a; i < b; ++i) n += pages[i];
    largest = std::max(largest, n);
  }
  // Every byte of a wave's pages is filled before it is written, so the
  // pool's parked buffers serve: fresh huge pages cost the kernel's zeroing
  // on every put.
  belt::LentLoan bufs[2] = {belt::LentLoan(largest * kPage),
                            belt::LentLoan(waves.size() >= 2 ? largest * kPage : kPage)};
  std::vector<std::optional<std::string>> fills(tasks.size());
  uint64_t total = 0;
  // One step more than there are waves, as the last only writes. With two waves: step 0 fills wave
  // 0, step 1 writes it and fills wave 1 in the other buffer, step 2 writes wave 1.
  for (size_t s = 0; s <= waves.size(); ++s) {
    std::optional<base::Status> wrote;
    runtime::Tasks jobs;
    if (s >= 1) {
      // Plain variables, not a structured binding: the tasks below capture them.
      const size_t w = s - 1;
      uint8_t* buf = bufs[(s - 1) % 2].addr();
      jobs.emplace_back([&, w, buf] {
        std::vector<write::TargetPair> targets;
        std::vector<write::PageRun> runs;
        for (const PageRunOfTasks& r : page_wave_runs(tasks, orders[w])) {
          targets.push_back({engines[r.engine], r.log_offset});
          runs.push_back({r.first_page, r.pages});
        }
        if (PageWriteFault fault = g_fault.load()) {
          if (std::optional<std::string> text = fault(g_fault_writes.fetch_add(1))) {
            wrote = base::error(*text);
            return;
          }
        }
        wrote = write::write_run_blocks(targets, runs, buf);
      });
    }
    if (s < waves.size()) {
      // Plain variables, not a structured binding: the tasks below capture them.
      uint8_t* buf = bufs[s % 2].addr();
      uint64_t at = 0;
      for (const size_t i : orders[s]) {
        // Each region is fixed before the jobs run, so the fills share no bytes and may finish in
        // any order.
        uint8_t* region = buf + at * kPage;
        jobs.emplace_back([&, i, region] { fills[i] = fill_task(tasks[i], region); });
        at += pages[i];
      }
    }
    // A lone job runs on this thread. The jobs hold references to `wrote` and `fills`, so either
    // way all of them must be done before the checks below.
    if (jobs.size() >= 2) {
      runtime::worker_pool_start();
      runtime::run_scoped(std::move(jobs));
    } else {
      for (runtime::Task& j : jobs) j();
    }
    if (wrote) {
      if (!wrote->ok()) return base::error(wrote->error());
      for (size_t i = waves[s - 1].first; i < waves[s - 1].second; ++i) total += counted[i];
    }
    if (s < waves.size()) {
      // Checked before the next step, which would write this wave.
      for (size_t i = waves[s].first; i < waves[s].second; ++i) {
        if (fills[i]) return base::error(*fills[i]);
      }
    }
  }
  return total;
}

}  // namespace orvane_engine::objects
