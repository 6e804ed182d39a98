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
// refuse (ENOSYS from io_uring_setup, a failed mmap, a refused buffer
// registration) or shorten a completion.
//
// Counting: the local SQ tail counts sqes prepared, sq_submitted() the ones
// the kernel has taken through submit(), the local CQ head the cqes
// consumed. One sqe always yields one cqe, so in_flight() (tail - CQ head)
// is what a holder must still harvest or drain before the buffers the sqes
// point at may be freed.
#pragma once

#include "base/src/result.hpp"

#include <linux/io_uring.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace io_conveyor {

// The raw calls a ring makes, with the C library's convention: -1 (or
// MAP_FAILED) and errno on failure.
struct RingSys {
  int (*io_uring_setup)(unsigned entries, io_uring_params* p);
  int (*io_uring_enter)(int fd, unsigned to_submit, unsigned min_complete, unsigned flags);
  void* (*mmap)(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
  int (*munmap)(void* addr, size_t length);
  int (*close)(int fd);
  int (*io_uring_register)(int fd, unsigned opcode, const void* arg, unsigned nr_args);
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

// An I/O failure as the engine's readers report it: an operating-system
// error number, or a message. text() is what reaches Erlang.
struct IoError {
  enum class Kind : uint8_t {
    kOs, kInvalidInput, kWouldBlock, kUnexpectedEof, kWriteZero, kOther,
    kInvalidData, kInterrupted, kUnsupported,  // the kinds the image builds answer with
  };
  Kind kind = Kind::kOther;
  int os_error = 0;     // kOs only
  std::string message;  // every other kind

  static IoError os(int err) { return IoError{Kind::kOs, err, {}}; }
  static IoError msg(std::string text, Kind kind = Kind::kOther) {
    return IoError{kind, 0, std::move(text)};
  }
  // base::os_error_text of the number, or the message.
  std::string text() const;
};

// A value or an IoError.
template <class T>
using IoResult = base::Outcome<T, IoError>;
using IoStatus = IoResult<void>;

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
  // The flags given to setup; IORING_SETUP_SQPOLL marks a kernel-polled ring.
  unsigned setup_flags() const noexcept { return params_.flags; }
  bool sqpoll() const noexcept { return (params_.flags & IORING_SETUP_SQPOLL) != 0; }

  unsigned sq_tail_local() const noexcept { return sq_tail_; }
  unsigned sq_submitted() const noexcept { return sq_submitted_; }
  unsigned cq_head_local() const noexcept { return cq_head_; }
  // sqes prepared whose cqe has not been consumed yet (wrapping).
  unsigned in_flight() const noexcept { return sq_tail_ - cq_head_; }
  // cqes posted by the kernel and not consumed yet.
  unsigned cq_ready() const noexcept;
  // The kernel's SQ flags word (IORING_SQ_NEED_WAKEUP for a sleeping poller).
  unsigned sq_flags() const noexcept;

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
  // Raw: sq_submitted() does not move; prefer submit().
  int enter(unsigned to_submit, unsigned min_complete, unsigned flags) const noexcept;

  // Publishes the prepared sqes, hands the unsubmitted ones to the kernel
  // and, when min_complete > 0, waits for that many cqes. Answers the number
  // the kernel took (sq_submitted() advances by it) or -errno; nothing is
  // retried, EINTR included. Makes no system call when there is nothing to
  // do: a plain ring with nothing unsubmitted and min_complete 0, or a
  // kernel-polled ring whose poller is awake and min_complete 0.
  int submit(unsigned min_complete) noexcept;

  // IORING_REGISTER_BUFFERS with the one iovec {addr, len} as fixed buffer
  // 0: 0 or -errno.
  int register_buffer(void* addr, size_t len) noexcept;

  // Waits until nothing is in flight, submitting what is still queued and
  // discarding every cqe; EINTR is waited through. When the kernel refuses
  // an enter, the sqes it never took are withdrawn (a plain ring) and the
  // ones it did take are waited for by watching the CQ ring, so that on
  // return no read can still write into a buffer; the error is answered
  // (-errno) and the ring is empty all the same. 0 otherwise.
  int drain() noexcept;

  // Consumes every posted cqe without looking at it and publishes the head.
  void cq_discard_ready() noexcept;

  // The oldest unconsumed cqe, or nullptr when the CQ ring is empty.
  io_uring_cqe* peek_cqe() noexcept;

  // Marks the cqe that peek_cqe() answered as consumed (local only).
  void cqe_seen() noexcept { ++cq_head_; }

  // Publishes the local CQ head to the kernel (release store).
  void cq_publish() noexcept;

 private:
  void release() noexcept;

  RingSys sys_{};  // a copy: the ring never depends on the caller keeping one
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
  unsigned* sq_kflags_ = nullptr;
  unsigned sq_tail_ = 0;       // local tail, ahead of *sq_ktail_ until published
  unsigned sq_submitted_ = 0;  // the tail last handed to the kernel

  unsigned* cq_khead_ = nullptr;
  unsigned* cq_ktail_ = nullptr;
  unsigned cq_mask_ = 0;
  io_uring_cqe* cqes_ = nullptr;
  unsigned cq_head_ = 0;  // local head, ahead of *cq_khead_ until published
};

}  // namespace io_conveyor
