// Direct runs: a file opened with O_DIRECT written as a stream of byte ranges
// at non-decreasing offsets.
//
// The bytes gather in one page-aligned, zero-filled buffer and reach the file
// only as whole 4096-byte pages at page-aligned offsets: a full window each
// time the buffer fills, and the last partial page zero-padded when the owner
// finishes the run. A run never seeks backwards; an offset far enough ahead
// flushes what is buffered and leaves a hole. Zeroing what was written keeps
// the tail of a partial page and small gaps zero without a second buffer.
//
// Thread-safety: a run belongs to one writer at a time and has no locks. The
// O_DIRECT open counters are atomic.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "io_conveyor/src/lib.hpp"
#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/store/write_ring.hpp"

namespace orvane_engine::write {

struct DirectRun {
  // A run that flushes `window` bytes at a time (a whole number of pages, at
  // least one; anything else is a writer defect and panics) and, with a
  // limit, never writes past that file offset.
  explicit DirectRun(uint64_t window, std::optional<uint64_t> limit = std::nullopt,
                     io::PwriteFn pwrite = ::pwrite);

  io_conveyor::AlignedBuf buffer;  // absent (null) until the first byte
  std::optional<uint64_t> limit;
  uint64_t window;
  uint64_t start = 0;   // page-aligned file offset of the buffer's first byte
  uint64_t filled = 0;  // buffer bytes in use
  uint64_t flushes = 0;
  uint64_t flush_ns = 0;
  std::optional<std::string> first_error;
  io::PwriteFn pwrite;
};

// direct_run_append: `length` bytes that belong at file offset `offset`. An
// offset behind the run's end is refused by name and changes nothing.
io::IoStatus direct_run_append(DirectRun& run, int fd, uint64_t offset, const uint8_t* bytes, uint64_t length);

// direct_run_finish: writes the first `length` bytes of the buffer at start
// (callers pass filled rounded up to a page), zeroes them, advances start and
// empties the buffer. A limit it would pass fails with ENOSPC and writes
// nothing; a failed write leaves the run as it was.
io::IoStatus direct_run_finish(DirectRun& run, int fd, uint64_t length);

// direct_run_latch_error: keeps the error's text as the run's first error
// unless one is kept already; answers the error.
io::IoError direct_run_latch_error(DirectRun& run, io::IoError error);


}  // namespace orvane_engine::write
