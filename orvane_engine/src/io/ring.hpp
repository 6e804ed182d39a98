// The io room: how the engine reads and writes shard files. io_uring rings
// and their pools, whole-page reads, log pages, the warm page table, and the
// counted data files of a shard with their tier figures. Page reads are of
// whole 4096-byte pages, and what the kernel or the file refuses comes back
// as a value (a panic is kept for a broken lock or a caller's misuse). It
// stands on runtime and belt; motor, plane, image and every room above may
// call it.
//
// io_uring rings, the two process-wide ring pools and page-aligned buffers.
//
// Every page reader of the engine reads whole 4096-byte pages with O_DIRECT
// through io_uring. The pieces they share:
// - RawRing: one io_uring instance over the raw system calls (the kernel ring
//   of io_conveyor), with the submission rule of uring_enter.
// - PageBuf: page-aligned, zero-filled memory, on huge pages when it is large
//   enough and the kernel has them, bound to the NUMA node of the allocating
//   thread.
// - RingPool "page" (1 MiB buffers) and "scan" (64 MiB buffers): rings of 256
//   entries, each with one buffer registered as fixed buffer 0, leased as a
//   PoolGuard. Dropping the guard drains whatever is still in flight and
//   returns the ring; a pool keeps at most ring_pool_entries() idle rings.
//
// Thread-safety: a RawRing, a PageBuf and a leased ring belong to one thread
// at a time. RingPool is safe for concurrent takes and returns.
//
// Platform calls go through RingSys (io_conveyor) and PageSys so tests can
// make the kernel refuse io_uring, buffer registration, huge pages or mbind.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "io_conveyor/src/lib.hpp"
#include "io_conveyor/src/ring.hpp"
#include "orvane_engine/src/runtime/settings.hpp"

namespace orvane_engine::io {

inline constexpr uint64_t kPageSize = 4096;
inline constexpr uint32_t kPoolRingEntries = 256;
inline constexpr uint64_t kPageRingBufLen = 1ull << 20;   // 256 pages
inline constexpr uint64_t kScanRingBufLen = 64ull << 20;

// The readers' error values (io_conveyor).
using io_conveyor::IoError;
using io_conveyor::IoResult;
using io_conveyor::IoStatus;

// ---------------------------------------------------------------------------
// Raw rings

// The engine's name for the kernel ring: the SQ/CQ bookkeeping of sq_tail_local,
// sq_submitted and cq_head_local lives in io_conveyor::Ring.
using RawRing = io_conveyor::Ring;
using io_conveyor::RingSys;

// io_uring_setup with only `flags` and `sq_thread_idle` set, and the mappings.
IoResult<RawRing> uring_setup(uint32_t entries, uint32_t flags, uint32_t sq_thread_idle,
                              const RingSys& sys = io_conveyor::kernel_ring_sys());

// Publishes the prepared sqes, submits them and waits for `min_complete`
// completions; the number the kernel took. EINTR reaches the caller.
IoResult<uint32_t> uring_enter(RawRing& ring, uint32_t min_complete);
// The same, entering again while the call is interrupted (EINTR).
IoResult<uint32_t> uring_enter_retrying(RawRing& ring, uint32_t min_complete);

// A ring of `entries` sqes, kernel-polled when KORVEL_URING_SQPOLL asks for it
// and the kernel agrees, else plain.
IoResult<RawRing> uring_ring_new(uint32_t entries, const RingSys& sys = io_conveyor::kernel_ring_sys());

// The queue depth a page-reading ring user applies (KORVEL_URING_QD, read at
// each call, clamped to 1..256).
using runtime::uring_qd;

// ---------------------------------------------------------------------------
// Page buffers

// The memory calls of a page buffer, with the C library's conventions.
struct PageSys {
  void* (*mmap)(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
  int (*munmap)(void* addr, size_t length);
  long (*mbind)(void* addr, unsigned long len, int mode, const unsigned long* nodemask,
                unsigned long maxnode, unsigned flags);
  int (*getcpu)(unsigned* cpu, unsigned* node);
  // The machine's NUMA node count, nullopt when it cannot be judged.
  std::optional<uint64_t> (*numa_nodes)();
  // The read-once switches KORVEL_NO_HUGEPAGE and KORVEL_NO_NUMA_BIND.
  bool (*no_hugepage)();
  bool (*no_numa_bind)();
  // The heap's page-aligned block (posix_memalign's contract).
  int (*memalign)(void** out, size_t alignment, size_t size);
  int (*madvise)(void* addr, size_t length, int advice);
};
const PageSys& kernel_page_sys() noexcept;

// Page-aligned memory of a non-zero multiple of 4096 bytes, zero at creation.
// Owns its memory: a huge-page mapping (mapped) or an aligned heap block.
class PageBuf {
 public:
  PageBuf() = default;
  PageBuf(PageBuf&& other) noexcept { *this = std::move(other); }
  PageBuf& operator=(PageBuf&& other) noexcept;
  PageBuf(const PageBuf&) = delete;
  PageBuf& operator=(const PageBuf&) = delete;
  ~PageBuf() { reset(); }

  bool mapped() const noexcept { return mapped_; }
  uint64_t map_len() const noexcept { return map_len_; }
  uint8_t* addr() const noexcept { return addr_; }
  uint64_t len() const noexcept { return len_; }

 private:
  friend PageBuf page_buf_alloc_as(uint64_t len, const PageSys& sys, bool transparent);
  void reset() noexcept;

  bool mapped_ = false;
  uint64_t map_len_ = 0;
  uint8_t* addr_ = nullptr;
  uint64_t len_ = 0;
  const PageSys* sys_ = nullptr;
};

// A page buffer of `len` bytes: 1 GiB pages from 1 GiB up, else 2 MiB pages
// from 2 MiB up, else (or when the kernel refuses) the heap. A `len` that is
// 0 or not a multiple of 4096 panics; a refused heap allocation throws
// base::OutOfMemory.
PageBuf page_buf_alloc(uint64_t len, const PageSys& sys = kernel_page_sys());

// The same, except that where no huge-page mapping is granted a buffer of
// 2 MiB and more is a fresh map aligned to 2 MiB and advised for transparent
// huge pages. A device read into such a buffer is then one or two pieces of
// contiguous memory instead of one per 4 KiB page: a read of 1 MiB no longer
// passes the device's segment limit and splits, and reads of neighbouring
// file ranges merge into larger requests. Refused advice leaves small pages.
PageBuf page_buf_alloc_transparent(uint64_t len, const PageSys& sys = kernel_page_sys());
// Either of the two above.
PageBuf page_buf_alloc_as(uint64_t len, const PageSys& sys, bool transparent);

// Binds [addr, addr + len) to the calling thread's NUMA node; best effort.
void numa_bind_local(void* addr, uint64_t len, const PageSys& sys = kernel_page_sys());

// ---------------------------------------------------------------------------
// Pooled rings

// A ring of 256 entries with its buffer, registered as fixed buffer 0 when
// the kernel allowed it. Destruction closes the ring first, then frees the
// buffer.
struct UringRing {
  PageBuf buf;  // declared first: destroyed after the ring
  RawRing ring;
  bool buf_registered = false;
};

// uring_ring_new(256), a page buffer of `buf_len` and its registration (a
// refusal leaves the ring unregistered; users then submit plain reads).
// `transparent`: the buffer of page_buf_alloc_transparent (rings whose reads
// are large and sequential).
IoResult<std::unique_ptr<UringRing>> ring_create(uint64_t buf_len,
                                                 const RingSys& ring_sys = io_conveyor::kernel_ring_sys(),
                                                 const PageSys& page_sys = kernel_page_sys(),
                                                 bool transparent = false);

class RingPool;

// The lease of one pooled ring. While it exists the ring is its holder's
// alone; dropping it returns the ring to its pool, draining first.
class PoolGuard {
 public:
  PoolGuard() = default;
  PoolGuard(RingPool* pool, std::unique_ptr<UringRing> ring) : pool_(pool), ring_(std::move(ring)) {}
  PoolGuard(PoolGuard&& other) noexcept
      : pool_(std::exchange(other.pool_, nullptr)), ring_(std::move(other.ring_)) {}
  PoolGuard& operator=(PoolGuard&& other) noexcept;
  PoolGuard(const PoolGuard&) = delete;
  PoolGuard& operator=(const PoolGuard&) = delete;
  ~PoolGuard() { release(); }

  bool empty() const noexcept { return ring_ == nullptr; }
  RawRing& ring() noexcept { return ring_->ring; }
  uint8_t* buf() const noexcept { return ring_->buf.addr(); }
  uint64_t buf_len() const noexcept { return ring_->buf.len(); }
  bool buf_registered() const noexcept { return ring_->buf_registered; }

  // Returns the ring now (ring_pool_return); an empty guard does nothing.
  void release() noexcept;

 private:
  RingPool* pool_ = nullptr;
  std::unique_ptr<UringRing> ring_;
};

// What a pool needs from the process: how rings are built, the idle cap and
// the bounded wait. The process-wide pools use ring_create, ring_pool_entries()
// and ring_wait_ms(); a test builds a pool of its own.
struct RingPoolEnv {
  IoResult<std::unique_ptr<UringRing>> (*create)(uint64_t buf_len) = nullptr;
  uint64_t (*cap)() = nullptr;
  std::chrono::milliseconds (*wait)() = nullptr;
};

// A stack of idle rings with one buffer length. Safe for concurrent use.
class RingPool {
 public:
  RingPool(std::string name, uint64_t buf_len, RingPoolEnv env);
  RingPool(const RingPool&) = delete;
  RingPool& operator=(const RingPool&) = delete;

  const std::string& name() const noexcept { return name_; }
  uint64_t buf_len() const noexcept { return buf_len_; }
  // Rings built by this pool and not destroyed: idle plus lent.
  uint64_t alive() const noexcept;
  size_t idle_count();

  // An idle ring (the most recently returned), or a new one. Never waits and
  // is not bounded by the cap.
  IoResult<PoolGuard> take();
  // The same, but never lets alive() pass the cap: at the cap it waits up to
  // the pool's wait for a returned ring and then refuses.
  IoResult<PoolGuard> take_bounded();
  // Drains the ring and keeps it idle, or destroys it when cap rings are
  // idle already or the drain failed.
  void give_back(std::unique_ptr<UringRing> ring) noexcept;

 private:
  std::unique_lock<std::mutex> lock();
  void lower_alive() noexcept;
  void wake_one() noexcept;
  void destroy(std::unique_ptr<UringRing> ring) noexcept;

  const std::string name_;
  const uint64_t buf_len_;
  const RingPoolEnv env_;
  std::mutex mu_;
  bool broken_ = false;  // guarded by mu_: a holder failed while holding it
  std::condition_variable returned_;
  std::vector<std::unique_ptr<UringRing>> idle_;
  std::atomic<uint64_t> alive_{0};
  std::atomic<uint32_t> wake_{0};
};

RingPool& page_ring_pool();
RingPool& scan_ring_pool();
// Rings of the same size for a sweep that several tasks run at once, each
// with a deep queue of 1 MiB reads in order: their buffers are transparent
// (page_buf_alloc_transparent), so each read is a request of its own instead
// of two and neighbouring reads merge. Most single readers keep the scan
// pool: their reads would merge into a few large requests, which this device
// serves with less parallelism than many small ones (the open's tail replay
// was slower so). A region scan longer than one run is the exception: whole
// requests doubled its rate, so it leases from this pool too.
RingPool& sweep_ring_pool();

// Fills `sqe` (which get_sqe hands out zeroed) with a read of `len` bytes at
// `offset` of `fd` into the lease's buffer at byte `buf_at`, through the
// registered buffer when the lease has one; `user_data` comes back with the
// completion.
inline void prep_lease_read(io_uring_sqe* sqe, const PoolGuard& lease, int fd, uint64_t offset, uint64_t buf_at,
                            uint32_t len, uint64_t user_data) noexcept {
  sqe->opcode = lease.buf_registered() ? IORING_OP_READ_FIXED : IORING_OP_READ;
  sqe->fd = fd;
  sqe->off = offset;
  sqe->addr = reinterpret_cast<uint64_t>(lease.buf() + buf_at);
  sqe->len = len;
  sqe->buf_index = 0;
  sqe->user_data = user_data;
}

inline IoResult<PoolGuard> ring_pool_take(RingPool& pool) { return pool.take(); }
inline IoResult<PoolGuard> ring_pool_take_bounded(RingPool& pool) { return pool.take_bounded(); }
inline void ring_pool_return(PoolGuard& guard) noexcept { guard.release(); }

// The idle cap of both pools, computed once: KORVEL_URING_POOL_ENTRIES when
// set (announced on standard error; malformed panics), else derived from the
// machine's thread width and node memory.
uint64_t ring_pool_entries();
// KORVEL_RING_WAIT_MS, once.
std::chrono::milliseconds ring_wait_ms();

// The cap rule for a well-formed or unset setting (a malformed one panics
// before this): the cap and, when the variable gave it, the announcement
// line without its newline.
struct PoolCapDecision {
  uint64_t cap = 1;
  std::string announcement;  // empty when derived silently
};
PoolCapDecision ring_pool_cap_decide(const runtime::UringPoolEntries& setting, uint64_t threads,
                                     uint64_t node_memory);

// ---------------------------------------------------------------------------
// The I/O conveyor inside the engine

// The kernel's calls for a conveyor run by the engine: the thread is pinned
// with pin_current_thread(job.cpu), and each open counts in the snapshot
// block (4: opened with O_DIRECT, 5: O_DIRECT refused, opened buffered).
const io_conveyor::ConveyorSys& engine_conveyor_sys() noexcept;

}  // namespace orvane_engine::io
