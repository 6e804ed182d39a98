// Whole-file reads for the small files of /proc, /sys and the cgroup tree.
//
// Those files report no size (or a wrong one), so a read goes on to the end
// of the file; a cap bounds what a surprising file can make the caller hold.
// Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/src/result.hpp"

namespace base {

inline constexpr size_t kNoFileCap = SIZE_MAX;

// The text of the regular file at `path` when it holds at most `cap` bytes.
// Otherwise the error, which never names the path: os_error_text of the
// failed open or read (an interrupted read is retried), "not a regular file
// (<kind>)" for a FIFO, a device or a socket (never waited on nor read), or
// "larger than <cap> bytes" once more than `cap` bytes came.
Result<std::string> read_file(const std::string& path, size_t cap = kNoFileCap);

// read_file of `root` + `path`: readers of the machine's files take the root
// of their tree, "" for the real one and a temp dir in a test.
Result<std::string> read_file_under(std::string_view root, std::string_view path, size_t cap = kNoFileCap);

}  // namespace base
