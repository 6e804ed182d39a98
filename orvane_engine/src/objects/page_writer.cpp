#include "orvane_engine/src/objects/page_writer.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>

#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/write/crossing.hpp"

namespace orvane_engine::objects {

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
  const uint64_t e = std::min(l.containers(), kPageSlots * (f + np));
  const uint64_t h = kPageSlots * (f + t.first_page);
  const uint64_t end = std::min(std::max(e, kPageSlots * f), kPageSlots * (f + t.end_page));
  uint64_t used = 0;
  if (end > h) {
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
  fill_pads(region + used, region + len);
  return std::nullopt;
}

}  // namespace

void set_page_write_fault(PageWriteFault fault) noexcept {
  g_fault_writes.store(0);
  g_fault.store(fault);
}

base::Result<uint64_t> object_pages_write(std::span<ShardEngine* const> engines, std::span<const PageTask> tasks) {
  std::vector<uint64_t> pages(tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) pages[i] = tasks[i].pages();
  const std::vector<std::pair<size_t, size_t>> waves = page_waves(pages);
  uint64_t largest = 1;
  for (const auto& [a, b] : waves) {
    uint64_t n = 0;
    for (size_t i = a; i < b; ++i) n += pages[i];
    largest = std::max(largest, n);
  }
  io::PageBuf bufs[2] = {io::page_buf_alloc(largest * kPage),
                         io::page_buf_alloc(waves.size() >= 2 ? largest * kPage : kPage)};
  std::vector<std::optional<std::string>> fills(tasks.size());
  uint64_t total = 0;
  for (size_t s = 0; s <= waves.size(); ++s) {
    std::optional<base::Status> wrote;
    worker_pool::Tasks jobs;
    if (s >= 1) {
      // Plain variables, not a structured binding: the tasks below capture them.
      const size_t a = waves[s - 1].first, b = waves[s - 1].second;
      uint8_t* buf = bufs[(s - 1) % 2].addr();
      jobs.emplace_back([&, a, b, buf] {
        std::vector<shard::TargetPair> targets;
        std::vector<shard::PageRun> runs;
        uint64_t at = 0;
        for (size_t i = a; i < b; ++i) {
          targets.push_back({engines[tasks[i].engine], tasks[i].log_offset});
          runs.push_back({at, pages[i]});
          at += pages[i];
        }
        if (PageWriteFault fault = g_fault.load()) {
          if (std::optional<std::string> text = fault(g_fault_writes.fetch_add(1))) {
            wrote = base::error(*text);
            return;
          }
        }
        wrote = shard::write_run_blocks(targets, runs, buf);
      });
    }
    if (s < waves.size()) {
      // Plain variables, not a structured binding: the tasks below capture them.
      const size_t a = waves[s].first, b = waves[s].second;
      uint8_t* buf = bufs[s % 2].addr();
      uint64_t at = 0;
      for (size_t i = a; i < b; ++i) {
        uint8_t* region = buf + at * kPage;
        jobs.emplace_back([&, i, region] { fills[i] = fill_task(tasks[i], region); });
        at += pages[i];
      }
    }
    if (jobs.size() >= 2) {
      worker_pool::worker_pool_start();
      worker_pool::run_scoped(std::move(jobs));
    } else {
      for (worker_pool::Task& j : jobs) j();
    }
    if (wrote) {
      if (!wrote->ok()) return base::error(wrote->error());
      for (size_t i = waves[s - 1].first; i < waves[s - 1].second; ++i) total += pages[i];
    }
    if (s < waves.size()) {
      for (size_t i = waves[s].first; i < waves[s].second; ++i) {
        if (fills[i]) return base::error(*fills[i]);
      }
    }
  }
  return total;
}

}  // namespace orvane_engine::objects
