// Whole-buffer positional reads and writes: the loops every file writer of
// the engine needs around pread/pwrite (short transfers, EINTR). A read that
// meets the end of the file and a write the kernel takes nothing of are
// errors of their own kind, so callers can tell them from OS failures.
//
// Thread-safety: pure functions of their arguments and the descriptor.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "io_conveyor/src/ring.hpp"

namespace orvane_engine::io {

// pwrite's signature, so that tests can put a failing writer in its place.
using PwriteFn = ssize_t (*)(int fd, const void* buf, size_t count, off_t offset);

// open(2)'s signature without the varargs, so that tests can refuse opens.
using OpenFn = int (*)(const char* path, int flags, mode_t mode);
int kernel_open(const char* path, int flags, mode_t mode);

// Opens `path` with the caller's flags plus O_DIRECT and O_CLOEXEC: a
// descriptor, or -1 with errno kept. Counts the open in the snapshot block as
// taken or refused. Callers fall back to a buffered open or report on their
// own.
int open_direct_counted(const char* path, int flags, mode_t mode, OpenFn open = kernel_open);

// Reads exactly `len` bytes at `offset`; the end of the file first is
// kUnexpectedEof "failed to fill whole buffer".
io_conveyor::IoStatus pread_exact(int fd, uint8_t* dst, uint64_t len, uint64_t offset);

// Whether anything is at `path` (stat succeeds).
bool path_exists(const std::string& path);

// The file's size by statx, else fstat.
io_conveyor::IoResult<uint64_t> file_size(int fd);

// Writes all `len` bytes at `offset`; a write of nothing is kWriteZero
// "failed to write whole buffer".
io_conveyor::IoStatus pwrite_all(int fd, const uint8_t* src, uint64_t len, uint64_t offset, PwriteFn pwrite = ::pwrite);

}  // namespace orvane_engine::io
