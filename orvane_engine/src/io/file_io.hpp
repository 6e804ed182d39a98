// Whole-buffer positional reads and writes: the loops every file writer of
// the engine needs around pread/pwrite (short transfers, EINTR). A read that
// meets the end of the file and a write the kernel takes nothing of are
// errors of their own kind, so callers can tell them from OS failures.
//
// Thread-safety: pure functions of their arguments and the descriptor.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "io_conveyor/src/ring.hpp"

namespace orvane_engine::io {

// pwrite's signature, so that tests can put a failing writer in its place.
using PwriteFn = ssize_t (*)(int fd, const void* buf, size_t count, off_t offset);

// Reads exactly `len` bytes at `offset`; the end of the file first is
// kUnexpectedEof "failed to fill whole buffer".
io_conveyor::IoStatus pread_exact(int fd, uint8_t* dst, uint64_t len, uint64_t offset);

// Writes all `len` bytes at `offset`; a write of nothing is kWriteZero
// "failed to write whole buffer".
io_conveyor::IoStatus pwrite_all(int fd, const uint8_t* src, uint64_t len, uint64_t offset, PwriteFn pwrite = ::pwrite);

}  // namespace orvane_engine::io
