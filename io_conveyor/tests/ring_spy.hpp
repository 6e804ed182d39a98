// A RingSys that goes to the kernel and watches it: the sqes each enter hands
// over, the cqes the kernel posts (one of which it may alter before the ring's
// owner sees it), enters that fail on demand, and whether any read the kernel
// took was still running when the ring was unmapped. One spy per process;
// tests that use it run on one thread.
#pragma once

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "io_conveyor/src/ring.hpp"

namespace io_conveyor::testing {

struct RingSpy {
  bool refuse_setup = false;  // io_uring_setup fails with ENOSYS
  int enters = 0;
  int fail_enter_from = -1;  // this enter (from 0) and every later one fail with EIO
  uint64_t taken = 0;        // sqes the kernel took
  std::vector<io_uring_sqe> submitted;  // in the order the kernel was handed them
  // Alters the first cqe whose user_data is alter_tag: its result becomes
  // alter_res. The enter that would hand it over waits until it is posted.
  long alter_tag = -1;
  int32_t alter_res = 0;
  bool altered = false;
  bool alter_submitted = false;
  long posted_at_unmap = -1;  // cqes posted when the ring was unmapped

  // Internal.
  char* ring_map = nullptr;
  io_uring_sqe* sqes = nullptr;
  io_uring_params params{};
  unsigned cq_looked = 0;

  // Every read the kernel took had completed when the ring went away.
  bool nothing_outlived_the_ring() const { return posted_at_unmap == static_cast<long>(taken); }
};

inline RingSpy g_ring_spy;

namespace spy_detail {

inline unsigned& word(uint32_t off) { return *reinterpret_cast<unsigned*>(g_ring_spy.ring_map + off); }

inline void look_at_cqes() {
  const auto& co = g_ring_spy.params.cq_off;
  const unsigned tail = __atomic_load_n(&word(co.tail), __ATOMIC_ACQUIRE);
  auto* cqes = reinterpret_cast<io_uring_cqe*>(g_ring_spy.ring_map + co.cqes);
  for (; g_ring_spy.cq_looked != tail; ++g_ring_spy.cq_looked) {
    io_uring_cqe& cqe = cqes[g_ring_spy.cq_looked & word(co.ring_mask)];
    if (!g_ring_spy.altered && static_cast<long>(cqe.user_data) == g_ring_spy.alter_tag) {
      cqe.res = g_ring_spy.alter_res;
      g_ring_spy.altered = true;
    }
  }
}

inline int setup(unsigned entries, io_uring_params* p) {
  if (g_ring_spy.refuse_setup) {
    errno = ENOSYS;
    return -1;
  }
  const int fd = kernel_ring_sys().io_uring_setup(entries, p);
  g_ring_spy.params = *p;
  g_ring_spy.cq_looked = 0;
  return fd;
}

inline void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  void* p = ::mmap(addr, len, prot, flags, fd, off);
  if (off == static_cast<off_t>(IORING_OFF_SQ_RING)) g_ring_spy.ring_map = static_cast<char*>(p);
  if (off == static_cast<off_t>(IORING_OFF_SQES)) g_ring_spy.sqes = static_cast<io_uring_sqe*>(p);
  return p;
}

inline int munmap(void* addr, size_t len) {
  if (addr == g_ring_spy.ring_map) g_ring_spy.posted_at_unmap = word(g_ring_spy.params.cq_off.tail);
  return ::munmap(addr, len);
}

inline int enter(int fd, unsigned to_submit, unsigned min_complete, unsigned flags) {
  if (g_ring_spy.fail_enter_from >= 0 && g_ring_spy.enters++ >= g_ring_spy.fail_enter_from) {
    errno = EIO;
    return -1;
  }
  const auto& so = g_ring_spy.params.sq_off;
  const unsigned head = word(so.head);
  const unsigned mask = word(so.ring_mask);
  const unsigned* array = &word(so.array);
  const auto& real = kernel_ring_sys();
  const int n = real.io_uring_enter(fd, to_submit, min_complete, flags);
  const int saved = errno;
  if (n > 0) {
    for (int i = 0; i < n; ++i) {
      const io_uring_sqe& sqe = g_ring_spy.sqes[array[(head + i) & mask]];
      g_ring_spy.submitted.push_back(sqe);
      if (static_cast<long>(sqe.user_data) == g_ring_spy.alter_tag) g_ring_spy.alter_submitted = true;
    }
    g_ring_spy.taken += static_cast<uint64_t>(n);
  }
  look_at_cqes();
  while (g_ring_spy.alter_submitted && !g_ring_spy.altered) {
    real.io_uring_enter(fd, 0, 1, IORING_ENTER_GETEVENTS);
    look_at_cqes();
  }
  errno = saved;
  return n;
}

}  // namespace spy_detail

// Resets the spy and answers the kernel's calls wrapped by it.
inline RingSys ring_spy_sys() {
  g_ring_spy = RingSpy{};
  RingSys sys = kernel_ring_sys();
  sys.io_uring_setup = spy_detail::setup;
  sys.mmap = spy_detail::mmap;
  sys.munmap = spy_detail::munmap;
  sys.io_uring_enter = spy_detail::enter;
  return sys;
}

}  // namespace io_conveyor::testing
