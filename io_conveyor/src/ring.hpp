// A thin io_uring ring over the raw system calls: io_uring_setup, the three
// shared mappings (SQ ring, CQ ring, SQE array) and io_uring_enter. The names
// are the kernel's own (sqe, cqe, sq_off, cq_off); the class only keeps the
// pointers into the mappings and does the head/tail bookkeeping.
//
// Thread-safety: a Ring is used by one thread at a time. The SQ tail is
// published with a release store and the CQ head with a release store; the
// kernel's SQ head and CQ tail are read with acquire loads.
//
// Every system call goes through a RingSys, so a test can make the kernel
// refuse (ENOSYS from io_uring_setup, a failed mmap) or shorten a completion.
#pragma once

#include <linux/io_uring.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace io_conveyor {

// The raw calls a ring makes, with the C library's convention: -1 (or
// MAP_FAILED) and errno on failure.
struct RingSys {
  int (*io_uring_setup)(unsigned entries, io_uring_params* p);
  int (*io_uring_enter)(int fd, unsigned to_submit, unsigned min_complete, unsigned flags);
  void* (*mmap)(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
  int (*munmap)(void* addr, size_t length);
  int (*close)(int fd);
};

// The kernel's calls.
const RingSys& kernel_ring_sys() noexcept;

// A value or the errno of the call that failed.
template <class T>
class SysResult {
 public:
  SysResult(T value) : value_(std::move(value)), ok_(true) {}  // NOLINT: implicit by design
  static SysResult failure(int error) { return SysResult(error); }

  bool ok() const noexcept { return ok_; }
  int error() const noexcept { return error_; }
  T& value() & noexcept { return value_; }
  T&& value() && noexcept { return std::move(value_); }

 private:
  explicit SysResult(int error) : error_(error), ok_(false) {}
  T value_{};
  int error_ = 0;
  bool ok_ = false;
};

class Ring {
 public:
  // io_uring_setup(entries, &params) and the mappings. `params` goes to the
  // kernel as given (zero it for a plain ring); the kernel's answer is kept.
  // On failure everything made so far is released and errno is answered.
  static SysResult<Ring> setup(unsigned entries, const io_uring_params& params,
                               const RingSys& sys = kernel_ring_sys());

  Ring() = default;
  Ring(Ring&& other) noexcept;
  Ring& operator=(Ring&& other) noexcept;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  // Unmaps the rings and closes the ring descriptor.
  ~Ring();

  int fd() const noexcept { return fd_; }
  const io_uring_params& params() const noexcept { return params_; }
  unsigned sq_entries() const noexcept { return params_.sq_entries; }

  // Entries queued locally or published that the kernel has not consumed yet:
  // local tail - kernel head.
  unsigned sq_unconsumed() const noexcept;

  // The next free sqe, zeroed, with its index placed in the SQ array and the
  // local tail advanced; nullptr when sq_unconsumed() == sq_entries().
  // Nothing reaches the kernel before sq_publish().
  io_uring_sqe* get_sqe() noexcept;

  // Publishes the local SQ tail to the kernel (release store).
  void sq_publish() noexcept;

  // io_uring_enter on this ring: the count the kernel took, or -errno.
  int enter(unsigned to_submit, unsigned min_complete, unsigned flags) const noexcept;

  // The oldest unconsumed cqe, or nullptr when the CQ ring is empty.
  io_uring_cqe* peek_cqe() noexcept;

  // Marks the cqe that peek_cqe() answered as consumed (local only).
  void cqe_seen() noexcept { ++cq_head_; }

  // Publishes the local CQ head to the kernel (release store).
  void cq_publish() noexcept;

 private:
  void release() noexcept;

  const RingSys* sys_ = nullptr;
  int fd_ = -1;
  io_uring_params params_{};

  void* sq_map_ = nullptr;
  size_t sq_map_len_ = 0;
  void* cq_map_ = nullptr;  // == sq_map_ with IORING_FEAT_SINGLE_MMAP
  size_t cq_map_len_ = 0;
  io_uring_sqe* sqes_ = nullptr;
  size_t sqes_len_ = 0;

  unsigned* sq_khead_ = nullptr;
  unsigned* sq_ktail_ = nullptr;
  unsigned sq_mask_ = 0;
  unsigned* sq_array_ = nullptr;
  unsigned sq_tail_ = 0;  // local tail, ahead of *sq_ktail_ until published

  unsigned* cq_khead_ = nullptr;
  unsigned* cq_ktail_ = nullptr;
  unsigned cq_mask_ = 0;
  io_uring_cqe* cqes_ = nullptr;
  unsigned cq_head_ = 0;  // local head, ahead of *cq_khead_ until published
};

}  // namespace io_conveyor
