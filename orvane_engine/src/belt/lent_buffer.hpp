// The lent-buffer pool: page-aligned buffers for memory that is lent out by
// address (grid run memory, the belt motors' run reads) and comes back when
// its last reference goes.
//
// Buffers come in power-of-two classes from 4 KiB to 2^47 B. A returned
// buffer is parked in a free slot of its class (512 slots for 2 MiB, 8 for
// every other class) while the parked bytes stay within
// min(max(B / 4, 64 MiB), 4 GiB) and parked plus in-use bytes within B, B
// being the belt's current budget; otherwise it is freed. Requests under
// 2 MiB are cut from the calling thread's 2 MiB arena, which goes back to the
// pool when its last cut is released; new arenas are allowed while arena
// bytes stay within max(64 MiB, B + B / 8). Buffers of 2 MiB and more are
// 2 MiB aligned and advised for transparent huge pages.
//
// Fresh memory is backed by the kernel at its first write (zeroed, and in a
// guest backed by the host as well), at about a millisecond per MiB on one
// thread: as much as reading it from a fast device. A reader that is about to
// need many arenas has them stocked first, faulted in on several threads and
// parked, so that its cuts find memory ready instead of faulting it in one by
// one in the path of their I/O.
//
// Thread-safety: any thread may allocate and release at any time; slots are
// single atomic words and the byte counts atomics; arenas are per thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "orvane_engine/src/belt/page_ref.hpp"
#include "orvane_engine/src/runtime/worker_queue.hpp"

namespace orvane_engine::belt {

class LentPool {
 public:
  // `budget` answers B at the moment it is asked.
  explicit LentPool(std::function<uint64_t()> budget);
  ~LentPool();
  LentPool(const LentPool&) = delete;
  LentPool& operator=(const LentPool&) = delete;

  // At least n bytes (rounded up to whole pages); n = 0 answers an empty
  // buffer. The buffer's give_back returns it here.
  LentBuffer alloc(uint64_t n);

  // Tasks that together park fresh arenas, their memory faulted in, until
  // at least `bytes` of arenas wait parked, within the parking caps and the
  // slots of the 2 MiB class; at most `tasks` of them, for the caller to run
  // beside its other work. None when that many wait already. A task that
  // cannot allocate parks what it has and stops.
  runtime::Tasks stock_arenas(uint64_t bytes, size_t tasks);

  struct Figures {
    uint64_t in_use = 0, arena_bytes = 0, pooled = 0;
    uint64_t arena_cuts = 0, pool_hits = 0, fresh = 0, huge = 0;
    uint64_t stocked = 0;  // arenas parked by stock_arenas
  };
  Figures figures() const;

  static constexpr unsigned kClasses = 36;  // 2^12 .. 2^47
  static constexpr uint64_t kArenaBytes = uint64_t{2} << 20;

 private:
  struct Arena;
  friend struct ArenaAccess;
  LentBuffer whole(uint64_t n);
  uint8_t* fresh(uint64_t size);
  void park_or_free(uint8_t* base, uint64_t size);
  void arena_gone(Arena* a);
  static void give_whole(void* owner, uint8_t* base, uint64_t bytes);
  static void give_cut(void* owner, uint8_t* base, uint64_t bytes);
  LentBuffer cut(uint64_t m);

  std::function<uint64_t()> budget_;
  std::array<std::unique_ptr<std::atomic<uint8_t*>[]>, kClasses> slots_;
  std::atomic<uint64_t> in_use_{0}, arena_bytes_{0}, pooled_{0};
  std::atomic<uint64_t> arena_cuts_{0}, pool_hits_{0}, fresh_{0}, huge_{0}, stocked_{0};
};

// The process pool, its B the process belt's current budget.
LentPool& lent_pool();
// lent_pool().alloc(n).
LentBuffer lent_buffer_alloc(uint64_t n);

// A pool buffer of at least n bytes held by one owner and handed back when
// the owner goes: scratch memory a call writes whole before it reads any of
// it, which a parked buffer serves without the kernel zeroing fresh pages.
class LentLoan {
 public:
  explicit LentLoan(uint64_t n) : buffer_(lent_buffer_alloc(n)) {}
  ~LentLoan() {
    if (buffer_.give_back != nullptr) buffer_.give_back(buffer_.owner, buffer_.base, buffer_.bytes);
  }
  LentLoan(const LentLoan&) = delete;
  LentLoan& operator=(const LentLoan&) = delete;
  uint8_t* addr() const noexcept { return buffer_.base; }

 private:
  LentBuffer buffer_;
};

}  // namespace orvane_engine::belt
