// The reader of safetensors headers: a u64 little-endian length N, N bytes of
// JSON naming each tensor's dtype, shape and data offsets, then the data area
// at 8 + N.
//
// The answer owns the file, open read-only, so that the model store can read
// tensor bytes later without opening it again. Every failure closes the file
// and answers a text. No relation between shape, dtype and byte length, nor
// between the offsets and the file's length, is checked here: the readers of
// tensor data check what they use.
//
// Thread-safety: pure functions of their arguments and the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/result.hpp"

namespace orvane_engine::ingest {

struct TensorEntry {
  std::string name;
  std::string dtype;  // as written
  std::vector<uint64_t> shape;
  uint64_t begin = 0;  // relative to the data area
  uint64_t end = 0;
};

// An owned read-only descriptor; closed when dropped.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) noexcept : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(o.release()) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();
  int get() const noexcept { return fd_; }
  int release() noexcept {
    const int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

struct SafetensorsHeader {
  uint64_t data_start = 0;  // 8 + N
  OwnedFd fd;
  std::vector<TensorEntry> tensors;  // header order, "__metadata__" left out, duplicates kept
};

base::Result<SafetensorsHeader> safetensors_header_read(const std::string& path);

// Parses a header from the first 8 + N bytes of a file (`bytes`); the tensor
// list, or the refusal.
base::Result<std::vector<TensorEntry>> safetensors_header_parse(std::string_view bytes);

// The engine's number for a dtype name (exact, case-sensitive); 0 for a name
// it does not know.
uint32_t dtype_code_of(std::string_view dtype) noexcept;

// Bytes per element of a dtype the export geometry can cut into rows.
std::optional<uint64_t> dtype_element_size(std::string_view dtype) noexcept;

}  // namespace orvane_engine::ingest
