#include "orvane_engine/src/runtime/pool_entry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvane_engine/src/runtime/pool_sizing.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"
#include "orvane_engine/tests/child_process.hpp"

extern "C" int pool_c_entry_check(char* why, size_t cap);

namespace orvane_engine::runtime {
namespace {

TEST(ProcessPool, CEntryFromC) {
  char why[256] = {};
  EXPECT_EQ(pool_c_entry_check(why, sizeof why), 0) << why;
  const uint64_t width = pool_size_once().width;
  EXPECT_EQ(engine_pool_query_c(0), width);
  EXPECT_EQ(engine_pool_query_c(1), std::max<uint64_t>(1, std::min(primary_width(), width)));
}

// ---- Fresh processes -----------------------------------------------------------------------
//
// One-time values are built once per process: each case runs as a probe in a
// fresh run of this binary with its environment.

// Every index of a C-entry run, counted; "all once" or what went wrong.
void count_index(void* ctx, uint64_t i) { static_cast<std::atomic<int>*>(ctx)[i]++; }
std::string c_entry_runs(uint64_t n) {
  std::vector<std::atomic<int>> hits(n);
  engine_pool_run_c(hits.data(), n, count_index);
  for (uint64_t i = 0; i < n; ++i)
    if (hits[i].load() != 1) return "index " + std::to_string(i) + " ran " + std::to_string(hits[i].load());
  return "all once";
}

// What the pool's one-time values answer in a fresh process: the refusal (and
// whether a second use answers it again) or the widths, and how the C entry
// behaves.
const bool kPoolProbe = testing::register_probe("pool", [](const std::string&) {
  std::string out;
  const auto& size = pool_size_checked();
  if (!size.is_ok()) {
    out = "refused: " + size.refusal();
    if (&pool_size_checked() != &size || pool_size_checked().refusal() != size.refusal()) out += " [changed]";
    if (worker_pool_start_checked().is_ok()) out += " [pool started]";
  } else {
    out = "width " + std::to_string(size.value().width) + " cpus " +
          std::to_string(runtime::engine_cpu_list().size());
    const auto before = pool_extra_values();
    Tasks t;
    for (int i = 0; i < 3; ++i) t.emplace_back([] {});
    run_scoped_or_inline(std::move(t), 0, 0);
    const auto after = pool_extra_values();
    out += " extra " + std::to_string(before[1]) + "->" + std::to_string(after[1]);
  }
  out += "; query " + std::to_string(engine_pool_query_c(0)) + "," + std::to_string(engine_pool_query_c(1));
  out += "; run " + c_entry_runs(9);
  return out;
});

TEST(ProcessPool, RefusalsAreValuesInAFreshProcess) {
  using testing::run_probe;
  // A refused pool answers one worker through the C entry and runs every index on the caller.
  EXPECT_EQ(run_probe("pool", {{"KORVEL_WIDTH_CORES", "abc"}}).text,
            "refused: MACHINE: KORVEL_WIDTH_CORES=\"abc\" is not a width (an integer >= 1); unset it or give a "
            "count; query 1,1; run all once");
  EXPECT_EQ(run_probe("pool", {{"KORVEL_CPU_PARTITION", "ON"}}).text,
            "refused: B2 cpu partition: KORVEL_CPU_PARTITION=\"ON\" is neither on nor off "
            "[refused:cpu_partition_switch]; query 1,1; run all once");
  // With the switch off the engine holds back nothing, so naming a CPU disagrees.
  const std::string service = run_probe("pool", {{"KORVEL_SERVICE_CPUS", "0"}}).text;
  EXPECT_EQ(service.rfind("refused: assertion `left == right` failed: B2 cpu partition: the release confined the "
                          "BEAM to [0] but the engine derives the service set [] from the same /sys",
                          0),
            0u)
      << service;
  EXPECT_EQ(run_probe("pool", {{"KORVEL_SERVICE_CPUS", ""}}).text.rfind("width ", 0), 0u);
  EXPECT_EQ(run_probe("pool", {{"KORVEL_WIDTH_THREADS", "1"}}).text,
            "width 1 cpus 1 extra 0->1; query 1,1; run all once");
}

TEST(ProcessPool, PartitionSwitchOnHoldsBackTheServiceCpus) {
  // What this machine's partition is with the switch on, derived here; the
  // fresh process must agree and accept the same service list.
  const runtime::MachineInfo& m = runtime::machine_info();
  const auto on = runtime::partition_of("", m.allowed_cpus, true, std::nullopt);
  ASSERT_TRUE(on.is_ok());
  const uint64_t engine = std::max<size_t>(1, on.value().primaries.size() + on.value().siblings.size());
  const uint64_t width = pool_size_of(m, engine, 1).width;
  const uint64_t narrow = std::max<uint64_t>(1, std::min<uint64_t>(on.value().primaries.size(), width));
  const std::string service = runtime::cpu_ranges(on.value().service);
  const std::string want = "width " + std::to_string(width) + " cpus " + std::to_string(engine) +
                           " extra 0->1; query " + std::to_string(width) + "," + std::to_string(narrow) +
                           "; run all once";
  EXPECT_EQ(testing::run_probe("pool", {{"KORVEL_CPU_PARTITION", "on"}}).text, want);
  if (!on.value().service.empty()) {
    EXPECT_EQ(testing::run_probe("pool", {{"KORVEL_CPU_PARTITION", "on"}, {"KORVEL_SERVICE_CPUS", service.c_str()}}).text,
              want);
  }
}

// A trampoline that breaks the contract and unwinds.
void throwing_trampoline(void*, uint64_t i) {
  if (i == 1) throw std::runtime_error("escaped");
}

TEST(ProcessPoolDeathTest, AFailureEscapingTheTrampolineAborts) {
  // Returning would hand the C caller unwritten output as a finished run.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(engine_pool_run_c(nullptr, 4, throwing_trampoline), "a failure cannot cross the C entry");
}

}  // namespace
}  // namespace orvane_engine::runtime
