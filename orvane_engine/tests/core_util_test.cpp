/*
 * Tests two groups of helpers: one turns /proc/stat text into per-CPU busy percentages, the other
 * reads memory and sums up what it read. The CPU tests go up in layers: parsing text into tick
 * records, comparing two record lists, then a sampler that keeps the last readable sample between
 * calls, so the order of those calls matters. The memory tests build buffers whose 64-byte lines
 * XOR to known values, which lets the expected count or checksum be worked out by a plain loop.
 * Random data comes from fixed seeds, so each run sees the same bytes.
 */
#include "orvane_engine/src/runtime/core_util.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/src/file_read.hpp"
#include "orvane_engine/tests/fake_tree.hpp"

namespace orvane_engine::runtime {
namespace {

using testing::FakeTree;
// Two values of this size add up to 2^64, which is what the overflow case below needs.
constexpr uint64_t kTop = 1ull << 63;

CpuTimes times(uint64_t cpu, std::array<uint64_t, 8> ticks) { return CpuTimes{cpu, ticks}; }

// Ten fields are cut to the first eight and missing ones become zero. The summary line, "cpux" and
// a CPU number of 2^64 are dropped, while 2^64 - 1 still fits and is kept. The last line has no
// newline and must still count.
TEST(ProcStat, KeepsPerCpuLinesInCpuOrder) {
  const char* text =
      "cpu  9 9 9 9 9 9 9 9 9 9\n"
      "cpu2 1 2 3 4 5 6 7 8 9 10\r\n"
      "cpu0 10 20 30 40\n"
      "cpux 1 2 3\n"
      "cpu18446744073709551616 1 1 1 1\n"
      "cpu18446744073709551615 5 x 7 18446744073709551616 9\n"
      "intr 12345 0 0\n"
      "ctxt 99\n"
      "cpu1 0 0 0 0 0 0 0 0";
  std::vector<CpuTimes> got = parse_proc_stat(text);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].cpu, 0u);
  EXPECT_EQ(got[0].ticks, (std::array<uint64_t, 8>{10, 20, 30, 40, 0, 0, 0, 0}));
  EXPECT_EQ(got[1].cpu, 1u);
  EXPECT_EQ(got[2].cpu, 2u);
  EXPECT_EQ(got[2].ticks, (std::array<uint64_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(got[3].cpu, UINT64_MAX);
  // A field that is no number, or too large for 64 bits, becomes 0 but keeps its place, so the 9
  // after it stays in the fifth slot.
  EXPECT_EQ(got[3].ticks, (std::array<uint64_t, 8>{5, 0, 7, 0, 9, 0, 0, 0}));
  EXPECT_TRUE(parse_proc_stat("").empty());
}

// CPU 0 moves to the front, and the two records for CPU 1 keep the order they had in the text.
TEST(ProcStat, SortIsStableForRepeatedNumbers) {
  std::vector<CpuTimes> got = parse_proc_stat("cpu1 1\ncpu0 2\ncpu1 3\n");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].ticks[0], 1u);
  EXPECT_EQ(got[2].ticks[0], 3u);
}

TEST(Utilisation, BusyShareBetweenTwoSamples) {
  struct Case {
    const char* name;
    std::array<uint64_t, 8> prev, cur;
    double want;
  };
  // Fields four and five (idle and iowait) count as not busy. A total that falls gives 0, whereas
  // an idle sum that falls counts as no idle time, hence 100. In the last case the total goes from
  // 2^64 - 100 to 2^64 + 100; a 64-bit sum would seem to fall, but the true rise of 200 with 100
  // idle gives 50.
  const Case cases[] = {
      // dt 400, idle+iowait rose by 250: 150 busy.
      {"mixed", {100, 0, 100, 700, 100, 0, 0, 0}, {200, 0, 150, 900, 150, 0, 0, 0}, 37.5},
      {"all eight fields count", {0, 0, 0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1, 1, 1}, 75.0},
      {"idle only", {5, 5, 5, 5, 0, 0, 0, 0}, {5, 5, 5, 105, 0, 0, 0, 0}, 0.0},
      {"no time passed", {5, 5, 5, 5, 0, 0, 0, 0}, {5, 5, 5, 5, 0, 0, 0, 0}, 0.0},
      {"total went backwards", {500, 0, 0, 500, 0, 0, 0, 0}, {100, 0, 0, 600, 0, 0, 0, 0}, 0.0},
      {"idle went backwards", {0, 0, 0, 500, 0, 0, 0, 0}, {400, 0, 0, 300, 0, 0, 0, 0}, 100.0},
      {"idle rose more than the total", {400, 0, 0, 0, 0, 0, 0, 0}, {100, 0, 0, 400, 0, 0, 0, 0}, 0.0},
      {"a counter wrapped", {UINT64_MAX - 10, 0, 0, 10, 0, 0, 0, 0}, {5, 0, 0, 20, 0, 0, 0, 0}, 0.0},
      // The sum of the counters crosses 2^64 between the samples.
      {"total past 64 bits", {kTop, kTop - 200, 0, 100, 0, 0, 0, 0}, {kTop + 100, kTop - 200, 0, 200, 0, 0, 0, 0},
       50.0},
  };
  for (const Case& c : cases) {
    std::vector<double> got = utilisation_between({times(0, c.prev)}, {times(0, c.cur)});
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_DOUBLE_EQ(got[0], c.want) << c.name;
  }
}

TEST(Utilisation, PairsByPositionForTheShorterList) {
  std::vector<CpuTimes> prev = {times(0, {0, 0, 0, 0}), times(1, {0, 0, 0, 0}), times(2, {0, 0, 0, 0})};
  // CPU 1 went offline: CPU 2's record is paired with CPU 1's old one.
  std::vector<CpuTimes> cur = {times(0, {10, 0, 0, 10}), times(2, {30, 0, 0, 10})};
  std::vector<double> got = utilisation_between(prev, cur);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_DOUBLE_EQ(got[0], 50.0);
  // 30 busy ticks out of 40, measured against CPU 1's zeros.
  EXPECT_DOUBLE_EQ(got[1], 75.0);
  EXPECT_EQ(utilisation_between(cur, prev).size(), 2u);
}

TEST(CoreUtil, FirstCallIsZeroAndAnUnreadableFileKeepsTheSample) {
  FakeTree tree;
  CoreUtilSampler sampler;
  EXPECT_TRUE(core_util_with(sampler, tree.root()).empty());

  tree.put("/proc/stat", "cpu 1 1 1 1\ncpu1 100 0 0 100\ncpu0 100 0 0 100\n");
  EXPECT_EQ(core_util_with(sampler, tree.root()), (std::vector<double>{0.0, 0.0}));

  tree.remove("/proc/stat");
  EXPECT_TRUE(core_util_with(sampler, tree.root()).empty());

  // Compared with the last readable sample.
  tree.put("/proc/stat", "cpu0 150 0 0 150\ncpu1 200 0 0 100\n");
  // CPU 0 gained 100 ticks, 50 of them idle; CPU 1 gained 100, none idle. The failed read in
  // between must not have cleared the stored sample.
  EXPECT_EQ(core_util_with(sampler, tree.root()), (std::vector<double>{50.0, 100.0}));
  // The file is unchanged, so a zero here shows that the call before stored its own sample.
  EXPECT_EQ(core_util_with(sampler, tree.root()), (std::vector<double>{0.0, 0.0}));
}

TEST(CoreUtil, RealProcStatOneAnswerPerCpu) {
  base::Result<std::string> read = base::read_file("/proc/stat");
  ASSERT_TRUE(read.ok());
  const std::string& text = read.value();
  size_t cpus = 0;
  // The summary line opens the file with no newline before it, so this search passes over it.
  for (size_t at = 0; (at = text.find("\ncpu", at)) != std::string::npos; ++at) {
    if (at + 4 < text.size() && std::isdigit(static_cast<unsigned char>(text[at + 4]))) ++cpus;
  }
  std::vector<double> first = core_util();
  // Volatile keeps the compiler from dropping the loop, which lets time pass between the samples.
  volatile uint64_t spin = 0;
  for (int i = 0; i < 20000000; ++i) spin = spin + 1;
  std::vector<double> second = core_util();
  EXPECT_EQ(first.size(), cpus);
  EXPECT_EQ(second.size(), cpus);
  // Holds only while no earlier test in this process has called core_util(), which takes no
  // sampler from its caller.
  for (double v : first) EXPECT_EQ(v, 0.0);
  for (double v : second) {
    EXPECT_GE(v, 0.0);
    EXPECT_LE(v, 100.0);
  }
}

// A buffer of random lines; the lines listed are made to XOR to `needle`.
std::vector<uint8_t> lines_with(uint64_t len, uint64_t needle, const std::vector<uint64_t>& matching) {
  std::vector<uint8_t> buf(len);
  std::mt19937_64 rng(7);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  // Each listed line must lie wholly inside the buffer; nothing here checks it.
  for (uint64_t line : matching) {
    uint64_t w[8];
    std::memcpy(w, buf.data() + line * 64, 64);
    // XORing this word with the other seven cancels them and leaves the needle.
    w[0] = needle ^ w[1] ^ w[2] ^ w[3] ^ w[4] ^ w[5] ^ w[6] ^ w[7];
    std::memcpy(buf.data() + line * 64, w, 64);
  }
  return buf;
}

TEST(BandwidthPass, CountsWholeLinesTimesPasses) {
  const uint64_t needle = 0x0123456789abcdefull;
  struct Case {
    const char* name;
    uint64_t len;  // bytes handed to the pass (the buffer holds at least a line)
    std::vector<uint64_t> matching;
    uint32_t passes;
    uint64_t want;
  };
  const Case cases[] = {
      {"100 bytes, one line read three times", 100, {0}, 3, 3},
      {"63 bytes read nothing", 63, {0}, 1, 0},
      {"no passes", 128, {0, 1}, 0, 0},
      {"second window holds one line", kBandwidthWindow + 64, {0, 4095, 4096}, 2, 6},
      {"trailing piece ignored", kBandwidthWindow + 127, {4096}, 1, 1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> buf = lines_with(std::max<uint64_t>(c.len, 64), needle, c.matching);
    EXPECT_EQ(memory_bandwidth_pass(buf.data(), c.len, needle, c.passes), c.want) << c.name;
  }
  EXPECT_EQ(memory_bandwidth_pass(nullptr, 0, 0, 5), 0u);
}

TEST(BandwidthPass, AgreesWithAPlainCountOverSeveralWindows) {
  const uint64_t len = 3 * kBandwidthWindow + 1000;
  std::vector<uint8_t> buf = lines_with(len, 0, {});
  // A needle that some lines reach: make every 97th line XOR to zero.
  for (uint64_t line = 0; line * 64 + 64 <= len; line += 97) std::memset(buf.data() + line * 64, 0, 64);
  uint64_t plain = 0;
  for (uint64_t off = 0; off + 64 <= len; off += 64) {
    uint64_t x = 0;
    for (int w = 0; w < 8; ++w) {
      uint64_t v = 0;
      for (int b = 7; b >= 0; --b) v = (v << 8) | buf[off + w * 8 + b];
      x ^= v;
    }
    plain += x == 0;
  }
  // Without a match, the comparison below would hold for a pass that counts nothing.
  ASSERT_GT(plain, 0u);
  EXPECT_EQ(memory_bandwidth_pass(buf.data(), len, 0, 4), plain * 4);
}

// The picks recomputed here with the step and the index rule written out
// apart, over containers whose words XOR to their own index.
TEST(RandomContainerChecksum, FollowsTheStepAndCarriesTheStateAcrossPasses) {
  const uint64_t n = 1000;
  std::vector<uint8_t> buf(n * 64 + 40, 0);
  for (uint64_t k = 0; k < n; ++k) {
    const uint64_t w0 = k * 0x9E3779B97F4A7C15ull, w1 = w0 ^ (k << 7);
    std::memcpy(buf.data() + k * 64, &w0, 8);
    std::memcpy(buf.data() + k * 64 + 8, &w1, 8);
    // The other words are zero, so the container XORs to k and the checksum becomes the XOR of the
    // picked indexes.
    const uint64_t rest = k ^ w0 ^ w1;
    std::memcpy(buf.data() + k * 64 + 56, &rest, 8);
  }
  // One loop runs over reads times passes without resetting x. If the state restarted on each
  // pass, three passes would repeat the same picks and cancel down to the result of one.
  const auto model = [&](uint64_t nn, uint64_t reads, uint64_t passes, uint64_t seed) {
    uint64_t x = seed | 1, acc = 0;
    for (uint64_t i = 0; i < reads * passes; ++i) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      // The high half of the 128-bit product scales x into 0 to nn - 1: x = 2^63 with nn = 1000
      // picks 500.
      acc ^= static_cast<uint64_t>((static_cast<unsigned __int128>(x) * nn) >> 64);
    }
    return acc;
  };
  for (const uint64_t seed : {0ull, 1ull, 42ull, ~0ull}) {
    EXPECT_EQ(random_container_checksum(buf.data(), buf.size(), n, 37, 3, seed), model(n, 37, 3, seed)) << seed;
  }
  // Seeds 0 and 1 start from the same state.
  EXPECT_EQ(random_container_checksum(buf.data(), buf.size(), n, 5, 1, 0),
            random_container_checksum(buf.data(), buf.size(), n, 5, 1, 1));
  EXPECT_EQ(random_container_checksum(buf.data(), buf.size(), n, 0, 3, 7), 0u);
  EXPECT_EQ(random_container_checksum(buf.data(), buf.size(), n, 9, 0, 7), 0u);
  // A count past what the bytes hold reads only what is there.
  EXPECT_EQ(random_container_checksum(buf.data(), 10 * 64 + 3, n, 50, 2, 9), model(10, 50, 2, 9));
  // 63 bytes hold no whole container, so nothing is read.
  EXPECT_EQ(random_container_checksum(buf.data(), 63, n, 50, 2, 9), 0u);
}

}  // namespace
}  // namespace orvane_engine::runtime
