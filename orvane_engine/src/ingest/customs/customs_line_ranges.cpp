/*
 * Cuts a byte range of a file into pieces that begin at line starts. Nominal cuts are placed every
 * chunk_bytes, then threads move each one forward to the byte after the next newline with
 * scan_cut. Their outcomes sit in a vector indexed by cut, which is read only after all threads
 * are joined, so the result does not depend on which thread finished first. The boundaries are
 * then merged into pieces, and the list is checked to cover the range without gaps before it is
 * answered.
 */
#include "orvane_engine/src/ingest/customs/customs_line_ranges.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "base/src/panic.hpp"
#include "io_conveyor/src/lib.hpp"

namespace orvane_engine::ingest {
namespace {

inline constexpr uint64_t kPage = 4096;

struct CutOutcome {
  std::optional<uint64_t> boundary;
  std::optional<std::string> error;
};

// Sums that would overflow become UINT64_MAX, so comparisons with the range end see them as past
// it instead of wrapped to a small offset.
uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// The window after a cut is read a step at a time and the search ends at
// its first newline: a cut costs the distance to its line end, not the line
// bound (up to 16 MiB) at every cut.
inline constexpr uint64_t kScanStep = 64 * 1024;

// Finds the first line start at or after d, which must be at least 1. The outcome holds a
// boundary, an error, or neither when no further line starts before end. The buffer must hold
// kScanStep bytes and is reused between cuts.
CutOutcome scan_cut(int fd, const std::string& path, uint64_t d, uint64_t end, uint64_t line_bound,
                    const CustomsSys& sys, io_conveyor::AlignedBuf& buf) {
  const uint64_t w = std::min(end, sat_add(d, line_bound));
  uint64_t at = (d - 1) & ~(kPage - 1);  // page-aligned offset of the next read
  // The search starts one byte before the cut, because a newline at d - 1 means d already begins a
  // line. For d 10000 the read starts at 8192 and the search at 9999.
  uint64_t from = d - 1;                  // the first byte not yet searched
  while (from < w) {
    // Rounded up to whole pages for O_DIRECT, so a read may pass w; upto keeps the search inside
    // the window.
    const uint64_t want = std::min<uint64_t>(kScanStep, ((w - at) + kPage - 1) & ~(kPage - 1));
    ssize_t got;
    do {
      got = sys.pread(fd, buf.data(), want, static_cast<off_t>(at));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return {std::nullopt, customs_os_text(errno)};
    const uint64_t reached = at + static_cast<uint64_t>(got);
    const uint64_t upto = std::min(w, reached);
    if (upto > from) {
      const uint8_t* base = buf.data() + (from - at);
      const void* nl = std::memchr(base, '\n', upto - from);
      if (nl != nullptr) {
        const uint64_t p = from + static_cast<uint64_t>(static_cast<const uint8_t*>(nl) - base);
        // A newline that is the last byte of the range starts no new line, so the cut is dropped
        // and the piece before it runs on.
        if (p + 1 < end) return {p + 1, std::nullopt};
        return {};
      }
    }
    // A short read is accepted only if it reached w, as happens at the end of the file. Otherwise
    // bytes would go unsearched and a newline could be missed.
    if (reached < w && static_cast<uint64_t>(got) < want) {
      return {std::nullopt, "customs read " + path + ": a short read while looking for a line end after byte " +
                                std::to_string(d) + " (read to byte " + std::to_string(reached) + ", wanted " +
                                std::to_string(w) + ")"};
    }
    from = upto;
    // Reaching this point with bytes still to search means a full read of whole pages, so the next
    // offset stays page-aligned.
    at = reached;
  }
  // No newline was found. With d 100 and bound 50, an end of 140 only means the last line runs to
  // the end and the cut is dropped; an end of 200 means the line is over the bound.
  if (sat_add(d, line_bound) < end) {
    return {std::nullopt, "customs read " + path + ": no newline within " + std::to_string(line_bound) +
                              " bytes after byte " + std::to_string(d) +
                              ": a line longer than the bound is refused by name"};
  }
  return {};
}

}  // namespace

base::Result<std::vector<std::pair<uint64_t, uint64_t>>> customs_line_ranges(const std::string& path, uint64_t start,
                                                                             uint64_t chunk_bytes, uint64_t line_bound,
                                                                             uint64_t byte_limit, uint64_t width,
                                                                             const CustomsSys& sys) {
  using Pieces = std::vector<std::pair<uint64_t, uint64_t>>;
  auto refused = [&path](const std::string& inner) { return base::error("customs read " + path + ": " + inner); };
  if (line_bound < 1 || line_bound > kMaxLineBound) {
    return refused("the line bound " + std::to_string(line_bound) + " must be in 1..=" + std::to_string(kMaxLineBound));
  }
  base::Result<CustomsFd> fd = customs_open_direct(path, CustomsMode::kRead, sys);
  if (!fd.ok()) return base::error(fd.take_error());
  const int raw = fd.value().get();
  base::Result<uint64_t> size = customs_regular_size(raw, path, CustomsMode::kRead, sys);
  if (!size.ok()) return base::error(size.take_error());
  // The caller's 0 means no limit, but customs_range_end refuses a limit of 0, so it is turned
  // into an empty optional.
  base::Result<uint64_t> end_r = customs_range_end(
      raw, path, size.value(), byte_limit == 0 ? std::nullopt : std::optional<uint64_t>(byte_limit), sys);
  if (!end_r.ok()) return base::error(end_r.take_error());
  const uint64_t end = end_r.value();
  if (end < start) {
    return refused("the first range starts at byte " + std::to_string(start) + ", beyond the end of the range (" +
                   std::to_string(end) + " bytes)");
  }
  // An empty range answers before chunk_bytes is looked at; the zero test that follows must
  // precede the division.
  if (start == end) return Pieces{};
  if (chunk_bytes == 0) return refused("chunk_bytes 0 cannot cut a range (a piece holds at least one byte)");
  // There are at most k + 1 pieces, so the bound is applied before any cut is stored. 10 bytes in
  // chunks of 4 give k 2, cuts 4 and 8, and up to three pieces.
  const uint64_t k = (end - start) / chunk_bytes;
  if (k >= kMaxLineRanges) {
    return refused("chunk_bytes " + std::to_string(chunk_bytes) + " would cut " + std::to_string(end - start) +
                   " bytes into " + std::to_string(k) + " or more ranges, over the " + std::to_string(kMaxLineRanges) +
                   " bound");
  }
  std::vector<uint64_t> cuts;
  for (uint64_t c = sat_add(start, chunk_bytes); c < end; c = sat_add(c, chunk_bytes)) cuts.push_back(c);
  if (cuts.empty()) return Pieces{{start, end}};

  std::vector<CutOutcome> outcomes(cuts.size());
  // At least one share and no more than there are cuts; a width of 0 counts as 1.
  const uint64_t threads = std::min<uint64_t>(cuts.size(), std::max<uint64_t>(width, 1));
  std::atomic<bool> panicked{false};
  // The lowest cut index that failed so far: cuts past it are not scanned,
  // since the answer is the first failure in file order.
  std::atomic<uint64_t> first_failed{UINT64_MAX};
  {
    // Each thread writes only the outcomes of its own cut indices.
    auto share = [&](uint64_t t) {
      try {
        io_conveyor::AlignedBuf buf(kScanStep);
        // Shares are interleaved: with 7 cuts and 3 threads, share 0 takes cuts 0, 3 and 6.
        for (uint64_t i = t; i < cuts.size(); i += threads) {
          // Cuts below the failed index are still scanned, since one of them may fail too and must
          // then be the one reported. A stale value costs only extra scans.
          if (i > first_failed.load(std::memory_order_relaxed)) break;
          outcomes[i] = scan_cut(raw, path, cuts[i], end, line_bound, sys, buf);
          if (outcomes[i].error) {
            uint64_t seen = first_failed.load(std::memory_order_relaxed);
            // Lowers the shared minimum. A failed exchange reloads seen, and the loop ends once i
            // is stored or an index no greater than i is there.
            while (i < seen && !first_failed.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
            }
          }
        }
      } catch (...) {
        // An exception leaving a thread's function would end the process through std::terminate,
        // so it is noted here and raised as a panic after the join.
        panicked.store(true, std::memory_order_relaxed);
      }
    };
    std::vector<std::thread> pool;
    pool.reserve(threads);
    uint64_t started = 0;
    for (; started < threads; ++started) {
      try {
        pool.emplace_back(share, started);
      } catch (...) {
        break;  // the shares of threads that could not start run here
      }
    }
    for (uint64_t t = started; t < threads; ++t) share(t);
    for (std::thread& th : pool) th.join();
  }
  if (panicked.load()) base::panic("a customs boundary-scan thread panicked");
  for (const CutOutcome& o : outcomes) {
    if (o.error) return base::error(*o.error);
  }
  std::vector<uint64_t> starts{start};
  for (const CutOutcome& o : outcomes) {
    // Cuts inside one long line all find the same boundary, so only a larger one is added. With
    // cuts 10, 20 and 30 and the next newline at 34, each finds 35 and one piece start is kept.
    if (o.boundary && *o.boundary < end && *o.boundary > starts.back()) starts.push_back(*o.boundary);
  }
  Pieces pieces;
  pieces.reserve(starts.size());
  for (size_t i = 0; i < starts.size(); ++i) pieces.emplace_back(starts[i], i + 1 < starts.size() ? starts[i + 1] : end);
  // Each piece must be non-empty and begin where the previous one ended; otherwise readers would
  // skip or repeat bytes.
  uint64_t expect = start;
  for (const auto& [a, b] : pieces) {
    if (a != expect || b <= a) {
      return refused("the range list does not tile the file (a range at " + std::to_string(a) + " of " +
                     std::to_string(b - a) + " bytes after byte " + std::to_string(expect) + ")");
    }
    expect = b;
  }
  if (expect != end) {
    return refused("the range list ends at byte " + std::to_string(expect) + ", not at the end of the range (" +
                   std::to_string(end) + ")");
  }
  return pieces;
}

}  // namespace orvane_engine::ingest
