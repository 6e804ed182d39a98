/*
 * Turns a forward-only stream of byte ranges into page-aligned writes through one buffer.
 * direct_run_append places bytes relative to the run's start and calls direct_run_finish when the
 * window fills or a gap is wide enough; the owner finishes the last partial page itself. Both
 * share start and filled, whose sum is the lowest offset the next append may use.
 */
#include "orvane_engine/src/write/direct_append.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/src/panic.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"

namespace orvane_engine::write {

namespace {

constexpr uint64_t kPage = 4096;


uint64_t round_up_page(uint64_t v) { return (v + kPage - 1) / kPage * kPage; }
uint64_t round_down_page(uint64_t v) { return v / kPage * kPage; }

}  // namespace

DirectRun::DirectRun(uint64_t window_bytes, std::optional<uint64_t> write_limit, io::PwriteFn write)
    : limit(write_limit), window(window_bytes), pwrite(write) {
  if (window == 0 || window % kPage != 0) base::panic("a direct run's window is a whole number of pages");
}

io::IoStatus direct_run_finish(DirectRun& run, int fd, uint64_t length) {
  // The zero padding counts against the limit too: with start 8192, length 4096 and limit 10000
  // the flush is refused, however few bytes are filled.
  if (run.limit.has_value() && run.start + length > *run.limit) return io::IoError::os(ENOSPC);
  if (run.buffer.data() == nullptr) base::panic("a run with buffered bytes holds its buffer");
  if (length > run.buffer.size()) base::panic("a direct run flush is longer than its buffer");
  const uint64_t t0 = store::process_clock_ns();
  io::IoStatus written = store::pwrite_all(run.pwrite, fd, run.buffer.data(), length, run.start);
  if (!written.ok()) return written;
  run.flushes += 1;
  run.flush_ns += store::process_clock_ns() - t0;
  std::memset(run.buffer.data(), 0, length);
  run.start += length;
  run.filled = 0;
  return {};
}

io::IoStatus direct_run_append(DirectRun& run, int fd, uint64_t offset, const uint8_t* bytes, uint64_t length) {
  const uint64_t end = run.start + run.filled;
  if (offset < end) {
    return io::IoError::msg("a direct run went BACKWARDS: offset " + std::to_string(offset) + " behind its end " +
                                std::to_string(end) + " (a writer defect, refused by name)",
                            io::IoError::Kind::kInvalidInput);
  }
  if (run.filled == 0) {
    // With start 0 and filled 5000, offset 12288 flushes 8192 bytes and leaves page 8192 a hole;
    // offset 12287 stays in this buffer behind a zero gap.
    run.start = round_down_page(offset);
  } else if (offset >= round_up_page(end) + kPage) {
    // Far enough ahead that the pages between stay a hole.
    if (io::IoStatus s = direct_run_finish(run, fd, round_up_page(run.filled)); !s.ok()) return s;
    run.start = round_down_page(offset);
  }
  uint64_t pos = offset - run.start;
  // The gap reaches past the window. As pos is below window plus one page here, one flush is
  // enough to bring it back inside.
  if (pos >= run.window) {
    if (io::IoStatus s = direct_run_finish(run, fd, run.window); !s.ok()) return s;
    pos -= run.window;
  }
  uint64_t done = 0;
  while (done < length) {
    if (pos == run.window) {
      if (io::IoStatus s = direct_run_finish(run, fd, run.window); !s.ok()) return s;
      pos = 0;
    }
    if (run.buffer.data() == nullptr) run.buffer = io_conveyor::aligned_zeroed_buf(run.window);
    const uint64_t n = std::min(length - done, run.window - pos);
    std::memcpy(run.buffer.data() + pos, bytes + done, n);
    done += n;
    run.filled = pos + n;
    pos = run.filled;
  }
  // Flushed eagerly; if this fails, filled stays at the window and the next append's pos check
  // tries the same write again.
  if (run.filled == run.window) return direct_run_finish(run, fd, run.window);
  return {};
}

io::IoError direct_run_latch_error(DirectRun& run, io::IoError error) {
  if (!run.first_error.has_value()) run.first_error = error.text();
  return error;
}


}  // namespace orvane_engine::write
