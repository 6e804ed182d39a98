/*
 * Compares the masked agreement score and the row-against-row bench with bit-at-a-time references,
 * in each form the CPU can run, and checks how rows are split over threads. Thread tests pass
 * kCounting, whose hooks record creations and stack size in globals and can make a create or a
 * join fail. Those globals outlive a test, so reset_counting must run before a call whose thread
 * count is checked. Where the core count is not given outright, it comes from a fake file tree or
 * from KORVEL_FAN_CORES; the latter needs child processes, because the first call in a process
 * fixes the count.
 */
#include "snn_forward/src/saops.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "snn_forward/src/topology.hpp"
#include "snn_forward/tests/fan_support.hpp"

namespace {

using snn::Form;
using snn::saops_bench_run;
using snn::saops_run;
using snn::ThreadOps;

using Bytes = std::vector<uint8_t>;

// Bit by bit, as written down: mask bit set and x, w agreeing.
uint64_t ref_hits(const uint8_t* x, const uint8_t* w, const uint8_t* mask, size_t n) {
  uint64_t a = 0;
  for (size_t k = 0; k < 8 * n; ++k) {
    // Bits are numbered from the lowest of each byte: k = 10 is bit 2 of byte 1.
    const int xb = (x[k / 8] >> (k % 8)) & 1;
    const int wb = (w[k / 8] >> (k % 8)) & 1;
    const int mb = (mask[k / 8] >> (k % 8)) & 1;
    // Two equal zeros agree as well as two equal ones, so this counts mask & ~(x ^ w).
    a += static_cast<uint64_t>(mb && xb == wb);
  }
  return a;
}

// Agreements minus disagreements under the mask: with m mask bits and h hits that is h - (m - h) =
// 2h - m. Sixteen equal bytes under a full mask give 2 * 128 - 128 = 128, their complement gives
// -128.
int64_t ref_score(const Bytes& x, const Bytes& w, const Bytes& mask) {
  const size_t n = std::min({x.size(), w.size(), mask.size()});
  uint64_t m = 0;
  for (size_t k = 0; k < 8 * n; ++k) m += (mask[k / 8] >> (k % 8)) & 1;
  return 2 * static_cast<int64_t>(ref_hits(x.data(), w.data(), mask.data(), n)) - static_cast<int64_t>(m);
}

// Adds up hits, not the signed score, over all n_x * n_w row pairs. Row i starts at byte i * rb
// with no bounds check, so the buffers must hold n_x * rb, n_w * rb and rb bytes.
uint64_t ref_bench(const Bytes& xs, const Bytes& ws, const Bytes& mask, uint64_t n_x, uint64_t n_w, uint64_t rb,
                   uint64_t reps) {
  uint64_t sum = 0;
  for (uint64_t i = 0; i < n_x; ++i) {
    for (uint64_t j = 0; j < n_w; ++j) sum += ref_hits(&xs[i * rb], &ws[j * rb], mask.data(), rb);
  }
  return sum * reps;
}

Bytes random_bytes(std::mt19937_64& rng, size_t n) {
  Bytes b(n);
  // One draw per byte, of which the low 8 bits are kept; with the fixed seeds below, a failing
  // input comes back on the next run.
  for (auto& v : b) v = static_cast<uint8_t>(rng());
  return b;
}

// The forms this CPU can run.
std::vector<Form> forms() {
  // The portable form is there unconditionally, so a loop over forms() runs at least once on any
  // CPU.
  std::vector<Form> f{Form::portable};
  if (snn::use_avx512()) f.push_back(Form::avx512);
  return f;
}

TEST(SaopsRun, IsRepsTimesTheMaskedScore) {
  std::mt19937_64 rng(7);
  for (const Form form : forms()) {
    SCOPED_TRACE(form == Form::avx512 ? "avx512" : "portable");
    // Lengths sit on and beside multiples of 16, 64, 256 and 512, where a block loop hands over to
    // its tail, and 0 has no bytes at all.
    for (const size_t len : {0, 1, 3, 15, 16, 17, 63, 64, 65, 255, 256, 257, 511, 512, 513, 1100}) {
      const Bytes x = random_bytes(rng, len);
      const Bytes w = random_bytes(rng, len + 5);  // longer inputs are cut to the shortest
      const Bytes sparse = random_bytes(rng, len + 2);
      const Bytes full(len, 0xFF);  // the unmasked count
      // x is never longer than w or either mask, so both rounds score exactly len bytes.
      for (const Bytes* mask : {&sparse, &full}) {
        EXPECT_EQ(saops_run(x, w, *mask, 3, form), 3 * ref_score(x, w, *mask)) << len;
        EXPECT_EQ(saops_run(x, w, *mask, 0, form), 0);
        // A negative repeat count answers 0, not -5 times the score.
        EXPECT_EQ(saops_run(x, w, *mask, -5, form), 0);
      }
    }
  }
}

TEST(SaopsRun, DocumentedCases) {
  const Bytes ones(16, 0xFF);
  const Bytes x = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  Bytes not_x(x);
  for (auto& b : not_x) b = static_cast<uint8_t>(~b);
  EXPECT_EQ(saops_run(x, x, ones, 1), 128);
  EXPECT_EQ(saops_run(x, x, ones, 4), 4 * 128);
  EXPECT_EQ(saops_run(x, not_x, ones, 2), -2 * 128);
  // An empty mask cuts the compared length to 0, while the all-zero mask on the next line keeps 16
  // bytes but selects no bit; both must score 0.
  EXPECT_EQ(saops_run(x, x, {}, 1000), 0);
  EXPECT_EQ(saops_run(x, x, Bytes(16, 0), 9), 0);
}

// Counts threads and checks what they are started with.
std::atomic<int> g_created{0};
// Zero-based number of the create call to refuse; calls count from 0, so -1 matches none.
std::atomic<int> g_fail_create_at{-1};
std::atomic<bool> g_fail_join{false};
// Each create overwrites this, so it holds the stack size asked for by the latest one.
std::atomic<size_t> g_stack_bytes{0};

int counting_create(pthread_t* t, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  const int n = g_created.fetch_add(1);
  if (n == g_fail_create_at.load()) {
    // A refused call takes its count back, so with g_fail_create_at = 3 the calls 0, 1 and 2 go
    // through and g_created ends at 3.
    g_created.fetch_sub(1);
    // pthread functions return their error code instead of setting errno.
    return EAGAIN;
  }
  size_t stack = 0;
  pthread_attr_getstacksize(attr, &stack);
  g_stack_bytes = stack;
  return ::pthread_create(t, attr, start, arg);
}

int failing_join(pthread_t t, void** r) {
  // The real join comes first even when a failure is to be reported; otherwise a thread could
  // still be using the test's local variables after they are gone.
  const int rc = ::pthread_join(t, r);
  return g_fail_join ? EINVAL : rc;
}

const ThreadOps kCounting{counting_create, failing_join};

void reset_counting() {
  g_created = 0;
  // Both failure switches go back to off, or a failure set for one run would hit the next one too.
  g_fail_create_at = -1;
  g_fail_join = false;
  g_stack_bytes = 0;
}

TEST(SaopsBench, EqualsThePlainSumForEveryWidthFormAndThreadCount) {
  std::mt19937_64 rng(11);
  struct Shape {
    uint64_t n_x, n_w, row_bytes;
  };
  // 64-byte rows take the tiled AVX-512 path: tiles of 16, one of 8, then
  // single rows with n_w mod 8 w rows one by one.
  const Shape shapes[] = {{1, 1, 1},  {5, 3, 7},   {40, 11, 64}, {25, 9, 64}, {8, 8, 64},
                          {3, 17, 63}, {6, 4, 65}, {4, 2, 200},  {17, 1, 64}};
  for (const Shape& s : shapes) {
    // The 3 spare bytes after the last x row must not change the sum.
    const Bytes xs = random_bytes(rng, s.n_x * s.row_bytes + 3);
    const Bytes ws = random_bytes(rng, s.n_w * s.row_bytes);
    const Bytes mask = random_bytes(rng, s.row_bytes);
    const uint64_t want = ref_bench(xs, ws, mask, s.n_x, s.n_w, s.row_bytes, 2);
    for (const Form form : forms()) {
      // Thread counts below, between and above the row counts; 64 exceeds the rows of every shape.
      for (const uint64_t cores : {1, 3, 7, 64}) {
        SCOPED_TRACE(testing::Message() << s.n_x << "x" << s.n_w << "x" << s.row_bytes << " cores " << cores
                                        << (form == Form::avx512 ? " avx512" : " portable"));
        reset_counting();
        EXPECT_EQ(saops_bench_run(xs, ws, mask, s.n_x, s.n_w, s.row_bytes, 2, cores, kCounting, form),
                  static_cast<int64_t>(want));
        // No more threads than x rows, and a single share runs without creating a thread: 40 rows
        // on 7 cores create 7, 5 rows on 64 create 5, 1 core creates 0.
        const uint64_t t = std::min(s.n_x, cores);
        EXPECT_EQ(g_created.load(), t == 1 ? 0 : static_cast<int>(t));
      }
    }
  }
}

// Rows of other widths than 64 count pair by pair; zero mask bytes inside the
// row, among the 256-, 64- and 16-byte steps and the last bytes, count
// nothing however x and w differ there.
TEST(SaopsBench, OtherWidthsHonourZeroMaskBytesInsideTheRow) {
  std::mt19937_64 rng(23);
  for (const uint64_t rb : {uint64_t{17}, uint64_t{100}, uint64_t{300}, uint64_t{333}}) {
    const uint64_t n_x = 5, n_w = 3;
    const Bytes xs = random_bytes(rng, n_x * rb), ws = random_bytes(rng, n_w * rb);
    Bytes mask = random_bytes(rng, rb);
    for (uint64_t k = 1; k < rb; k += 3) mask[k] = 0;
    // Needs rb of at least 17: there the run covers bytes 8 to 16, ending exactly at the last
    // byte.
    for (uint64_t k = rb / 2; k < rb / 2 + 9; ++k) mask[k] = 0;
    mask[rb - 2] = 0;
    // Has to come after the loops: at rb = 17 both of them clear byte 16, and the last byte is
    // meant to count right behind a zero one.
    mask[rb - 1] = 0xFF;
    const uint64_t want = ref_bench(xs, ws, mask, n_x, n_w, rb, 3);
    for (const Form form : forms()) {
      for (const uint64_t cores : {1, 2}) {
        SCOPED_TRACE(testing::Message() << rb << " bytes, cores " << cores
                                        << (form == Form::avx512 ? " avx512" : " portable"));
        EXPECT_EQ(saops_bench_run(xs, ws, mask, n_x, n_w, rb, 3, cores, kCounting, form), static_cast<int64_t>(want));
      }
    }
  }
}

TEST(SaopsBench, AnswersZeroWhenTheSizesDoNotFit) {
  const Bytes xs(24, 0xAB), ws(16, 0xCD), mask(8, 0xFF);
  // The sizes fit here and the answer is not zero, so the zeros below are due to the changed
  // argument. 0xAB and 0xCD agree in 4 of 8 bits, giving 32 per row pair and 3 * 2 * 5 * 32 = 960;
  // all rows are alike, so one pair stands for the rest.
  EXPECT_EQ(saops_bench_run(xs, ws, mask, 3, 2, 8, 5, 4), 3 * 2 * 5 * ref_hits(&xs[0], &ws[0], &mask[0], 8));
  struct Case {
    Bytes x, w, m;
    uint64_t n_x, n_w, rb, reps;
  };
  // In the last two cases 2^61 * 8 = 2^64 and 2^62 * 8 = 2^65 both wrap to 0 in 64 bits, which a
  // plain length comparison would accept.
  const Case cases[] = {
      {xs, ws, mask, 0, 2, 8, 5},
      {xs, ws, mask, 3, 0, 8, 5},
      {xs, ws, mask, 3, 2, 0, 5},
      {xs, ws, mask, 3, 2, 8, 0},
      {Bytes(23, 0xAB), ws, mask, 3, 2, 8, 5},  // x_rows one byte short
      {xs, Bytes(15, 0xCD), mask, 3, 2, 8, 5},
      {xs, ws, Bytes(7, 0xFF), 3, 2, 8, 5},
      {xs, ws, mask, uint64_t{1} << 61, 2, 8, 5},  // n_x * row_bytes past 64 bits
      {xs, ws, mask, 3, uint64_t{1} << 62, 8, 5},
  };
  for (const Case& c : cases) {
    reset_counting();
    EXPECT_EQ(saops_bench_run(c.x, c.w, c.m, c.n_x, c.n_w, c.rb, c.reps, 4, kCounting), 0);
    // Sizes that do not fit are turned down before any thread starts; with reps = 0 they do fit,
    // so min(3 rows, 4 cores) = 3 threads are created.
    EXPECT_EQ(g_created.load(), c.reps == 0 ? 3 : 0);  // reps = 0 still fans out, to add nothing
  }
}

TEST(SaopsBench, IdenticalRowsGiveTheDocumentedCountAtAnyThreadCount) {
  const Bytes xs(24, 0x5A), ws(16, 0x5A), mask(8, 0xFF);
  // 3 * 2 row pairs of 64 agreeing bits, 5 times over: 1920.
  for (const uint64_t cores : {1, 2, 3, 100}) EXPECT_EQ(saops_bench_run(xs, ws, mask, 3, 2, 8, 5, cores), 1920);
}

TEST(SaopsChunks, SplitRowsInOrderWithTheRemainderFirst) {
  // Fewer rows than parts gives one chunk per row, with no empty chunks.
  const auto five = snn::saops_chunks(5, 64);
  ASSERT_EQ(five.size(), 5u);
  for (uint64_t i = 0; i < 5; ++i) EXPECT_EQ(five[i].first_row, i);

  const auto chunks = snn::saops_chunks(130, 64);
  ASSERT_EQ(chunks.size(), 64u);
  uint64_t next = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    // 130 = 64 * 2 + 2, so the first two chunks take one row more than the others.
    EXPECT_EQ(chunks[i].rows, i < 2 ? 3u : 2u) << i;
    // Each chunk starts where the one before ended (0, 3, 6, 8, ...), so no row is skipped or
    // counted twice.
    EXPECT_EQ(chunks[i].first_row, next);
    next += chunks[i].rows;
  }
  EXPECT_EQ(next, 130u);
  EXPECT_TRUE(snn::saops_chunks(0, 8).empty());
}

TEST(ScopedThreads, JoinEveryThreadBeforeReportingAFailure) {
  constexpr size_t kCount = 6;
  std::atomic<int> finished{0};
  // Sleeps before counting, so a runner that reported a failure without joining would leave
  // finished too low; the count comes before the throw so that failing bodies are included.
  const auto slow = [&](size_t i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    finished.fetch_add(1);
    if (i == 2 || i == 4) throw std::runtime_error("body " + std::to_string(i) + " failed");
  };

  reset_counting();
  try {
    snn::run_scoped_threads(kCount, slow, kCounting);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "body 2 failed");  // the lowest failing index
  }
  EXPECT_EQ(finished.load(), static_cast<int>(kCount));
  EXPECT_EQ(g_stack_bytes.load(), snn::kBenchStackBytes);

  finished = 0;
  reset_counting();
  // Three threads start and the fourth create is refused. The spawn error must be the one reported
  // even when a started body throws as well.
  g_fail_create_at = 3;
  try {
    snn::run_scoped_threads(kCount, slow, kCounting);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "failed to spawn thread");
  }
  EXPECT_EQ(g_created.load(), 3);
  EXPECT_EQ(finished.load(), 3);  // the started ones all ran to their end first

  finished = 0;
  reset_counting();
  // failing_join has really joined each thread before it reports EINVAL, so the count below is
  // final.
  g_fail_join = true;
  try {
    snn::run_scoped_threads(kCount, [&](size_t) { finished.fetch_add(1); }, kCounting);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "failed to join thread");
  }
  EXPECT_EQ(finished.load(), static_cast<int>(kCount));
}

TEST(SaopsBench, ThreadCountFromAFakeTopology) {
  snn_test::TempRoot root;
  // Three physical cores with two hardware threads each.
  root.write_cpus({{"0", "0"}, {"0", "0"}, {"0", "1"}, {"0", "1"}, {"0", "2"}, {"0", "2"}});
  const uint64_t cores = snn::topology::fan_core_count_from(std::nullopt, root.path());
  ASSERT_EQ(cores, 3u);
  const Bytes xs(10 * 4, 0x0F), ws(2 * 4, 0x0F), mask(4, 0xFF);
  reset_counting();
  // Rows are equal, so each pair hits all 32 bits of its 4 bytes; 10 rows on 3 cores need 3
  // threads.
  EXPECT_EQ(saops_bench_run(xs, ws, mask, 10, 2, 4, 1, cores, kCounting), 10 * 2 * 32);
  EXPECT_EQ(g_created.load(), 3);
}

// Child: the NIF body's core count comes from KORVEL_FAN_CORES, set once by
// the first call even when that call's sizes do not fit.
TEST(SaopsBenchFanCores, DISABLED_Child) {
  // The DISABLED_ prefix keeps this out of normal runs, and the skip covers a run with disabled
  // tests switched on, where the parent's environment is missing.
  if (!snn_test::in_own_process()) GTEST_SKIP();
  const uint64_t want = std::stoull(std::getenv("SNN_EXPECT"));
  reset_counting();
  EXPECT_EQ(snn::saops_bench({}, {}, {}, 0, 0, 0, 1, kCounting), 0);
  ::setenv("KORVEL_FAN_CORES", "2", 1);  // too late: the first call has set the count
  EXPECT_EQ(snn::fan_core_count(), want);

  const Bytes xs(130, 0x33), ws(3, 0x33), mask(1, 0xFF);
  // Only the first n_x of the 130 one-byte rows count: 5 * 3 * 8 * 2 = 240. With a count of 64, 5
  // rows create 5 threads and 130 rows create 64.
  for (const uint64_t n_x : {5, 130}) {
    reset_counting();
    EXPECT_EQ(snn::saops_bench(xs, ws, mask, n_x, 3, 1, 2, kCounting), static_cast<int64_t>(n_x * 3 * 8 * 2));
    const uint64_t t = std::min(n_x, want);
    EXPECT_EQ(g_created.load(), t == 1 ? 0 : static_cast<int>(t)) << n_x;
  }
}

TEST(SaopsBenchFanCores, CountComesFromTheEnvironmentOncePerProcess) {
  struct Case {
    std::optional<std::string> value;
    uint64_t want;
  };
  // Worked out from the real root, as the child does when the variable is unset or, like "-3",
  // does not parse.
  const uint64_t topology = snn::topology::fan_core_count_from(std::nullopt, "/");
  const Case cases[] = {{"64", 64}, {"1", 1}, {"04", 4}, {"-3", topology}, {std::nullopt, topology}};
  for (const Case& c : cases) {
    std::string out;
    EXPECT_TRUE(snn_test::run_in_own_process("SaopsBenchFanCores.DISABLED_Child",
                                             {{"KORVEL_FAN_CORES", c.value}, {"SNN_EXPECT", std::to_string(c.want)}},
                                             &out))
        << c.value.value_or("(unset)") << "\n"
        << out;
  }
}

}  // namespace
