/*
 * Sets up an io_uring ring, maps its shared memory and moves sqes and cqes through it by head and
 * tail counters. A caller fills entries from get_sqe(), submit() publishes the tail and enters the
 * kernel, and completions are read with peek_cqe(), stepped past with cqe_seen() and handed back
 * by cq_publish(). The counters run freely and are masked only when they index an array, so their
 * unsigned differences stay right across wrap-around. drain() belongs before the buffers are
 * freed, because release() just unmaps and closes.
 */
#include "io_conveyor/src/ring.hpp"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/src/os_error.hpp"

namespace io_conveyor {

namespace {

int sys_io_uring_setup(unsigned entries, io_uring_params* p) {
  return static_cast<int>(::syscall(__NR_io_uring_setup, entries, p));
}

int sys_io_uring_enter(int fd, unsigned to_submit, unsigned min_complete, unsigned flags) {
  return static_cast<int>(::syscall(__NR_io_uring_enter, fd, to_submit, min_complete, flags, nullptr, 0));
}

int sys_io_uring_register(int fd, unsigned opcode, const void* arg, unsigned nr_args) {
  return static_cast<int>(::syscall(__NR_io_uring_register, fd, opcode, arg, nr_args));
}

const RingSys kKernelRingSys{sys_io_uring_setup, sys_io_uring_enter, ::mmap, ::munmap, ::close,
                             sys_io_uring_register};

template <class T>
T* at(void* base, uint32_t offset) noexcept {
  return reinterpret_cast<T*>(static_cast<char*>(base) + offset);
}

// Pairs with the kernel's release store of the same word: once a new tail is seen here, the cqes
// behind it are readable too.
unsigned load_acquire(const unsigned* p) noexcept {
  return std::atomic_ref<const unsigned>(*p).load(std::memory_order_acquire);
}

// Writes made before this store, such as the fields of an sqe, become visible to the kernel no
// later than the new counter value.
void store_release(unsigned* p, unsigned v) noexcept {
  std::atomic_ref<unsigned>(*p).store(v, std::memory_order_release);
}

}  // namespace

const RingSys& kernel_ring_sys() noexcept { return kKernelRingSys; }

std::string IoError::text() const { return kind != Kind::kOs ? message : base::os_error_text(os_error); }

SysResult<Ring> Ring::setup(unsigned entries, const io_uring_params& params, const RingSys& sys) {
  Ring ring;
  ring.sys_ = sys;
  // The kernel writes its answer (entry counts, offsets, features) into this struct, so it works
  // on the ring's own copy and leaves the caller's const one alone.
  ring.params_ = params;
  const int fd = sys.io_uring_setup(entries, &ring.params_);
  if (fd < 0) return SysResult<Ring>::failure(errno);
  // From here each handle is stored as soon as it exists: an early return destroys `ring`, and
  // release() undoes exactly what was stored. errno is read before that destructor runs, so its
  // munmap and close calls cannot replace the error.
  ring.fd_ = fd;

  const io_uring_params& p = ring.params_;
  const size_t sq_len = p.sq_off.array + size_t{p.sq_entries} * sizeof(unsigned);
  const size_t cq_len = p.cq_off.cqes + size_t{p.cq_entries} * sizeof(io_uring_cqe);
  const bool single = (p.features & IORING_FEAT_SINGLE_MMAP) != 0;

  // One mapping serves both rings here, so it has to reach the end of the longer one.
  const size_t first_len = single ? std::max(sq_len, cq_len) : sq_len;
  void* sq = sys.mmap(nullptr, first_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, IORING_OFF_SQ_RING);
  if (sq == MAP_FAILED) return SysResult<Ring>::failure(errno);
  ring.sq_map_ = sq;
  ring.sq_map_len_ = first_len;

  if (single) {
    ring.cq_map_ = sq;
    ring.cq_map_len_ = first_len;
  } else {
    void* cq = sys.mmap(nullptr, cq_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, IORING_OFF_CQ_RING);
    if (cq == MAP_FAILED) return SysResult<Ring>::failure(errno);
    ring.cq_map_ = cq;
    ring.cq_map_len_ = cq_len;
  }

  const size_t sqes_len = size_t{p.sq_entries} * sizeof(io_uring_sqe);
  void* sqes = sys.mmap(nullptr, sqes_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, IORING_OFF_SQES);
  if (sqes == MAP_FAILED) return SysResult<Ring>::failure(errno);
  ring.sqes_ = static_cast<io_uring_sqe*>(sqes);
  ring.sqes_len_ = sqes_len;

  ring.sq_khead_ = at<unsigned>(ring.sq_map_, p.sq_off.head);
  ring.sq_ktail_ = at<unsigned>(ring.sq_map_, p.sq_off.tail);
  ring.sq_mask_ = *at<unsigned>(ring.sq_map_, p.sq_off.ring_mask);
  ring.sq_array_ = at<unsigned>(ring.sq_map_, p.sq_off.array);
  ring.sq_kflags_ = at<unsigned>(ring.sq_map_, p.sq_off.flags);
  // The local counters start from the kernel's values, so nothing counts as prepared or in flight
  // yet.
  ring.sq_tail_ = *ring.sq_ktail_;
  ring.sq_submitted_ = ring.sq_tail_;

  ring.cq_khead_ = at<unsigned>(ring.cq_map_, p.cq_off.head);
  ring.cq_ktail_ = at<unsigned>(ring.cq_map_, p.cq_off.tail);
  ring.cq_mask_ = *at<unsigned>(ring.cq_map_, p.cq_off.ring_mask);
  ring.cqes_ = at<io_uring_cqe>(ring.cq_map_, p.cq_off.cqes);
  ring.cq_head_ = *ring.cq_khead_;
  return ring;
}

Ring::Ring(Ring&& other) noexcept { *this = std::move(other); }

// Clearing the source's descriptor and mapping pointers leaves its destructor nothing to free. The
// pointers into the mappings can be copied as they are, since a move does not change where the
// memory is mapped.
Ring& Ring::operator=(Ring&& other) noexcept {
  if (this == &other) return *this;
  release();
  sys_ = other.sys_;
  fd_ = std::exchange(other.fd_, -1);
  params_ = other.params_;
  sq_map_ = std::exchange(other.sq_map_, nullptr);
  sq_map_len_ = other.sq_map_len_;
  cq_map_ = std::exchange(other.cq_map_, nullptr);
  cq_map_len_ = other.cq_map_len_;
  sqes_ = std::exchange(other.sqes_, nullptr);
  sqes_len_ = other.sqes_len_;
  sq_khead_ = other.sq_khead_;
  sq_ktail_ = other.sq_ktail_;
  sq_mask_ = other.sq_mask_;
  sq_array_ = other.sq_array_;
  sq_kflags_ = other.sq_kflags_;
  sq_tail_ = other.sq_tail_;
  sq_submitted_ = other.sq_submitted_;
  cq_khead_ = other.cq_khead_;
  cq_ktail_ = other.cq_ktail_;
  cq_mask_ = other.cq_mask_;
  cqes_ = other.cqes_;
  cq_head_ = other.cq_head_;
  return *this;
}

Ring::~Ring() { release(); }

void Ring::release() noexcept {
  // A default-constructed ring has no system calls to make and owns nothing.
  if (sys_.close == nullptr) return;
  if (sqes_ != nullptr) sys_.munmap(sqes_, sqes_len_);
  // With a single mapping both pointers are equal, and the memory must be unmapped just once.
  if (cq_map_ != nullptr && cq_map_ != sq_map_) sys_.munmap(cq_map_, cq_map_len_);
  if (sq_map_ != nullptr) sys_.munmap(sq_map_, sq_map_len_);
  if (fd_ >= 0) sys_.close(fd_);
  sqes_ = nullptr;
  cq_map_ = nullptr;
  sq_map_ = nullptr;
  fd_ = -1;
}

// Unsigned subtraction survives wrap-around: tail 2 with head 4294967295 gives 3.
unsigned Ring::sq_unconsumed() const noexcept { return sq_tail_ - load_acquire(sq_khead_); }

io_uring_sqe* Ring::get_sqe() noexcept {
  if (sq_unconsumed() >= params_.sq_entries) return nullptr;
  // With 8 entries and mask 7, tail 9 lands in slot 1. The array entry then names the same slot,
  // so array position and sqe index agree.
  const unsigned index = sq_tail_ & sq_mask_;
  io_uring_sqe* sqe = &sqes_[index];
  // The slot may still hold the fields of an earlier request, which would otherwise go out with
  // the new one.
  std::memset(sqe, 0, sizeof(*sqe));
  sq_array_[index] = index;
  ++sq_tail_;
  return sqe;
}

void Ring::sq_publish() noexcept { store_release(sq_ktail_, sq_tail_); }

int Ring::enter(unsigned to_submit, unsigned min_complete, unsigned flags) const noexcept {
  const int n = sys_.io_uring_enter(fd_, to_submit, min_complete, flags);
  return n < 0 ? -errno : n;
}

io_uring_cqe* Ring::peek_cqe() noexcept {
  // The head does not move here, so repeated calls answer the same cqe until cqe_seen().
  if (cq_head_ == load_acquire(cq_ktail_)) return nullptr;
  return &cqes_[cq_head_ & cq_mask_];
}

// The kernel may reuse the slots behind the new head, so a pointer from peek_cqe() to a consumed
// cqe must not be read after this.
void Ring::cq_publish() noexcept { store_release(cq_khead_, cq_head_); }

unsigned Ring::cq_ready() const noexcept { return load_acquire(cq_ktail_) - cq_head_; }

unsigned Ring::sq_flags() const noexcept { return load_acquire(sq_kflags_); }

int Ring::submit(unsigned min_complete) noexcept {
  sq_publish();
  unsigned flags = 0;
  if (sqpoll()) {
    // A sleeping poller does not look at the tail, so it takes an enter with the wakeup flag to
    // get the new sqes moving.
    if ((sq_flags() & IORING_SQ_NEED_WAKEUP) != 0) {
      flags = IORING_ENTER_SQ_WAKEUP | (min_complete > 0 ? IORING_ENTER_GETEVENTS : 0u);
    } else if (min_complete == 0) {
      // The awake poller picks the published sqes up on its own.
      const unsigned fresh = sq_tail_ - sq_submitted_;
      sq_submitted_ = sq_tail_;
      return static_cast<int>(fresh);
    } else {
      flags = IORING_ENTER_GETEVENTS;
    }
  } else {
    if (min_complete == 0 && sq_tail_ == sq_submitted_) return 0;
    flags = min_complete > 0 ? IORING_ENTER_GETEVENTS : 0u;
  }
  const int n = enter(sq_tail_ - sq_submitted_, min_complete, flags);
  if (n < 0) return n;
  // The kernel may take fewer than offered. With tail 5 and submitted 2, a result of 2 moves this
  // to 4, and the next call offers the remaining one.
  sq_submitted_ += static_cast<unsigned>(n);
  return n;
}

int Ring::register_buffer(void* addr, size_t len) noexcept {
  const iovec iov{addr, len};
  const int rc = sys_.io_uring_register(fd_, IORING_REGISTER_BUFFERS, &iov, 1);
  return rc < 0 ? -errno : 0;
}

void Ring::cq_discard_ready() noexcept {
  cq_head_ = load_acquire(cq_ktail_);
  cq_publish();
}

int Ring::drain() noexcept {
  // Holds the first refusal. Once it is set no further enter is made, and the loop polls the CQ
  // tail instead.
  int refused = 0;
  while (cq_head_ != sq_tail_) {
    if (cq_ready() == 0) {
      if (refused == 0) {
        const int n = submit(1);
        if (n == -EINTR) continue;
        if (n < 0) {
          refused = n;
          if (!sqpoll()) {
            // A plain ring's kernel reads sqes only inside an enter: what it
            // has not taken by now never runs, and must not run later.
            sq_tail_ = load_acquire(sq_khead_);
            sq_submitted_ = sq_tail_;
            sq_publish();
          }
          // The loop condition is tested again first, as the withdrawal may have left nothing in
          // flight.
          continue;
        }
      } else {
        // The kernel posts the cqes of what it took without an enter.
        const timespec pause{0, 50'000};
        ::nanosleep(&pause, nullptr);
      }
    }
    cq_discard_ready();
  }
  return refused;
}

}  // namespace io_conveyor
