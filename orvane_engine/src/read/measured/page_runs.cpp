/*
 * Turns a page list into runs and reads them through the windows of one leased ring buffer.
 * read_page_runs queues runs in list order, enters the ring, reaps what completed, then visits
 * those windows. window_run ties a window to the run it holds, and the window number travels as
 * the request's user_data, so a completion finds its run in whatever order the device answers.
 * Visits therefore come in completion order, with the run index passed along.
 */
#include "orvane_engine/src/read/measured/page_runs.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/src/panic.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"

namespace orvane_engine::read {

using io::IoError;
using io::IoStatus;

// With max_pages 3, offsets 0, 4096, 8192, 12288, 4096 become runs of 3, 1 and 1 pages: the fourth
// page meets the cap, the fifth steps back. A max_pages of 0 still yields one-page runs.
std::vector<PageRun> cut_page_runs(std::span<const uint64_t> pages, uint64_t max_pages) {
  std::vector<PageRun> runs;
  for (const uint64_t p : pages) {
    if (!runs.empty()) {
      PageRun& r = runs.back();
      if (r.pages < max_pages && p == r.first + r.pages * io::kPageSize) {
        ++r.pages;
        continue;
      }
    }
    runs.push_back(PageRun{p, 1});
  }
  return runs;
}

IoStatus read_page_runs(io::PoolGuard& lease, const RunReads& how, std::span<const PageRun> runs,
                        const RunVisitor& visit) {
  if (runs.empty()) return {};
  // Bounded by depth, run count and what the buffer holds: depth 64 over 10 runs with room for 16
  // windows gives 10.
  const uint64_t windows = std::min<uint64_t>({std::max<uint64_t>(how.in_flight, 1), runs.size(),
                                               lease.buf_len() / how.window_bytes});
  if (windows == 0) {
    base::panic(std::string(how.what) + ": a ring buffer of " + std::to_string(lease.buf_len()) + " B holds no " +
                std::to_string(how.window_bytes) + " B window");
  }
  io::RawRing& ring = lease.ring();
  std::vector<size_t> window_run(windows, 0);
  size_t next = 0;
  uint64_t outstanding = 0;

  const auto queue = [&](uint64_t w) -> IoStatus {
    const PageRun& run = runs[next];
    const uint64_t len = run.pages * io::kPageSize;
    if (len > how.window_bytes) base::panic(std::string(how.what) + ": a run wider than its window");
    io_uring_sqe* sqe = ring.get_sqe();
    if (sqe == nullptr) return IoError::msg("sq full");
    io::prep_lease_read(sqe, lease, how.fd, run.first, w * how.window_bytes, static_cast<uint32_t>(len), w);
    sqe->buf_index = 0;
    window_run[w] = next++;
    ++outstanding;
    runtime::counter_bump(runtime::snapshot[runtime::Snapshot::kDevicePageReads], 1);
    return {};
  };
  const auto queue_wave = [&]() -> IoStatus {
    for (uint64_t w = 0; w < windows && next < runs.size(); ++w) {
      if (IoStatus st = queue(w); !st.ok()) return st;
    }
    return {};
  };

  if (IoStatus st = queue_wave(); !st.ok()) return st;
  std::vector<uint64_t> done;
  while (outstanding > 0) {
    if (auto entered = io::uring_enter_retrying(ring, 1); !entered.ok()) return entered.error();
    done.clear();
    IoStatus failed;
    uint64_t reaped = 0;
    for (io_uring_cqe* cqe = ring.peek_cqe(); cqe != nullptr; cqe = ring.peek_cqe()) {
      const uint64_t w = cqe->user_data;
      const int32_t res = cqe->res;
      ring.cqe_seen();
      ++reaped;
      --outstanding;
      // After a first failure the rest of the batch is still reaped and counted off, but its
      // results are neither judged nor visited.
      if (!failed.ok()) continue;
      if (w >= windows) base::panic(std::string(how.what) + ": a completion for no window");
      if (res < 0) {
        runtime::counter_bump(runtime::integrity_extra[runtime::IntegrityExtra::kPageReadErrors], 1);
        failed = IoError::os(-res);
        continue;
      }
      runtime::disk_read_add(how.disk_key, static_cast<uint64_t>(res));
      const PageRun& run = runs[window_run[w]];
      const uint64_t len = run.pages * io::kPageSize;
      // Bytes the file can supply for this run. With file_end 10000, a one-page run at 8192 holds
      // 1808, so a result of 1808 passes and the other 2288 bytes are zeroed; a run starting past
      // file_end passes with 0.
      const uint64_t held = how.file_end > run.first ? std::min(len, how.file_end - run.first) : 0;
      if (static_cast<uint64_t>(res) == held && held < len) {
        std::memset(lease.buf() + w * how.window_bytes + held, 0, len - held);
      } else if (static_cast<uint64_t>(res) != len) {
        runtime::counter_bump(runtime::integrity_extra[runtime::IntegrityExtra::kShortPageReads], 1);
        failed = IoError::msg("short run read in " + std::string(how.what) + ": " + std::to_string(res) + " of " +
                                  std::to_string(run.pages * io::kPageSize) + " bytes at offset " +
                                  std::to_string(run.first),
                              IoError::Kind::kUnexpectedEof);
        continue;
      }
      done.push_back(w);
    }
    ring.cq_publish();
    runtime::counter_bump(runtime::snapshot[runtime::Snapshot::kPageReadCompletions], reaped);
    if (!failed.ok()) return failed;
    // Visits wait until the batch is reaped without a failure. A window is queued again only after
    // its visit, since the new read overwrites its bytes.
    for (const uint64_t w : done) {
      visit(window_run[w], lease.buf() + w * how.window_bytes);
      if (!how.waves && next < runs.size()) {
        if (IoStatus st = queue(w); !st.ok()) return st;
      }
    }
    if (how.waves && outstanding == 0 && next < runs.size()) {
      if (IoStatus st = queue_wave(); !st.ok()) return st;
    }
  }
  return {};
}

}  // namespace orvane_engine::read
