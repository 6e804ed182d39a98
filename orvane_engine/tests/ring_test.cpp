/*
 * Exercises page buffers, raw io_uring rings, the pools that lend those rings, and the settings
 * that size the pools. Tests swap system calls by passing tables of function pointers, and the
 * replacements read their orders from, and record into, globals such as `g_mem`, `g_knobs` and
 * `g_setup_flags`. A test therefore has to reset the global it uses before it acts and look at it
 * afterwards. Counters are process-wide and keep growing, so they are compared as differences.
 * Settings that a process reads once are checked through named probes run in child processes, each
 * with its own environment.
 */
#include "orvane_engine/src/io/ring.hpp"

#include <fcntl.h>
#include <linux/mempolicy.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/panic.hpp"

#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/tests/child_process.hpp"

namespace {

using namespace orvane_engine::io;
using orvane_engine::testing::register_probe;
using orvane_engine::testing::run_probe;
namespace runtime = orvane_engine::runtime;

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;

using runtime::SatExtra;
// Reads a process-wide counter that earlier tests may have moved, so callers take a baseline first
// and compare growth.
uint64_t sat(SatExtra s) { return runtime::sat_extra.load(s); }
uint64_t return_inflight() { return runtime::integrity_extra.load(runtime::IntegrityExtra::kReturnInflight); }

// ---------------------------------------------------------------------------
// Page buffers over a recording memory layer

struct MemSpy {
  bool accept_1g = false;  // MAP_HUGETLB with 1 GiB pages succeeds
  bool accept_2m = false;  // MAP_HUGETLB with the default size succeeds
  std::vector<std::pair<size_t, int>> maps;  // (length, flags) of each huge mmap asked
  std::vector<size_t> unmaps;
  // `nullopt` stands for a node count that could not be learned, which is a different case from
  // one node.
  std::optional<uint64_t> numa_nodes = 2;
  bool getcpu_fails = false;
  unsigned node = 3;
  bool no_hugepage = false;
  bool no_numa_bind = false;
  bool refuse_heap = false;  // the heap's aligned block is refused
  bool refuse_plain = false;  // a plain anonymous mmap is refused
  struct Bind {
    void* addr;
    unsigned long len;
    int mode;
    std::vector<unsigned long> mask;
    unsigned long maxnode;
  };
  std::vector<Bind> binds;
  struct Advice {
    void* addr;
    size_t len;
    int advice;
  };
  std::vector<Advice> advice;
  bool refuse_advice = false;
  std::vector<size_t> plain_maps;  // lengths of the plain anonymous maps asked
};
// Global because plain function pointers carry no state of their own. Assigning a fresh `MemSpy{}`
// clears both orders and records.
MemSpy g_mem;

// Huge requests are recorded before they are granted or refused, so a test sees the whole sequence
// of attempts. Plain requests are recorded only when they go on to the kernel.
void* spy_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  if ((flags & MAP_HUGETLB) != 0) {
    g_mem.maps.emplace_back(len, flags);
    // The six bits at MAP_HUGE_SHIFT hold the log2 of the page size: 30 means 1 GiB, and 0 leaves
    // the choice to the system default.
    const bool one_gig = (flags & (0x3f << MAP_HUGE_SHIFT)) == (30 << MAP_HUGE_SHIFT);
    if (!(one_gig ? g_mem.accept_1g : g_mem.accept_2m)) {
      errno = ENOMEM;
      return MAP_FAILED;
    }
    // Without the huge flags the real mmap works on a machine with no huge pages reserved. The
    // length stays as asked, so its rounding can still be checked.
    flags &= ~(MAP_HUGETLB | (0x3f << MAP_HUGE_SHIFT));  // stand in with small pages
  } else if (g_mem.refuse_plain) {
    errno = ENOMEM;
    return MAP_FAILED;
  } else {
    g_mem.plain_maps.push_back(len);
  }
  return ::mmap(addr, len, prot, flags, fd, off);
}
int spy_munmap(void* addr, size_t len) {
  g_mem.unmaps.push_back(len);
  return ::munmap(addr, len);
}
long spy_mbind(void* addr, unsigned long len, int mode, const unsigned long* mask, unsigned long maxnode, unsigned) {
  // `maxnode` counts bits, so 1024 gives 16 words of 64. The mask is copied because the caller's
  // array may be gone when the test looks at it.
  g_mem.binds.push_back({addr, len, mode, std::vector<unsigned long>(mask, mask + maxnode / 64), maxnode});
  errno = EPERM;  // refused: the buffer must not care
  return -1;
}
int spy_getcpu(unsigned* cpu, unsigned* node) {
  if (g_mem.getcpu_fails) {
    errno = ENOSYS;
    return -1;
  }
  *cpu = 0;
  *node = g_mem.node;
  return 0;
}
std::optional<uint64_t> spy_numa_nodes() { return g_mem.numa_nodes; }
bool spy_no_hugepage() { return g_mem.no_hugepage; }
bool spy_no_numa_bind() { return g_mem.no_numa_bind; }

// posix_memalign returns its error number and does not report it through errno, so the refusal is
// a returned ENOMEM, unlike the -1 of the other spies.
int spy_memalign(void** out, size_t alignment, size_t size) {
  return g_mem.refuse_heap ? ENOMEM : ::posix_memalign(out, alignment, size);
}

int spy_madvise(void* addr, size_t len, int advice) {
  // Recorded before the refusal, so advice that was refused still counts as asked for.
  g_mem.advice.push_back({addr, len, advice});
  if (g_mem.refuse_advice) {
    errno = EINVAL;
    return -1;
  }
  return ::madvise(addr, len, advice);
}

// Filled by position: the order here has to follow the order of the fields in `PageSys`.
const PageSys kSpyPageSys{spy_mmap,         spy_munmap,      spy_mbind,    spy_getcpu, spy_numa_nodes,
                          spy_no_hugepage, spy_no_numa_bind, spy_memalign, spy_madvise};

bool all_zero(const uint8_t* p, uint64_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// The mapping is rounded up to the page size granted, while the counters grow by the length asked.
// For example, 2 MiB + 4096 on 2 MiB pages maps 4 MiB but adds 2 MiB + 4096 to the huge-page
// bytes. The same length refused maps just 2 MiB + 4096 of small pages and adds that to the
// fallback bytes.
TEST(PageBuf, PlacementByLengthAndWhatTheKernelGrants) {
  struct Case {
    const char* name;
    uint64_t len;
    bool accept_1g, accept_2m, no_hugepage;
    std::vector<int> sizes_asked;  // log2 page size of each huge mmap asked (21 default)
    bool mapped;
    uint64_t map_len;
    uint64_t on_huge, fallback, off;  // counter growth
  };
  const std::vector<Case> cases = {
      {"a page is heap, uncounted", 4096, true, true, false, {}, false, 0, 0, 0, 0},
      {"under 2 MiB never asks", 2 * MiB - 4096, true, true, false, {}, false, 0, 0, 0, 0},
      {"2 MiB pages granted", 2 * MiB + 4096, false, true, false, {21}, true, 4 * MiB, 2 * MiB + 4096, 0, 0},
      {"2 MiB pages refused: fresh small pages", 2 * MiB + 4096, false, false, false, {21}, true, 2 * MiB + 4096, 0,
       2 * MiB + 4096, 0},
      {"1 GiB asks 1 GiB pages first", GiB, true, true, false, {30}, true, GiB, GiB, 0, 0},
      {"1 GiB refused falls to 2 MiB pages", GiB + 4096, false, true, false, {30, 21}, true, GiB + 2 * MiB,
       GiB + 4096, 0, 0},
      {"switched off: 64 MiB of fresh small pages", 64 * MiB, true, true, true, {}, true, 64 * MiB, 0, 0, 64 * MiB},
      {"switched off: small buffers uncounted", 1 * MiB, true, true, true, {}, false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a fresh spy per case, the maps, binds and unmaps of the previous case would be
    // counted again.
    g_mem = MemSpy{};
    g_mem.accept_1g = c.accept_1g;
    g_mem.accept_2m = c.accept_2m;
    g_mem.no_hugepage = c.no_hugepage;
    const uint64_t huge0 = sat(SatExtra::kHugepageBytes), fall0 = sat(SatExtra::kHugepageFallbackBytes),
                   off0 = sat(SatExtra::kHugepageOffBytes);
    {
      // The buffer lives in an inner scope so that its destructor has run, and its unmap is
      // recorded, before the checks below the scope.
      PageBuf buf = page_buf_alloc(c.len, kSpyPageSys);
      std::vector<int> asked;
      // A size field of 0 means the default size, which the table writes as 21, the log2 of 2 MiB.
      for (const auto& [len, flags] : g_mem.maps) asked.push_back(((flags >> MAP_HUGE_SHIFT) & 0x3f) == 30 ? 30 : 21);
      EXPECT_EQ(asked, c.sizes_asked);
      EXPECT_EQ(buf.mapped(), c.mapped);
      EXPECT_EQ(buf.map_len(), c.map_len);
      EXPECT_EQ(buf.len(), c.len);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(buf.addr()) % 4096, 0u);
      EXPECT_TRUE(all_zero(buf.addr(), buf.len()));
      // The spy refuses the bind, so this and the checks above also show that a refused bind
      // leaves the buffer usable. It is an ASSERT because the next line indexes the record.
      ASSERT_EQ(g_mem.binds.size(), 1u) << "every buffer is bound once";
      // A mapped buffer is bound over its rounded length, a heap buffer over the length asked.
      EXPECT_EQ(g_mem.binds[0].len, c.mapped ? c.map_len : c.len);
    }
    // The mapping goes back in one piece at its rounded length. A heap block must not reach
    // munmap.
    EXPECT_EQ(g_mem.unmaps, c.mapped ? std::vector<size_t>{c.map_len} : std::vector<size_t>{});
    EXPECT_EQ(sat(SatExtra::kHugepageBytes) - huge0, c.on_huge);
    EXPECT_EQ(sat(SatExtra::kHugepageFallbackBytes) - fall0, c.fallback);
    EXPECT_EQ(sat(SatExtra::kHugepageOffBytes) - off0, c.off);
  }
}

// A transparent buffer: what no huge-page mapping gives is a fresh map that
// starts on a 2 MiB border, advised whole; advice refused or switched off,
// the buffer is the plain one. Either way it is zero and unmapped whole.
TEST(PageBuf, TransparentBuffersStartOnA2MiBBorderAndAreAdvisedWhole) {
  struct Case {
    const char* name;
    uint64_t len;
    bool accept_2m, no_hugepage, refuse_advice;
    bool advised;
    // An advised buffer maps 2 MiB more than its length, enough to contain a 2 MiB border with the
    // full length after it: 64 MiB asks for 66 MiB, and 2 MiB + 4096 asks for 4 MiB + 4096.
    std::vector<size_t> plain_maps;
  };
  const std::vector<Case> cases = {
      {"64 MiB of small pages advised", 64 * MiB, false, false, false, true, {66 * MiB}},
      {"an odd length advised", 2 * MiB + 4096, false, false, false, true, {4 * MiB + 4096}},
      {"advice refused keeps the map", 64 * MiB, false, false, true, true, {66 * MiB}},
      {"huge pages granted ask no advice", 4 * MiB, true, false, false, false, {}},
      {"switched off: the plain fresh map", 64 * MiB, false, true, false, false, {64 * MiB}},
      {"under 2 MiB: the heap", 1 * MiB, false, false, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_mem = MemSpy{};
    g_mem.accept_2m = c.accept_2m;
    g_mem.no_hugepage = c.no_hugepage;
    g_mem.refuse_advice = c.refuse_advice;
    // Bytes unmapped while the buffer is still alive; they are subtracted later to leave what the
    // destructor unmapped.
    uint64_t slack = 0;
    {
      PageBuf buf = page_buf_alloc_transparent(c.len, kSpyPageSys);
      EXPECT_EQ(buf.len(), c.len);
      EXPECT_EQ(g_mem.plain_maps, c.plain_maps);
      ASSERT_EQ(g_mem.advice.size(), c.advised ? 1u : 0u);
      if (c.advised) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(buf.addr()) % (2 * MiB), 0u);
        EXPECT_EQ(g_mem.advice[0].addr, buf.addr());
        EXPECT_EQ(g_mem.advice[0].len, c.len);
        EXPECT_EQ(g_mem.advice[0].advice, MADV_HUGEPAGE);
        EXPECT_EQ(buf.map_len(), c.len);
        // The slack around the border is given back at once.
        for (size_t u : g_mem.unmaps) slack += u;
        EXPECT_EQ(slack, 2 * MiB);
      }
      EXPECT_TRUE(all_zero(buf.addr(), buf.len()));
      std::memset(buf.addr(), 0xab, buf.len());  // every byte is the buffer's
    }
    uint64_t unmapped = 0;
    for (size_t u : g_mem.unmaps) unmapped += u;
    // `g_mem.unmaps` holds the trimmed slack as well as the final unmap. For the 64 MiB advised
    // case it sums to 66 MiB, and 66 - 2 leaves the buffer's own 64 MiB. A heap buffer leaves 0.
    EXPECT_EQ(unmapped - slack, c.len >= 2 * MiB ? (c.accept_2m ? 4 * MiB : c.len) : 0u);
  }
}

TEST(PageBuf, ALengthThatIsNotWholePagesPanics) {
  // Zero is a multiple of the page size, so it needs the separate `len > 0` half of the assertion.
  // 100 is below one page, and 4097 is one byte past it.
  for (const uint64_t len : {uint64_t{0}, uint64_t{100}, uint64_t{4097}}) {
    SCOPED_TRACE(len);
    try {
      (void)page_buf_alloc(len, kSpyPageSys);
      ADD_FAILURE() << "no panic";
    } catch (const std::exception& e) {
      // Compares the assertion's source text, so rewording the condition in the allocator changes
      // this string too.
      EXPECT_STREQ(e.what(), "assertion failed: len > 0 && len % PAGE_SIZE == 0");
    }
  }
}

// The heap refusing the block is the caller's error to answer, not the end of
// the process: the NIF layer answers it as the NIF's error.
TEST(PageBuf, ARefusedHeapBlockThrowsOutOfMemory) {
  g_mem = MemSpy{};
  // The defaults already refuse huge pages. With plain maps refused as well, the heap is the last
  // source left, and its refusal decides the result.
  g_mem.refuse_heap = true;
  g_mem.refuse_plain = true;
  const uint64_t len = 64 * MiB;  // huge and plain maps refused too: the heap is asked
  try {
    (void)page_buf_alloc(len, kSpyPageSys);
    ADD_FAILURE() << "no throw";
  } catch (const base::OutOfMemory& e) {
    EXPECT_EQ(std::string(e.what()), "page_buf_alloc: " + std::to_string(len) + " bytes");
  }
  // No memory was obtained, so there is no range to bind.
  EXPECT_TRUE(g_mem.binds.empty());
}

// A bind needs more than one node or an unknown count, a successful getcpu, a node number that
// fits the mask, and the switch left on. Each skipping case breaks one of these and must make no
// mbind call.
TEST(PageBuf, NumaBindAsksForTheCallingThreadsNodeWhenItCan) {
  struct Case {
    const char* name;
    std::optional<uint64_t> nodes;
    bool getcpu_fails;
    unsigned node;
    bool switched_off;
    bool binds;
  };
  const std::vector<Case> cases = {
      {"two nodes", 2, false, 3, false, true},
      {"an unknown count does not skip", std::nullopt, false, 0, false, true},
      {"one node skips", 1, false, 0, false, false},
      {"getcpu refused skips", 2, true, 0, false, false},
      {"a node past the mask skips", 2, false, 1024, false, false},
      {"switched off", 2, false, 3, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_mem = MemSpy{};
    g_mem.numa_nodes = c.nodes;
    g_mem.getcpu_fails = c.getcpu_fails;
    g_mem.node = c.node;
    g_mem.no_numa_bind = c.switched_off;
    // Aligned to a page because mbind works on whole pages. The spy refuses the call, so the
    // area's real placement is not touched.
    alignas(4096) static uint8_t area[8192];
    numa_bind_local(area, sizeof area, kSpyPageSys);
    ASSERT_EQ(g_mem.binds.size(), c.binds ? 1u : 0u);
    if (!c.binds) continue;
    const MemSpy::Bind& b = g_mem.binds[0];
    EXPECT_EQ(b.addr, area);
    EXPECT_EQ(b.len, sizeof area);
    EXPECT_EQ(b.mode, MPOL_BIND);
    EXPECT_EQ(b.maxnode, 1024u);
    std::vector<unsigned long> want(16, 0);
    // One bit set in 16 words: node 3 gives word 0 the value 8, and node 0 gives it the value 1.
    want[c.node / 64] = 1ul << (c.node % 64);
    EXPECT_EQ(b.mask, want);
  }
}

// ---------------------------------------------------------------------------
// Raw rings and pooled rings

std::vector<unsigned> g_setup_flags;
// Logs the flags of each attempt, refuses those that ask for a kernel poller, and passes the rest
// to the real kernel, so the fallback yields a working ring.
int refuse_sqpoll_setup(unsigned entries, io_uring_params* p) {
  g_setup_flags.push_back(p->flags);
  if ((p->flags & IORING_SETUP_SQPOLL) != 0) {
    errno = EPERM;
    return -1;
  }
  return io_conveyor::kernel_ring_sys().io_uring_setup(entries, p);
}
int refuse_setup(unsigned, io_uring_params*) {
  errno = ENOSYS;
  return -1;
}
int refuse_register(int, unsigned, const void*, unsigned) {
  errno = ENOMEM;
  return -1;
}

TEST(RawRing, APolledRingTheKernelRefusesIsMadePlainWithoutAWord) {
  RingSys sys = io_conveyor::kernel_ring_sys();
  sys.io_uring_setup = refuse_sqpoll_setup;
  g_setup_flags.clear();
  ::setenv("KORVEL_URING_SQPOLL", "1", 1);
  ::setenv("KORVEL_URING_SQPOLL_IDLE", "+50", 1);
  auto ring = uring_ring_new(8, sys);
  ::unsetenv("KORVEL_URING_SQPOLL");
  ::unsetenv("KORVEL_URING_SQPOLL_IDLE");
  ASSERT_TRUE(ring.ok()) << ring.error().text();
  EXPECT_FALSE(ring.value().sqpoll());
  // The order shows the path: a polled setup first, then a second attempt with no flags after the
  // refusal.
  EXPECT_EQ(g_setup_flags, (std::vector<unsigned>{IORING_SETUP_SQPOLL, 0}));

  // Off (a near miss of the switch): one plain setup.
  g_setup_flags.clear();
  ::setenv("KORVEL_URING_SQPOLL", "TRUE", 1);
  auto plain = uring_ring_new(8, sys);
  ::unsetenv("KORVEL_URING_SQPOLL");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(g_setup_flags, std::vector<unsigned>{0});

  sys.io_uring_setup = refuse_setup;
  auto none = uring_ring_new(8, sys);
  ASSERT_FALSE(none.ok());
  // The text joins the C library's message with the raw number; ENOSYS is 38 on x86-64 Linux. With
  // no plain ring to fall back on, the error reaches the caller.
  EXPECT_EQ(none.error().text(), std::string(std::strerror(ENOSYS)) + " (os error 38)");
}

int g_enters = 0;
int counting_enter(int fd, unsigned to_submit, unsigned min_complete, unsigned flags) {
  ++g_enters;
  return io_conveyor::kernel_ring_sys().io_uring_enter(fd, to_submit, min_complete, flags);
}

// With SQPOLL a kernel thread picks up submissions from shared memory, so io_uring_enter is needed
// just to wake that thread once it has gone to sleep. This test needs a kernel that grants such a
// ring, and fails where it does not.
TEST(RawRing, AKernelPolledRingTakesSubmissionsWithoutAnEnterWhileItsPollerIsAwake) {
  RingSys sys = io_conveyor::kernel_ring_sys();
  sys.io_uring_enter = counting_enter;
  auto setup = uring_setup(8, IORING_SETUP_SQPOLL, 2000, sys);
  ASSERT_TRUE(setup.ok()) << "no polled ring: " << setup.error().text();
  RawRing ring = std::move(setup).value();
  ASSERT_TRUE(ring.sqpoll());
  // Let the poller start and see its first (empty) round.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  io_uring_sqe* sqe = ring.get_sqe();
  ASSERT_NE(sqe, nullptr);
  sqe->opcode = IORING_OP_NOP;
  // Zeroed here so that the count covers the submission below and no earlier call.
  g_enters = 0;
  // Read before submitting, because the submission itself may wake the poller. The flag decides
  // whether no enter or one enter is expected.
  const bool asleep = (ring.sq_flags() & IORING_SQ_NEED_WAKEUP) != 0;
  auto n = uring_enter(ring, 0);
  ASSERT_TRUE(n.ok()) << n.error().text();
  // The entry is reported as submitted even when no system call was made.
  EXPECT_EQ(n.value(), 1u);
  EXPECT_EQ(g_enters, asleep ? 1 : 0);
  EXPECT_EQ(ring.sq_submitted(), ring.sq_tail_local());
  // Collects the NOP's completion, so the ring ends with nothing outstanding.
  EXPECT_EQ(ring.drain(), 0);
  EXPECT_EQ(ring.in_flight(), 0u);
}

// A refused registration is tolerated and just recorded in `buf_registered`, while a refused setup
// fails the creation.
TEST(RingCreate, RegistersItsBufferOrGoesOnUnregistered) {
  auto ring = ring_create(kPageRingBufLen);
  ASSERT_TRUE(ring.ok()) << ring.error().text();
  EXPECT_TRUE(ring.value()->buf_registered);
  EXPECT_EQ(ring.value()->ring.sq_entries(), 256u);
  EXPECT_EQ(ring.value()->buf.len(), kPageRingBufLen);
  EXPECT_TRUE(all_zero(ring.value()->buf.addr(), kPageRingBufLen));

  RingSys sys = io_conveyor::kernel_ring_sys();
  sys.io_uring_register = refuse_register;
  auto unregistered = ring_create(kPageRingBufLen, sys);
  ASSERT_TRUE(unregistered.ok());
  EXPECT_FALSE(unregistered.value()->buf_registered);

  // `sys` still refuses registration as well. Getting ENOSYS and not ENOMEM shows that the setup
  // failed first and that its error is the one passed on.
  sys.io_uring_setup = refuse_setup;
  auto refused = ring_create(kPageRingBufLen, sys);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().os_error, ENOSYS);
}

// A pool of its own: cap, wait and how rings are made are the test's.
std::atomic<uint64_t> g_cap{2};  // changed by a returning thread in one test
// Plain fields suffice because tests do not write them while a second thread is running; `g_cap`
// is the exception and is atomic.
struct PoolKnobs {
  std::chrono::milliseconds wait{0};
  // Counts attempts, so a refused creation is included.
  int creates = 0;
  bool refuse_create = false;
  bool enter_fails = false;  // the rings' enters fail with EIO
};
PoolKnobs g_knobs;

int knob_enter(int fd, unsigned to_submit, unsigned min_complete, unsigned flags) {
  if (g_knobs.enter_fails) {
    errno = EIO;
    return -1;
  }
  return io_conveyor::kernel_ring_sys().io_uring_enter(fd, to_submit, min_complete, flags);
}
// The table is built on the first call and used for every ring made here. Its `knob_enter` looks
// at `g_knobs` on each call, so a test can make enters fail on a ring that already exists.
IoResult<std::unique_ptr<UringRing>> knob_create(uint64_t buf_len) {
  ++g_knobs.creates;
  static RingSys sys = [] {
    RingSys s = io_conveyor::kernel_ring_sys();
    s.io_uring_enter = knob_enter;
    return s;
  }();
  if (g_knobs.refuse_create) return IoError::os(EMFILE);
  return ring_create(buf_len, sys);
}
// The pool is given functions and not fixed values, so a test can change the cap or the wait after
// the pool is built.
uint64_t knob_cap() { return g_cap.load(); }
std::chrono::milliseconds knob_wait() { return g_knobs.wait; }

// Each test gets a new, empty pool with buffers of four pages. Guards are locals of the test body
// and so are gone before `pool_` is destroyed.
class Pool : public ::testing::Test {
 protected:
  void SetUp() override {
    g_knobs = PoolKnobs{};
    g_cap = 2;
  }
  RingPool pool_{"test", 4 * 4096, RingPoolEnv{knob_create, knob_cap, knob_wait}};
};

// With a cap of 2, three rings are lent at once. On return two are kept idle and the third is
// destroyed, which takes `alive` from 3 to 2.
TEST_F(Pool, KeepsCapRingsIdleAndDestroysTheRest) {
  {
    std::vector<PoolGuard> lent;
    for (int i = 0; i < 3; ++i) {
      auto g = pool_.take();
      ASSERT_TRUE(g.ok()) << g.error().text();
      lent.push_back(std::move(g).value());
    }
    EXPECT_EQ(pool_.alive(), 3u) << "a plain take is not bounded by the cap";
    EXPECT_EQ(pool_.idle_count(), 0u);
  }
  EXPECT_EQ(pool_.idle_count(), 2u);
  EXPECT_EQ(pool_.alive(), 2u);

  // Rings are reused, the most recently returned first.
  auto a = pool_.take();
  auto b = pool_.take();
  ASSERT_TRUE(a.ok() && b.ok());
  // The descriptor identifies the ring: the same number on the next take means the returned ring
  // was handed out again.
  const int fd_b = b.value().ring().fd();
  b.value().release();
  auto again = pool_.take();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().ring().fd(), fd_b);
  // The three creations come from the first block; the three later takes were served from idle
  // rings.
  EXPECT_EQ(g_knobs.creates, 3);
}

TEST_F(Pool, ARefusedRingIsTheTakersErrorAndCountsNothing) {
  g_knobs.refuse_create = true;
  auto plain = pool_.take();
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().os_error, EMFILE);
  auto bounded = pool_.take_bounded();
  ASSERT_FALSE(bounded.ok());
  EXPECT_EQ(bounded.error().os_error, EMFILE);
  // A failed creation must not keep a place under the cap. If it did, repeated failures would use
  // the cap up and bounded takes would be refused with no ring lent.
  EXPECT_EQ(pool_.alive(), 0u);
}

// The wait is zero by default in these tests, so the second take gives up at once. It reports the
// lent rings and the cap, and `creates` staying at 1 shows that it did not try to build.
TEST_F(Pool, BoundedTakeAtTheCapRefusesOnceItsWaitIsOver) {
  g_cap = 1;
  auto only = pool_.take_bounded();
  ASSERT_TRUE(only.ok());
  auto refused = pool_.take_bounded();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "ring pool: 1 of 1 rings lent and none came back within 0 ms: the by-id wave is REFUSED by name (it "
            "never builds past the cap)");
  EXPECT_EQ(pool_.alive(), 1u);
  EXPECT_EQ(g_knobs.creates, 1);
}

TEST_F(Pool, BoundedTakeAtTheCapGetsTheRingReturnedWithinItsWait) {
  g_cap = 1;
  // Far longer than the 50 ms before the ring is returned, so a take that ends in under 4000 ms
  // was woken by the return and did not run out its wait.
  g_knobs.wait = std::chrono::milliseconds(5000);
  auto only = pool_.take_bounded();
  ASSERT_TRUE(only.ok());
  const int fd = only.value().ring().fd();
  std::thread giver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    only.value().release();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto handed = pool_.take_bounded();
  const auto waited = std::chrono::steady_clock::now() - t0;
  // Joined before the assertions: a failed ASSERT leaves the function, and destroying a thread
  // that is still joinable ends the process.
  giver.join();
  ASSERT_TRUE(handed.ok()) << handed.error().text();
  EXPECT_EQ(handed.value().ring().fd(), fd);
  EXPECT_LT(waited, std::chrono::milliseconds(4000));
  EXPECT_EQ(g_knobs.creates, 1);

  // A destroyed ring frees its place under the cap for a waiter too.
  std::thread destroyer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    g_cap = 0;  // the stack is full: the return destroys the ring
    handed.value().release();
  });
  g_cap = 1;
  auto rebuilt = pool_.take_bounded();
  destroyer.join();
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().text();
  // The second creation is the waiter's own: the ring it waited for was destroyed, so it built a
  // new one in the freed place.
  EXPECT_EQ(g_knobs.creates, 2);
}

// `n` reads of a file submitted and never harvested.
void leave_reads_in_flight(PoolGuard& guard, int fd, unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    io_uring_sqe* sqe = guard.ring().get_sqe();
    ASSERT_NE(sqe, nullptr);
    sqe->opcode = IORING_OP_READ;
    sqe->fd = fd;
    // The offset is explicit because the descriptor's own position stands at the end of the file
    // after `TempBytes` has written it.
    sqe->off = 4096 * i;
    sqe->addr = reinterpret_cast<uintptr_t>(guard.buf() + 4096 * i);
    sqe->len = 4096;
    sqe->user_data = i;
  }
  ASSERT_TRUE(uring_enter(guard.ring(), 0).ok());
}

// A temporary file of `n` bytes, closed and removed by the destructor. Tests declare it before the
// guard that reads from it, so it outlives those reads.
class TempBytes {
 public:
  explicit TempBytes(size_t n) {
    // mkstemp replaces the X's in place, so the name has to be a writable array, and it is copied
    // into `path_` after the call.
    char name[] = "/tmp/ring_pool_test_XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    // A nonzero fill tells bytes that were really read apart from the zeros of a new ring buffer.
    std::vector<uint8_t> bytes(n, 0x5a);
    EXPECT_EQ(::write(fd_, bytes.data(), n), static_cast<ssize_t>(n));
  }
  ~TempBytes() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string path_;
};

TEST_F(Pool, AGuardDroppedWithReadsInFlightDrainsBeforeTheRingIsIdle) {
  const TempBytes file(4 * 4096);
  auto g = pool_.take();
  ASSERT_TRUE(g.ok());
  // Kept past the release so that the next take can be shown to return the same ring object, now
  // drained.
  RawRing* ring = &g.value().ring();
  const uint64_t before = return_inflight();
  leave_reads_in_flight(g.value(), file.fd(), 3);
  // One more prepared and never submitted: the drain submits it too.
  io_uring_sqe* sqe = ring->get_sqe();
  ASSERT_NE(sqe, nullptr);
  sqe->opcode = IORING_OP_NOP;
  g.value().release();
  // Three submitted reads and one entry still waiting in the queue: both kinds count as in flight
  // at the return.
  EXPECT_EQ(return_inflight() - before, 4u);
  ASSERT_EQ(pool_.idle_count(), 1u);

  auto back = pool_.take();
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(&back.value().ring(), ring);
  EXPECT_EQ(ring->in_flight(), 0u);
  EXPECT_EQ(ring->cq_ready(), 0u);
  EXPECT_EQ(ring->sq_unconsumed(), 0u);
  // The buffer started as zeros, so this byte shows that the drain let the first read finish.
  EXPECT_EQ(back.value().buf()[0], 0x5a) << "the reads ran to the end";
}

TEST_F(Pool, ARingWhoseDrainFailsIsDestroyed) {
  const TempBytes file(4096);
  auto g = pool_.take();
  ASSERT_TRUE(g.ok());
  leave_reads_in_flight(g.value(), file.fd(), 1);
  // The reads may have completed already, in which case a drain would need no system call for
  // them. An entry that is prepared but not submitted forces an enter, which is what the knob
  // makes fail.
  io_uring_sqe* sqe = g.value().ring().get_sqe();
  ASSERT_NE(sqe, nullptr);
  sqe->opcode = IORING_OP_NOP;
  // Switched on after the reads were submitted, since submitting them needs a working enter.
  g_knobs.enter_fails = true;
  g.value().release();
  EXPECT_EQ(pool_.idle_count(), 0u);
  // The failed ring is neither kept idle nor counted, so its place under the cap is free again.
  EXPECT_EQ(pool_.alive(), 0u);
}

// Uses the process's own pools and the real kernel, so it also depends on this machine allowing a
// 64 MiB buffer to be registered.
TEST(ProcessPools, PageAndScanRingsCarryTheirBuffers) {
  struct Case {
    RingPool& pool;
    const char* name;
    uint64_t len;
  };
  for (const Case& c : {Case{page_ring_pool(), "page", 1 * MiB}, Case{scan_ring_pool(), "scan", 64 * MiB}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.pool.name(), c.name);
    auto g = ring_pool_take(c.pool);
    ASSERT_TRUE(g.ok()) << g.error().text();
    EXPECT_EQ(g.value().buf_len(), c.len);
    EXPECT_EQ(g.value().ring().sq_entries(), 256u);
    EXPECT_TRUE(g.value().buf_registered());
  }
}

TEST(EngineConveyor, CountsItsDirectOpensAndRunsPinned) {
  const TempBytes file(8 * 4096);
  char path[64];
  // The run opens a path, not a descriptor. This path reopens the same file with the flags of that
  // new open, and that open is the one counted below.
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", file.fd());
  const uint64_t direct0 = runtime::snapshot.load(runtime::Snapshot::kDirectOpens);
  uint64_t delivered = 0;
  bool ok = false;
  // A thread of its own keeps anything the run changes on its calling thread, such as CPU
  // affinity, off the thread that runs the other tests. The join also makes `ok` and `delivered`
  // readable afterwards.
  std::thread runner([&] {
    auto run = io_conveyor::conveyor_run(io_conveyor::ConveyorJob{path, 0, 8 * 4096, 0},
                                         [&](const uint8_t*, size_t len) { delivered += len; }, engine_conveyor_sys());
    ok = run.ok();
  });
  runner.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(delivered, 8u * 4096);
  EXPECT_EQ(runtime::snapshot.load(runtime::Snapshot::kDirectOpens) - direct0, 1u);
}

// ---------------------------------------------------------------------------
// Read-once settings, each in a fresh process

// Runs `fn` with standard error captured; answers what it wrote, then "|",
// then fn's own answer.
std::string with_stderr(const std::function<std::string()>& fn) {
  std::fflush(stderr);
  FILE* capture = std::tmpfile();
  const int saved = ::dup(2);
  ::dup2(::fileno(capture), 2);
  std::string answer;
  // An exception is turned into text here so that standard error is restored on that path as well.
  try {
    answer = fn();
  } catch (const std::exception& e) {
    answer = std::string("panic: ") + e.what();
  }
  // Flushed before the descriptor is switched back, or buffered text would end up in the real
  // standard error.
  std::fflush(stderr);
  ::dup2(saved, 2);
  // The duplicated descriptor shares its file position with `capture`, so after the writes that
  // position is at the end.
  std::rewind(capture);
  std::string text;
  char buf[512];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, capture)) > 0) text.append(buf, n);
  std::fclose(capture);
  return text + "|" + answer;
}

TEST(PoolCap, DerivedFromThreadsAndWholeGibibytesOfNodeMemory) {
  const orvane_engine::runtime::UringPoolEntries unset{};
  struct Case {
    uint64_t threads, mem, cap;
  };
  // The cap is the smaller of the threads and the whole gibibytes, but at least 1. With 4 threads,
  // 2.5 GiB counts as 2 and gives 2, while one byte under 1 GiB counts as 0 and is raised to 1.
  // With 2 threads and 64 GiB the threads decide.
  for (const Case c : {Case{4, 5 * GiB / 2, 2}, Case{4, GiB - 1, 1}, Case{2, 64 * GiB, 2}, Case{1, 0, 1}}) {
    const PoolCapDecision d = ring_pool_cap_decide(unset, c.threads, c.mem);
    EXPECT_EQ(d.cap, c.cap) << c.threads << " threads, " << c.mem << " bytes";
    EXPECT_EQ(d.announcement, "");
  }
}

// The bool exists for its initializer, which registers the probe before main runs, so that a child
// process can find it by name. Asking twice shows whether the value is kept and the announcement
// is not repeated.
const bool kEntriesProbe = register_probe("ring.pool_entries", [](const std::string&) {
  return with_stderr([] { return std::to_string(ring_pool_entries()) + "," + std::to_string(ring_pool_entries()); });
});

// Returns both panic texts, so the test can see that a refused value stays refused on a later use
// and is not replaced by a derived cap.
const bool kEntriesRefusedProbe = register_probe("ring.pool_entries_refused", [](const std::string&) {
  std::string first;
  try {
    ring_pool_entries();
  } catch (const std::exception& e) {
    first = e.what();
  }
  // A take needs the cap, so it panics the same way.
  try {
    (void)page_ring_pool().take();
  } catch (const std::exception& e) {
    return first + "|" + e.what();
  }
  return first + "|no panic";
});

TEST(PoolCap, TheVariableIsTrimmedAnnouncedOrRefusedOnce) {
  auto accepted = run_probe("ring.pool_entries", {{"KORVEL_URING_POOL_ENTRIES", " 8\t"}});
  ASSERT_TRUE(accepted.exited) << accepted.text;
  const std::string line = "\nRING POOL entries=8 (override KORVEL_URING_POOL_ENTRIES; derived ";
  // The newline added in front lets the search demand the start of a line even when the
  // announcement is the first thing written.
  const std::string text = "\n" + accepted.text;  // the MACHINE line may come first
  const size_t at = text.find(line);
  ASSERT_NE(at, std::string::npos) << accepted.text;
  EXPECT_EQ(text.find(line, at + 1), std::string::npos) << "announced once";
  EXPECT_NE(text.find(" threads, ", at), std::string::npos);
  // The last five characters are the newline ending the announcement, the separator from
  // `with_stderr` and the two equal answers.
  EXPECT_EQ(text.substr(text.size() - 5), "\n|8,8") << "kept";

  // "0" and "-1" are integers below the minimum of 1, and "+" is a sign with no digits.
  for (const char* bad : {"0", "", "x", "-1", "+"}) {
    SCOPED_TRACE(bad);
    auto refused = run_probe("ring.pool_entries_refused", {{"KORVEL_URING_POOL_ENTRIES", bad}});
    ASSERT_TRUE(refused.exited);
    const std::string want = std::string("RING POOL: KORVEL_URING_POOL_ENTRIES=") + bad +
                             " is not a count (an integer >= 1); unset it or give one";
    EXPECT_EQ(refused.text, want + "|" + want);
  }
}

// `first` stays alive until the lambda returns, so with a cap of 1 the second take finds the only
// ring lent.
const bool kBoundedProbe = register_probe("ring.bounded_scan", [](const std::string&) {
  auto first = ring_pool_take_bounded(scan_ring_pool());
  // The prefix keeps a failure of the first take, such as a kernel refusing the ring, from passing
  // as the refusal under test.
  if (!first.ok()) return "first: " + first.error().text();
  auto second = ring_pool_take_bounded(scan_ring_pool());
  return second.ok() ? std::string("second ok") : second.error().text();
});

TEST(PoolCap, BoundedTakeOfTheScanPoolWithNoWaitRefusesAtOnce) {
  auto answer = run_probe("ring.bounded_scan", {{"KORVEL_URING_POOL_ENTRIES", "1"}, {"KORVEL_RING_WAIT_MS", "0"}});
  ASSERT_TRUE(answer.exited);
  EXPECT_EQ(answer.text,
            "ring pool: 1 of 1 rings lent and none came back within 0 ms: the by-id wave is REFUSED by name (it "
            "never builds past the cap)");
}

const bool kWaitProbe = register_probe("ring.wait_ms", [](const std::string&) {
  const auto first = ring_wait_ms().count();
  ::setenv("KORVEL_RING_WAIT_MS", "7", 1);
  return std::to_string(first) + "," + std::to_string(ring_wait_ms().count());
});

TEST(PoolCap, RingWaitIsReadOnce) {
  struct Case {
    const char* value;
    int64_t ms;
  };
  // An unset variable and an unusable value both give 2000 ms without a panic. A leading plus is
  // accepted, but " 5" is not trimmed and falls back to 2000, unlike the pool's entry count, where
  // " 8\t" is taken as 8.
  for (const Case c : {Case{nullptr, 2000}, Case{"+25", 25}, Case{"0", 0}, Case{" 5", 2000}, Case{"abc", 2000}}) {
    auto answer = run_probe("ring.wait_ms", {{"KORVEL_RING_WAIT_MS", c.value}});
    ASSERT_TRUE(answer.exited);
    EXPECT_EQ(answer.text, std::to_string(c.ms) + "," + std::to_string(c.ms)) << (c.value ? c.value : "unset");
  }
}

}  // namespace
