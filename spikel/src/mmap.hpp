// The weight sidecar loader: one whole-file read of a raw bit matrix.
//
// The file is read once with O_DIRECT into a 4096-aligned buffer through a
// private io_uring ring (all chunks in flight at once); when any step of that
// refuses, the file is read again through ordinary buffered I/O. Nothing
// outlives a call: each load owns its descriptors, ring and buffer, so any
// number of threads may load the same files at once.
//
// A file that cannot be opened or read, that is empty, or that is not a
// regular file is an error with a text that names the file, never an
// all-zero image. Only a regular file is read, and never past the size that
// fstat gives.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "io_conveyor/src/ring.hpp"

namespace spikel {

// Geometry of the direct read of a file of `size` bytes (size >= 1).
struct SidecarGeometry {
  uint64_t buffer_bytes;  // B: size rounded up to 4096, at least 4096
  uint64_t chunk_bytes;   // C: smallest power of two >= 4096 with ceil(size / C) <= 64
  uint64_t chunks;        // K: ceil(size / C), 1 to 64
  unsigned ring_entries;  // E: 4 when K = 1, else the next power of two >= K, in [4, 4096]
};

SidecarGeometry sidecar_geometry(uint64_t size) noexcept;

enum class SidecarRead { direct, buffered };

// The file's bytes, owned by the caller. A direct image lies at the start of
// a 4096-aligned buffer of B bytes whose bytes past the file are zero.
class SidecarImage {
 public:
  static SidecarImage direct(uint8_t* aligned, uint64_t size, SidecarGeometry geometry) noexcept;
  static SidecarImage buffered(std::vector<uint8_t> bytes) noexcept;

  std::span<const uint8_t> bytes() const noexcept { return {data_, size_}; }
  uint64_t size() const noexcept { return size_; }
  SidecarRead read() const noexcept { return read_; }
  // The geometry of the direct read; meaningful for SidecarRead::direct only.
  const SidecarGeometry& geometry() const noexcept { return geometry_; }
  // For a buffered image: why the direct read was given up ("snn weight sq
  // full", "snn weight sidecar short O_DIRECT read", "open O_DIRECT: <strerror>
  // (os error N)", "ring setup: ...", ...). Empty for a direct image.
  const std::string& direct_refusal() const noexcept { return direct_refusal_; }
  void set_direct_refusal(std::string text) { direct_refusal_ = std::move(text); }

 private:
  struct Free {
    void operator()(uint8_t* p) const noexcept { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> aligned_;
  std::vector<uint8_t> plain_;
  const uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
  SidecarRead read_ = SidecarRead::buffered;
  SidecarGeometry geometry_{};
  std::string direct_refusal_;
};

enum class SidecarErrorKind {
  invalid_input,  // the path holds a NUL byte, or names no regular file
  invalid_data,   // the file is empty
  os,             // open, fstat or read failed; os_error holds errno
};

struct SidecarError {
  SidecarErrorKind kind;
  int os_error;      // errno for SidecarErrorKind::os, else 0
  std::string text;  // "sidecar: <path>: ..." (see sidecar_load)
};

class SidecarLoad {
 public:
  SidecarLoad(SidecarImage image) : v_(std::move(image)) {}  // NOLINT: implicit by design
  SidecarLoad(SidecarError error) : v_(std::move(error)) {}  // NOLINT
  bool ok() const noexcept { return v_.index() == 0; }
  const SidecarImage& image() const { return std::get<0>(v_); }
  const SidecarError& error() const { return std::get<1>(v_); }
  SidecarImage& image_mut() { return std::get<0>(v_); }

 private:
  std::variant<SidecarImage, SidecarError> v_;
};

// The file calls of a load, with the C library's convention (-1 and errno).
// Tests swap single entries to make the kernel refuse.
struct SidecarSys {
  io_conveyor::RingSys ring;
  int (*open)(const char* path, int flags);
  int (*fstat)(int fd, struct stat* st);
  int (*fcntl)(int fd, int cmd, int arg);
  ssize_t (*read)(int fd, void* buf, size_t count);
  int (*close)(int fd);
};

const SidecarSys& kernel_sidecar_sys() noexcept;

// Loads the whole file at `path` (UTF-8 text).
//
// Errors, with their texts:
//   a NUL byte in the path          invalid_input  "sidecar: path has interior NUL"
//   open/fstat/fcntl/read failed    os             "sidecar: <path>: <strerror> (os error <errno>)"
//   a directory                     os             "sidecar: <path>: Is a directory (os error 21)"
//   any other non-regular file      invalid_input  "sidecar: <path>: not a regular file (<kind>)",
//                                                  <kind> one of "character device", "block device",
//                                                  "FIFO", "socket", "file of unknown type"
//   fstat gives a size of 0         invalid_data   "sidecar: <path>: empty weight sidecar"
// The file is opened with O_NONBLOCK, so that no open can block (a FIFO
// without a writer), and is read only when fstat shows a regular file.
// The os and empty errors are those of the buffered read; a refused direct
// read only sends the load to it.
//
// Aborts (throws std::runtime_error "posix_memalign failed") when the aligned
// buffer cannot be allocated.
SidecarLoad sidecar_load(std::string_view path, const SidecarSys& sys = kernel_sidecar_sys());

}  // namespace spikel
