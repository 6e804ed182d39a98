/*
 * Builds io_uring rings, pairs each pooled one with a zeroed, page-aligned buffer, and lends the
 * pairs out through capped pools. A take pops an idle ring or creates one through the pool's
 * environment; the guard it answers hands the ring back on release, where leftover reads are
 * drained before the next borrower can get it. Buffers come from huge pages if possible, then a
 * plain map, then the heap, and are bound to the local NUMA node on a best-effort basis. Each pool
 * shares a mutex, an idle stack and a count of living rings, idle ones included; that count holds
 * bounded takes to the cap.
 */
#include "orvane_engine/src/io/ring.hpp"

#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/mempolicy.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/runtime/core_pin.hpp"
#include "base/src/panic.hpp"

namespace orvane_engine::io {

namespace {


constexpr uint64_t k2MiB = 2ull << 20;
constexpr uint64_t k1GiB = 1ull << 30;
// Width of the node mask handed to mbind: 16 words of 64 bits. A node number at or past it is not
// bound at all.
constexpr unsigned long kNodeMaskBits = 1024;
// MAP_HUGE_1GB: log2 of the page size in the huge-page size field.
constexpr int kMapHuge1GiB = 30 << MAP_HUGE_SHIFT;

// Rounds up to a multiple of `to`, which need not be a power of two: 3 MiB to 2 MiB pages gives 4
// MiB, and an exact multiple stays as it is.
uint64_t round_up(uint64_t n, uint64_t to) { return (n + to - 1) / to * to; }

// glibc has no wrapper for mbind, so it goes through the raw syscall; a failure is -1 with errno
// set.
long sys_mbind(void* addr, unsigned long len, int mode, const unsigned long* nodemask, unsigned long maxnode,
               unsigned flags) {
  return ::syscall(SYS_mbind, addr, len, mode, nodemask, maxnode, flags);
}

int sys_getcpu(unsigned* cpu, unsigned* node) { return ::getcpu(cpu, node); }

// The entries are positional: their order must follow the fields of PageSys.
const PageSys kKernelPageSys{::mmap,          ::munmap,           sys_mbind,
                             sys_getcpu,      runtime::numa_nodes, runtime::no_hugepage,
                             runtime::no_numa_bind, ::posix_memalign, ::madvise};

}  // namespace

// ---------------------------------------------------------------------------
// Raw rings

IoResult<RawRing> uring_setup(uint32_t entries, uint32_t flags, uint32_t sq_thread_idle, const RingSys& sys) {
  io_uring_params params{};
  params.flags = flags;
  params.sq_thread_idle = sq_thread_idle;
  auto ring = RawRing::setup(entries, params, sys);
  if (!ring.ok()) return IoError::os(ring.error());
  return std::move(ring).value();
}

// One attempt: a signal that interrupts the wait reaches the caller as an EINTR error. submit
// answers a negative errno, which is turned positive for the IoError.
IoResult<uint32_t> uring_enter(RawRing& ring, uint32_t min_complete) {
  const int n = ring.submit(min_complete);
  if (n < 0) return IoError::os(-n);
  return static_cast<uint32_t>(n);
}

// As uring_enter, but EINTR starts the call again with the same min_complete; any other error ends
// it.
IoResult<uint32_t> uring_enter_retrying(RawRing& ring, uint32_t min_complete) {
  for (;;) {
    const int n = ring.submit(min_complete);
    if (n >= 0) return static_cast<uint32_t>(n);
    if (n != -EINTR) return IoError::os(-n);
  }
}

// With polling switched on, tries a ring with a kernel submission thread first. Its error is
// dropped, so the caller only sees the error of the plain attempt.
IoResult<RawRing> uring_ring_new(uint32_t entries, const RingSys& sys) {
  if (runtime::uring_sqpoll()) {
    auto polled = uring_setup(entries, IORING_SETUP_SQPOLL, runtime::uring_sqpoll_idle_ms(), sys);
    if (polled.ok()) return polled;
    // A kernel that refuses a polling thread still gives a plain ring.
  }
  return uring_setup(entries, 0, 0, sys);
}

// ---------------------------------------------------------------------------
// Page buffers

const PageSys& kernel_page_sys() noexcept { return kKernelPageSys; }

// Frees the buffer held so far before taking the other's, and leaves the other with a null address
// so that its own reset does nothing. The self-check comes first because reset would otherwise
// free the very buffer being moved.
PageBuf& PageBuf::operator=(PageBuf&& other) noexcept {
  if (this == &other) return *this;
  reset();
  mapped_ = std::exchange(other.mapped_, false);
  map_len_ = std::exchange(other.map_len_, 0);
  addr_ = std::exchange(other.addr_, nullptr);
  len_ = std::exchange(other.len_, 0);
  sys_ = other.sys_;
  return *this;
}

// A map must be released by map_len_, not len_: a huge-page map is longer than the buffer asked
// for whenever the length was rounded up, and munmap of such a map needs the full huge-page
// multiple. Calling this twice is harmless, as the address is null after the first.
void PageBuf::reset() noexcept {
  if (addr_ == nullptr) return;
  if (mapped_) {
    sys_->munmap(addr_, map_len_);
  } else {
    std::free(addr_);
  }
  addr_ = nullptr;
  mapped_ = false;
  map_len_ = 0;
  len_ = 0;
}

// Binds the range to the node of the CPU the caller is running on, so it matters which thread
// allocates. Does nothing when binding is switched off, the machine has exactly one node, or the
// node can't be told; an unknown node count still goes on to bind.
void numa_bind_local(void* addr, uint64_t len, const PageSys& sys) {
  if (sys.no_numa_bind()) return;
  const std::optional<uint64_t> nodes = sys.numa_nodes();
  if (nodes.has_value() && *nodes == 1) return;
  unsigned cpu = 0;
  unsigned node = 0;
  if (sys.getcpu(&cpu, &node) != 0) return;
  if (node >= kNodeMaskBits) return;
  unsigned long mask[kNodeMaskBits / (8 * sizeof(unsigned long))] = {};
  // Picks the word, then the bit: with 64-bit words, node 70 is bit 6 of word 1.
  mask[node / (8 * sizeof(unsigned long))] |= 1ul << (node % (8 * sizeof(unsigned long)));
  // Placement is an optimisation: a refusal leaves the memory where it is.
  (void)sys.mbind(addr, len, MPOL_BIND, mask, kNodeMaskBits, 0);
}

namespace {

// A fresh anonymous map of `len` bytes starting on a 2 MiB border (the
// slack around it given back), advised for transparent huge pages; nullptr
// when the map is refused.
void* map_transparent(uint64_t len, const PageSys& sys) {
  // The extra 2 MiB guarantees an aligned start with `len` bytes after it, wherever the kernel
  // places the map. If the map begins 1 MiB past a border, 1 MiB is cut from the front and 1 MiB
  // from the tail; if it begins on a border, the whole 2 MiB goes from the tail. What remains is
  // exactly `len`, so the caller unmaps just that.
  const uint64_t wide = len + k2MiB;
  void* m = sys.mmap(nullptr, wide, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  const uintptr_t at = reinterpret_cast<uintptr_t>(m);
  const uintptr_t start = (at + k2MiB - 1) & ~uintptr_t{k2MiB - 1};
  if (start > at) (void)sys.munmap(m, start - at);
  if (const uint64_t tail = at + wide - (start + len); tail > 0) {
    (void)sys.munmap(reinterpret_cast<void*>(start + len), tail);
  }
  void* p = reinterpret_cast<void*>(start);
  // Advice is an optimisation: refused, the buffer keeps small pages.
  (void)sys.madvise(p, len, MADV_HUGEPAGE);
  return p;
}

}  // namespace

PageBuf page_buf_alloc(uint64_t len, const PageSys& sys) { return page_buf_alloc_as(len, sys, false); }

PageBuf page_buf_alloc_transparent(uint64_t len, const PageSys& sys) { return page_buf_alloc_as(len, sys, true); }

// Tries the sources from best to last resort and answers the first that works. A zero length or
// one that is not a multiple of the page size panics, and only a failing heap throws OutOfMemory.
// The buffer's address is set last, so an unwinding PageBuf has nothing to free.
PageBuf page_buf_alloc_as(uint64_t len, const PageSys& sys, bool transparent) {
  if (len == 0 || len % kPageSize != 0) base::panic("assertion failed: len > 0 && len % PAGE_SIZE == 0");
  PageBuf buf;
  buf.sys_ = &sys;
  buf.len_ = len;

  // Maps whole huge pages of one size: 3 MiB in 2 MiB pages takes a 4 MiB map. The binding covers
  // the full map while the counter and the buffer's length keep the 3 MiB asked for. On failure
  // `buf` is untouched, so the next size can be tried.
  const auto try_huge = [&](uint64_t page, int size_flag) {
    const uint64_t map_len = round_up(len, page);
    void* p = sys.mmap(nullptr, map_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB | size_flag,
                       -1, 0);
    if (p == MAP_FAILED) return false;
    // Bound before the first touch, since mbind with no flags only steers pages that are faulted
    // in later.
    numa_bind_local(p, map_len, sys);
    runtime::counter_add(runtime::sat_extra[runtime::SatExtra::kHugepageBytes], len);
    buf.mapped_ = true;
    buf.map_len_ = map_len;
    buf.addr_ = static_cast<uint8_t*>(p);
    return true;
  };

  // Buffers under 2 MiB never try huge pages, so they count neither as switched off nor as
  // fallback.
  if (sys.no_hugepage()) {
    if (len >= k2MiB) runtime::counter_add(runtime::sat_extra[runtime::SatExtra::kHugepageOffBytes], len);
  } else {
    // A refused 1 GiB attempt falls through to 2 MiB pages; only when those are refused too are
    // the bytes counted as fallback.
    if (len >= k1GiB && try_huge(k1GiB, kMapHuge1GiB)) return buf;
    if (len >= k2MiB) {
      if (try_huge(k2MiB, 0)) return buf;
      runtime::counter_add(runtime::sat_extra[runtime::SatExtra::kHugepageFallbackBytes], len);
    }
  }

  // A large buffer is fresh anonymous memory, zero by construction: a ring's
  // 64 MiB zeroed by hand cost the first open in a process a pass over every
  // page before its first read. The heap stays the last resort.
  if (len >= k2MiB) {
    void* m = transparent && !sys.no_hugepage()
                  ? map_transparent(len, sys)
                  : sys.mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Both tests are needed: a refused mmap answers MAP_FAILED, map_transparent answers nullptr.
    if (m != MAP_FAILED && m != nullptr) {
      numa_bind_local(m, len, sys);
      buf.mapped_ = true;
      buf.map_len_ = len;
      buf.addr_ = static_cast<uint8_t*>(m);
      return buf;
    }
  }
  void* p = nullptr;
  if (sys.memalign(&p, kPageSize, len) != 0) {
    throw base::OutOfMemory("page_buf_alloc: " + std::to_string(len) + " bytes");
  }
  // posix_memalign gives memory with arbitrary contents, so it is cleared here to match the zeroed
  // anonymous maps above.
  std::memset(p, 0, len);
  numa_bind_local(p, len, sys);
  buf.addr_ = static_cast<uint8_t*>(p);
  return buf;
}

// ---------------------------------------------------------------------------
// Pooled rings

IoResult<std::unique_ptr<UringRing>> ring_create(uint64_t buf_len, const RingSys& ring_sys, const PageSys& page_sys,
                                                 bool transparent) {
  auto raw = uring_ring_new(kPoolRingEntries, ring_sys);
  if (!raw.ok()) return raw.error();
  auto ring = std::make_unique<UringRing>();
  ring->ring = std::move(raw).value();
  ring->buf = page_buf_alloc_as(buf_len, page_sys, transparent);
  // Without registration the users submit plain reads into the same buffer.
  ring->buf_registered = ring->ring.register_buffer(ring->buf.addr(), ring->buf.len()) == 0;
  return ring;
}

PoolGuard& PoolGuard::operator=(PoolGuard&& other) noexcept {
  if (this == &other) return *this;
  release();
  pool_ = std::exchange(other.pool_, nullptr);
  ring_ = std::move(other.ring_);
  return *this;
}

// Moving the ring out leaves ring_ null, so a second release, or one on a moved-from guard, does
// nothing.
void PoolGuard::release() noexcept {
  if (ring_ == nullptr) return;
  pool_->give_back(std::move(ring_));
}

RingPool::RingPool(std::string name, uint64_t buf_len, RingPoolEnv env)
    : name_(std::move(name)), buf_len_(buf_len), env_(env) {}

uint64_t RingPool::alive() const noexcept { return alive_.load(std::memory_order_acquire); }

size_t RingPool::idle_count() {
  const auto held = lock();
  return idle_.size();
}

std::unique_lock<std::mutex> RingPool::lock() {
  std::unique_lock<std::mutex> held(mu_);
  if (broken_) base::panic("ring pool " + name_ + ": its lock was broken by a failed holder");
  return held;
}

// Stops at zero instead of wrapping to the largest 64-bit value, which would make the pool look
// full to every bounded take.
void RingPool::lower_alive() noexcept {
  uint64_t seen = alive_.load(std::memory_order_acquire);
  while (seen > 0 && !alive_.compare_exchange_weak(seen, seen - 1, std::memory_order_acq_rel)) {
  }
}

// Wakes one waiter of a bounded take. The word moves under the lock so a
// waiter between its test and its wait cannot miss it.
void RingPool::wake_one() noexcept {
  {
    const std::lock_guard<std::mutex> held(mu_);
    wake_.fetch_add(1, std::memory_order_release);
  }
  returned_.notify_one();
}

void RingPool::destroy(std::unique_ptr<UringRing> ring) noexcept {
  // The count falls before the wake: a waiter that finds no idle ring can go on only if it sees
  // room under the cap.
  lower_alive();
  wake_one();
  ring.reset();
}

// Not held to the cap: with no idle ring it builds another, however many are alive. The build runs
// outside the lock, and the count rises only once it has succeeded, so a failure has nothing to
// undo.
IoResult<PoolGuard> RingPool::take() {
  // The cap is forced here rather than at the first return, so that a
  // malformed KORVEL_URING_POOL_ENTRIES panics in a caller that can unwind,
  // never inside a guard's destructor.
  (void)env_.cap();
  {
    auto held = lock();
    if (!idle_.empty()) {
      std::unique_ptr<UringRing> ring = std::move(idle_.back());
      idle_.pop_back();
      return PoolGuard(this, std::move(ring));
    }
  }
  auto made = env_.create(buf_len_);
  if (!made.ok()) return made.error();
  alive_.fetch_add(1, std::memory_order_acq_rel);
  return PoolGuard(this, std::move(made).value());
}

// Waits for a ring rather than building past the cap. With a cap of 2 and both rings lent, a third
// caller sleeps until one returns, one is destroyed or the deadline passes. A cap of 0 counts as
// 1, and even with a zero wait the idle stack and the free room are tried once before refusing.
IoResult<PoolGuard> RingPool::take_bounded() {
  const uint64_t cap = std::max<uint64_t>(1, env_.cap());
  const std::chrono::milliseconds wait = env_.wait();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto held = lock();
  while (true) {
    if (!idle_.empty()) {
      std::unique_ptr<UringRing> ring = std::move(idle_.back());
      idle_.pop_back();
      return PoolGuard(this, std::move(ring));
    }
    uint64_t seen = alive_.load(std::memory_order_acquire);
    // The slot is claimed before the ring exists, so callers building at the same time can't
    // exceed the cap together; the slow creation then runs unlocked.
    if (seen < cap && alive_.compare_exchange_strong(seen, seen + 1, std::memory_order_acq_rel)) {
      held.unlock();
      auto made = env_.create(buf_len_);
      if (!made.ok()) {
        // Gives the claimed slot back and wakes a waiter, who may now build in its place.
        lower_alive();
        wake_one();
        return made.error();
      }
      return PoolGuard(this, std::move(made).value());
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return IoError::msg("ring pool: " + std::to_string(seen) + " of " + std::to_string(cap) +
                          " rings lent and none came back within " + std::to_string(wait.count()) +
                          " ms: the by-id wave is REFUSED by name (it never builds past the cap)");
    }
    // Any wake, spurious or by timeout, goes round the loop again. Idle rings are looked at before
    // the deadline, so one returned at the last moment is still taken.
    returned_.wait_until(held, deadline);
    // lock() tested this only on entry, and the pool may have broken while the wait had the mutex
    // released.
    if (broken_) base::panic("ring pool " + name_ + ": its lock was broken by a failed holder");
  }
}

void RingPool::give_back(std::unique_ptr<UringRing> ring) noexcept {
  RawRing& raw = ring->ring;
  const uint32_t outstanding = raw.in_flight();
  if (outstanding != 0) {
    runtime::counter_bump(runtime::integrity_extra[runtime::IntegrityExtra::kReturnInflight], outstanding);
    // Reads still in flight would write into the buffer under the next borrower, so the ring is
    // reused only after a full drain.
    if (raw.drain() != 0) {
      destroy(std::move(ring));
      return;
    }
  }
  try {
    const uint64_t cap = env_.cap();
    std::unique_lock<std::mutex> held(mu_);
    if (!broken_ && idle_.size() < cap) {
      // Growth happens here, before the ring is moved: if it throws, `ring` is still owned and can
      // be destroyed below. Capacity goes 0, 4, 8, 16.
      if (idle_.size() == idle_.capacity()) idle_.reserve(std::max<size_t>(4, 2 * idle_.capacity()));
      idle_.push_back(std::move(ring));
      wake_.fetch_add(1, std::memory_order_release);
      held.unlock();
      returned_.notify_one();
      return;
    }
  } catch (...) {
    // The idle stack could not grow: the pool is unusable from here on.
    const std::lock_guard<std::mutex> held(mu_);
    broken_ = true;
  }
  // Reached when the idle stack already holds the cap, or the pool is broken.
  destroy(std::move(ring));
}

// ---------------------------------------------------------------------------
// The process-wide pools

PoolCapDecision ring_pool_cap_decide(const runtime::UringPoolEntries& setting, uint64_t threads,
                                     uint64_t node_memory) {
  PoolCapDecision d;
  // One ring per thread, but at most one per whole GiB of node memory and at least one: 16 threads
  // with 8 GiB give 8, and 512 MiB shifts down to 0 and becomes 1. A valid setting replaces this
  // even when it is larger.
  const uint64_t derived = std::max<uint64_t>(1, std::min<uint64_t>(threads, node_memory >> 30));
  switch (setting.state) {
    case runtime::UringPoolEntries::State::kUnset:
    case runtime::UringPoolEntries::State::kMalformed:
      d.cap = derived;
      break;
    case runtime::UringPoolEntries::State::kValid:
      d.cap = setting.value;
      d.announcement = "RING POOL entries=" + std::to_string(setting.value) +
                       " (override KORVEL_URING_POOL_ENTRIES; derived " + std::to_string(derived) + " from " +
                       std::to_string(threads) + " threads, " + std::to_string(node_memory >> 20) +
                       " MiB node memory)";
      break;
  }
  return d;
}

uint64_t ring_pool_entries() {
  // A refusal throws out of the initialiser, so every later call tries again
  // and refuses the same way.
  static const uint64_t cap = [] {
    const runtime::UringPoolEntries& setting = runtime::uring_pool_entries();
    // Refused before deciding, because ring_pool_cap_decide treats a malformed setting like an
    // unset one.
    if (setting.state == runtime::UringPoolEntries::State::kMalformed) base::panic(setting.refusal());
    const runtime::MachineInfo& info = runtime::machine_info();
    const PoolCapDecision d = ring_pool_cap_decide(setting, info.threads, info.mem);
    if (!d.announcement.empty()) std::fprintf(stderr, "%s\n", d.announcement.c_str());
    return d.cap;
  }();
  return cap;
}

std::chrono::milliseconds ring_wait_ms() {
  static const std::chrono::milliseconds wait{runtime::ring_wait_ms()};
  return wait;
}

namespace {

IoResult<std::unique_ptr<UringRing>> create_kernel_ring(uint64_t buf_len) { return ring_create(buf_len); }

IoResult<std::unique_ptr<UringRing>> create_sweep_ring(uint64_t buf_len) {
  return ring_create(buf_len, io_conveyor::kernel_ring_sys(), kernel_page_sys(), true);
}

// The environments differ only in the create function; cap and wait are the same functions, yet
// each pool applies the cap to its own rings, so the pools together may hold several times that
// number.
const RingPoolEnv kProcessPoolEnv{create_kernel_ring, ring_pool_entries, ring_wait_ms};
const RingPoolEnv kSweepPoolEnv{create_sweep_ring, ring_pool_entries, ring_wait_ms};

}  // namespace

namespace {

void conveyor_pin(uint64_t cpu) { runtime::pin_current_thread(cpu); }

void conveyor_opened(bool direct) {
  using runtime::Snapshot;
  runtime::counter_bump(runtime::snapshot[direct ? Snapshot::kDirectOpens : Snapshot::kDirectRefused], 1);
}

}  // namespace

// Starts from the plain table and replaces two hooks, so that pinning goes through the runtime and
// each open is counted as direct or refused.
const io_conveyor::ConveyorSys& engine_conveyor_sys() noexcept {
  static const io_conveyor::ConveyorSys sys = [] {
    io_conveyor::ConveyorSys s = io_conveyor::plain_conveyor_sys();
    s.pin = conveyor_pin;
    s.opened = conveyor_opened;
    return s;
  }();
  return sys;
}

// The pool is allocated once and never deleted, so a guard released while the process is exiting
// still finds it.
RingPool& page_ring_pool() {
  static RingPool* pool = new RingPool("page", kPageRingBufLen, kProcessPoolEnv);
  return *pool;
}

RingPool& scan_ring_pool() {
  static RingPool* pool = new RingPool("scan", kScanRingBufLen, kProcessPoolEnv);
  return *pool;
}

// Same buffer length as the scan pool, kept apart because its buffers ask for transparent huge
// pages when explicit ones are refused.
RingPool& sweep_ring_pool() {
  static RingPool* pool = new RingPool("sweep", kScanRingBufLen, kSweepPoolEnv);
  return *pool;
}

}  // namespace orvane_engine::io
