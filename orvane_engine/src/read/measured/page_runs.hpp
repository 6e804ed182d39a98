// Page runs read through one leased ring: the device side of the ring, band
// and coalesced reads.
//
// A page list is cut into runs of consecutive pages in list order (an entry
// that repeats or goes backwards starts a new run). read_page_runs reads
// each run with one request into a window of the ring's registered buffer,
// keeps up to `in_flight` requests going, and hands each completed run's
// window to the visitor before the window takes another run. In wave mode a
// window is refilled only once every request of the wave came back.
//
// A completion shorter than its request is an error, never folded: the
// window's tail would still hold whatever an earlier read left there. Only
// a run that reaches past `file_end` may come back short, by exactly the
// missing bytes, and its window's tail is zeroed before the visit.
// Interrupted enters are entered again.
//
// Thread-safety: the lease is the caller's alone for the call.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "orvane_engine/src/io/ring.hpp"

namespace orvane_engine::read {

struct PageRun {
  uint64_t first = 0;  // byte offset of the first page
  uint64_t pages = 0;
  bool operator==(const PageRun&) const = default;
};

inline constexpr uint64_t kRunMaxPages = 256;

std::vector<PageRun> cut_page_runs(std::span<const uint64_t> pages, uint64_t max_pages = kRunMaxPages);

struct RunReads {
  int fd = -1;
  uint64_t window_bytes = 0;  // each request's window; every run must fit
  uint64_t in_flight = 1;     // requests at once, at least 1
  bool waves = false;
  uint64_t file_end = ~uint64_t{0};  // bytes the file holds: a run may come back short only past them
  uint64_t disk_key = 0;      // the belt file key the per-disk byte count goes to
  const char* what = "";      // names the reader in the short-read text
};

using RunVisitor = std::function<void(size_t run, const uint8_t* window)>;

// "sq full" when a request finds no free submission entry, the OS error of
// a failed enter or of a negative completion (counted as a failed page
// read), "short run read in {what}: ..." for a short completion.
io::IoStatus read_page_runs(io::PoolGuard& lease, const RunReads& how, std::span<const PageRun> runs,
                            const RunVisitor& visit);

}  // namespace orvane_engine::read
