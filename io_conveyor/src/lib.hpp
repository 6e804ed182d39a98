// The I/O conveyor: one byte range of one file streamed through a consumer
// as fast as the device allows.
//
// A conveyor runs on its caller's thread (pinned to the job's CPU): it opens
// the file with O_DIRECT (buffered when the file system refuses), keeps up to
// 64 reads of 1 MiB in flight on a private 256-entry ring whose 64 MiB slab is
// registered with the kernel, and hands every completed chunk to the consumer
// while the other reads continue. Chunks reach the consumer in completion
// order, always as whole 64-byte containers; a consumer must not depend on
// the order. Without io_uring the range is read with positioned reads in
// 4 MiB pieces, in file order.
//
// A read that comes back short is the end of the range only when the file
// really ends there; otherwise the rest of that chunk is asked for again.
// No buffer is freed while a read into it may still be running.
//
// Thread-safety: a conveyor owns its ring, slab and descriptor; several run at
// once over disjoint ranges on different threads.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "io_conveyor/src/ring.hpp"

namespace io_conveyor {

inline constexpr uint64_t kConveyorPage = 4096;
inline constexpr uint64_t kConveyorChunk = 1ull << 20;       // one slot, one read
inline constexpr uint32_t kConveyorSlots = 64;               // reads in flight
inline constexpr uint32_t kConveyorRingEntries = 256;
inline constexpr uint64_t kConveyorPreadPiece = 4ull << 20;  // fallback piece

// A zero-filled heap block aligned to 4096 whose size is the request rounded
// up to a multiple of 4096, at least 4096. A refused allocation panics with
// "posix_memalign failed".
class AlignedBuf {
 public:
  AlignedBuf() = default;
  explicit AlignedBuf(uint64_t size);
  AlignedBuf(AlignedBuf&& other) noexcept;
  AlignedBuf& operator=(AlignedBuf&& other) noexcept;
  AlignedBuf(const AlignedBuf&) = delete;
  AlignedBuf& operator=(const AlignedBuf&) = delete;
  ~AlignedBuf();

  uint8_t* data() const noexcept { return data_; }
  uint64_t size() const noexcept { return size_; }

 private:
  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

AlignedBuf aligned_zeroed_buf(uint64_t size);

// The calls a conveyor makes besides the ring's, with the C library's
// conventions; and what it asks of its host.
struct ConveyorSys {
  RingSys ring;
  int (*open)(const char* path, int flags);
  int (*fstat)(int fd, struct stat* st);
  ssize_t (*pread)(int fd, void* buf, size_t count, off_t offset);
  int (*close)(int fd);
  // Pins the calling thread to the job's CPU.
  void (*pin)(uint64_t cpu);
  // Told once per open: true for an O_DIRECT open, false for one whose
  // O_DIRECT open was refused.
  void (*opened)(bool direct);
};
// The kernel's calls; pin and opened do nothing.
const ConveyorSys& plain_conveyor_sys() noexcept;

struct ConveyorJob {
  std::string path;
  uint64_t start = 0;  // rounded down to 4096
  uint64_t end = 0;    // exclusive; rounded down to 4096
  uint64_t cpu = 0;
};

// Called with whole 64-byte containers (a length that is a multiple of 64).
using Consumer = std::function<void(const uint8_t* bytes, size_t len)>;

// Runs the job on the calling thread; the bytes handed to the consumer, or
// the first error.
IoResult<uint64_t> conveyor_run(const ConveyorJob& job, const Consumer& consumer,
                                const ConveyorSys& sys = plain_conveyor_sys());

// Reads [from, end) of `fd` in file order with positioned reads of 4 MiB
// pieces and hands each piece, rounded down to whole containers, to the
// consumer; the bytes handed over. The end of the file before `end` is the
// error "failed to fill whole buffer".
IoResult<uint64_t> conveyor_pread_fill(int fd, uint64_t from, uint64_t end, const Consumer& consumer,
                                       const ConveyorSys& sys = plain_conveyor_sys());

}  // namespace io_conveyor
