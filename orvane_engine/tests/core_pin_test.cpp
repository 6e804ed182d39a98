/*
 * Checks CPU discovery, width limits, CPU partitioning, thread pinning and resctrl grouping
 * against fake file trees, with one final check on the real host. Most tests write sysfs, procfs
 * or cgroup text into a FakeTree, hand its root to the function under test and compare the value
 * or the report text. The machine tests go through inputs_at and build_ok, and the partition
 * tables through expect_partition. The pinning tests swap the kernel calls for FakeKernel, whose
 * static state is shared between tests, so each one calls FakeKernel::sys first and sets its
 * switches afterwards.
 */
#include "orvane_engine/src/runtime/core_pin.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/src/count_parse.hpp"
#include "base/src/os_error.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/runtime/memory.hpp"
#include "orvane_engine/tests/fake_tree.hpp"

namespace orvane_engine::runtime {
namespace {

using testing::FakeTree;
using Ids = std::vector<uint64_t>;

// Both ends are included, so range(0, 5) gives six ids and lo > hi gives none. hi must stay below
// the largest uint64_t, or the loop condition never turns false.
Ids range(uint64_t lo, uint64_t hi) {
  Ids v;
  for (uint64_t i = lo; i <= hi; ++i) v.push_back(i);
  return v;
}

// ---- CPU lists ------------------------------------------------------------------

TEST(CpulistParse, Table) {
  struct Case {
    const char* text;
    Ids want;
  };
  // The first row mixes the rules: blanks around 8 are trimmed, the empty item and x are dropped
  // without spooling the rest, the reversed 10-9 still yields 9 and 10, and the second 3 adds
  // nothing. The result is sorted and free of duplicates.
  const Case cases[] = {
      {"0-3, 8,,x,10-9,3", {0, 1, 2, 3, 8, 9, 10}},
      {"", {}},
      {"  \n", {}},
      {" 0-1\n", {0, 1}},
      {"5", {5}},
      {"+5", {5}},
      {"++5", {}},
      {"-5", {}},          // an empty lower bound
      {"5-", {}},          // an empty upper bound
      {"+-5", {}},         // a lone sign
      {"3 - 5", {3, 4, 5}},  // each side trimmed
      {"1-+2", {1, 2}},
      {"1,1,1", {1}},
      {"a-3,4", {4}},
      {"18446744073709551616", {}},  // 2^64 overflows
      {"8191", {8191}},
      // At or beyond the kernel's CPU limit the item is refused, so a huge
      // range neither hangs nor exhausts memory.
      {"8192", {}},
      {"0-18446744073709551615", {}},
      {"0-8192,7", {7}},
  };
  for (const Case& c : cases) EXPECT_EQ(cpulist_parse(c.text), c.want) << '"' << c.text << '"';
  // The widest range that passes: its upper bound 8191 is the last accepted id, so all 8192 ids
  // come back. The table above shows that 0-8192 is dropped as a whole item instead of being cut
  // to fit.
  EXPECT_EQ(cpulist_parse("0-8191").size(), 8192u);
}

TEST(CpuRanges, Table) {
  // The lone 32 after 0-15 checks that a gap closes the current run and starts a new one.
  Ids with_gap = range(0, 15);
  with_gap.push_back(32);
  EXPECT_EQ(cpu_ranges(with_gap), "0-15,32");
  EXPECT_EQ(cpu_ranges({}), "none");
  EXPECT_EQ(cpu_ranges({7}), "7");
  // A run of two is already written with a dash, as in 3-4, while single ids stand alone.
  EXPECT_EQ(cpu_ranges({1, 3, 4, 6}), "1,3-4,6");
  // bracketed lists every id without folding runs, and its empty form is [] where cpu_ranges says
  // none. The partition refusal further down prints its sets in this form.
  EXPECT_EQ(bracketed({5, 11}), "[5, 11]");
  EXPECT_EQ(bracketed({}), "[]");
}

// ---- Fake machines ------------------------------------------------------------------

// Topology and cache files of one CPU.
void put_cpu(const FakeTree& t, uint64_t cpu, int64_t package, int64_t core, const std::string& l3_shared) {
  const std::string dir = "/sys/devices/system/cpu/cpu" + std::to_string(cpu);
  t.put(dir + "/topology/physical_package_id", std::to_string(package) + "\n");
  t.put(dir + "/topology/core_id", std::to_string(core) + "\n");
  // An empty l3_shared leaves the file out altogether, which is how a test describes a CPU whose
  // L3 domain is unknown.
  if (!l3_shared.empty()) t.put(dir + "/cache/index3/shared_cpu_list", l3_shared + "\n");
}

// n cores of `threads` hyperthreads on one package: thread k of core c is CPU
// k * n + c (the kernel's usual numbering). `l3` names each core's domain
// list, or "" for none.
void put_cores(const FakeTree& t, uint64_t n, uint64_t threads, const std::function<std::string(uint64_t)>& l3) {
  // With n = 4 and threads = 2, thread 1 of core 2 is CPU 1 * 4 + 2 = 6, so its sibling is CPU 2.
  // Both threads get the same core id and the same l3(c) text.
  for (uint64_t k = 0; k < threads; ++k)
    for (uint64_t c = 0; c < n; ++c) put_cpu(t, k * n + c, 0, static_cast<int64_t>(c), l3(c));
  // n and threads must both be at least 1, since a zero product would wrap around in the
  // subtraction. For 4 cores of 2 threads this writes 0-7.
  t.put("/sys/devices/system/cpu/online", "0-" + std::to_string(n * threads - 1) + "\n");
}

MachineInputs inputs_at(const FakeTree& t) {
  MachineInputs in;
  in.root = t.root();
  // The processor count counts only when the tree has no online list. Six differs from the CPU
  // counts the fake trees declare, so a result of 6 shows that the fallback was taken.
  in.online_processors = 6;
  // 3 GiB, which the report prints as mem=3072M.
  in.node_memory = 3ull << 30;
  return in;
}

MachineInfo build_ok(const MachineInputs& in) {
  auto m = machine_topology_build(in);
  // A non-fatal check, because gtest's ASSERT macros need a function that returns void. After a
  // refusal the caller goes on with a default MachineInfo, so its own checks may fail as well; the
  // refusal text printed here is the one to read first.
  EXPECT_TRUE(m.is_ok()) << (m.is_ok() ? "" : m.refusal());
  return m.is_ok() ? m.value() : MachineInfo{};
}

TEST(MachineTopology, EmptyTreeFallsBackToTheProcessorCount) {
  FakeTree t;
  const MachineInfo m = build_ok(inputs_at(t));
  EXPECT_EQ(m.allowed_cpus, range(0, 5));
  EXPECT_EQ(m.online, 6u);
  EXPECT_FALSE(m.quota);
  // Version 0 means that no cgroup CPU controller was found, as opposed to one that was found and
  // sets no limit.
  EXPECT_EQ(m.cgroup_version, 0);
  EXPECT_EQ(m.threads_derived, 6u);
  EXPECT_EQ(m.threads, 6u);
  // No topology files: every CPU is a core of its own; no L3 leaders.
  EXPECT_EQ(m.cores_derived, 6u);
  // The domain count does not drop to 0 when no cache files exist; the whole machine then counts
  // as one domain.
  EXPECT_EQ(m.l3_domains, 1u);
  EXPECT_FALSE(m.l2);
  EXPECT_FALSE(m.numa);
  EXPECT_EQ(m.mem, 3ull << 30);
}

// Files of one scenario and what the build answers for it.
struct QuotaCase {
  const char* name;
  // Path and content pairs, written to a fresh tree before the quota is read.
  std::vector<std::pair<const char*, const char*>> files;
  // Whole CPUs, rounded up; nullopt means no limit.
  std::optional<uint64_t> quota;
  uint8_t version;
};

TEST(MachineTopology, CgroupQuotaTable) {
  // The quota is divided by the period and rounded up: 150000 / 100000 gives 2, 250000 / 100000
  // gives 3 and 50000 / 100000 gives 1. Under v2 the levels from the process's group up to the
  // root all count and the smallest limit holds, so 4 at /a/b and 2 at the root give 2. A level
  // with max, unreadable text or a zero period adds no limit, yet the version is still reported as
  // 2.
  const QuotaCase cases[] = {
      {"v2 limit at the parent, 1.5 periods",
       {{"/proc/self/cgroup", "0::/app/leaf\n"},
        {"/sys/fs/cgroup/app/leaf/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/app/cpu.max", "150000 100000\n"}},
       2, 2},
      {"v2 half a period is one cpu, never 0",
       {{"/proc/self/cgroup", "0::/app\n"}, {"/sys/fs/cgroup/app/cpu.max", "50000 100000\n"}}, 1, 2},
      {"v2 missing period means 100000",
       {{"/proc/self/cgroup", "0::/app\n"}, {"/sys/fs/cgroup/app/cpu.max", "300000\n"}}, 3, 2},
      {"v2 smallest level wins",
       {{"/proc/self/cgroup", "0::/a/b\n"},
        {"/sys/fs/cgroup/a/b/cpu.max", "400000 100000\n"},
        {"/sys/fs/cgroup/cpu.max", "200000 100000\n"}},
       2, 2},
      {"v2 max everywhere: present, no quota",
       {{"/proc/self/cgroup", "0::/\n"}, {"/sys/fs/cgroup/cpu.max", "max 100000\n"}}, std::nullopt, 2},
      {"v2 malformed quota and zero period are no limit",
       {{"/proc/self/cgroup", "0::/a\r\n"},
        {"/sys/fs/cgroup/a/cpu.max", "lots 100000\n"},
        {"/sys/fs/cgroup/cpu.max", "100000 0\n"}},
       std::nullopt, 2},
      {"v1 quota pair at the hierarchy root",
       {{"/proc/self/cgroup", "3:cpu,cpuacct:/\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "400000\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       4, 1},
      {"v1 under cpu,cpuacct in the process's group",
       {{"/proc/self/cgroup", "4:cpu,cpuacct:/job\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "250000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       3, 1},
      {"v1 -1 is no limit",
       {{"/proc/self/cgroup", "2:cpu:/\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       std::nullopt, 1},
      {"v1 controller name must match exactly",
       {{"/proc/self/cgroup", "2:cpuacct:/x\n"},
        {"/sys/fs/cgroup/cpu/x/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpu/x/cpu.cfs_period_us", "100000\n"}},
       std::nullopt, 0},
  };
  for (const QuotaCase& c : cases) {
    // A new tree for each case, because files left by an earlier one would count as further cgroup
    // levels.
    FakeTree t;
    for (const auto& [path, text] : c.files) t.put(path, text);
    const CpuQuota q = cgroup_cpu_quota(t.root());
    EXPECT_EQ(q.cpus, c.quota) << c.name;
    EXPECT_EQ(q.version, c.version) << c.name;
  }
}

TEST(MachineTopology, QuotaBoundsTheDerivedThreads) {
  // The quota is 4 CPUs in both rounds. With 16 CPUs online it cuts the threads to 4; with 2
  // online it is the looser bound and the threads stay at 2.
  for (const auto& [cpus, want] : {std::pair<uint64_t, uint64_t>{16, 4}, {2, 2}}) {
    FakeTree t;
    t.put("/sys/devices/system/cpu/online", "0-" + std::to_string(cpus - 1));
    t.put("/proc/self/cgroup", "0::/\n");
    t.put("/sys/fs/cgroup/cpu.max", "400000 100000\n");
    const MachineInfo m = build_ok(inputs_at(t));
    EXPECT_EQ(m.threads_derived, want) << cpus;
    // The quota is kept as read, even in the round where the CPU count is what limits the threads.
    EXPECT_EQ(m.quota, 4u);
    EXPECT_NE(machine_report(m).find("quota 4 cpus (cgroup v2);"), std::string::npos) << machine_report(m);
  }
}

TEST(MachineTopology, AllowedCpusTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;
    Ids allowed;
    // Counts the online CPUs, not the allowed ones, so it can be larger than the size of allowed.
    uint64_t online;
  };
  // The allowed set is the cpuset cut down to the online list: 4-9 with 0-7 online leaves 4 to 7.
  // If nothing is left, as for 8-11 with 0-7 online, the whole online list is used so that the set
  // is not empty. Where no online list exists, online is the 6 from inputs_at and the cpuset 0,2
  // is taken as it is.
  const Case cases[] = {
      {"v1 cpuset without online overlap falls back to the online list",
       {{"/proc/self/cgroup", "5:cpuset:/job/\n"},
        {"/sys/fs/cgroup/cpuset/job/cpuset.effective_cpus", "8-11\n"},
        {"/sys/devices/system/cpu/online", "0-7\n"}},
       range(0, 7), 8},
      {"v1 cpuset inside the online list",
       {{"/proc/self/cgroup", "5:cpuset:/job\n"},
        {"/sys/fs/cgroup/cpuset/job/cpuset.effective_cpus", "2-3,6\n"},
        {"/sys/devices/system/cpu/online", "0-7\n"}},
       {2, 3, 6}, 8},
      {"v1 cpuset falls back to the hierarchy root",
       {{"/proc/self/cgroup", "5:cpuset:/gone\n"},
        {"/sys/fs/cgroup/cpuset/cpuset.effective_cpus", "1-2\n"},
        {"/sys/devices/system/cpu/online", "0-3\n"}},
       {1, 2}, 4},
      {"v2 cpuset of an ancestor, first online CPUs only",
       {{"/proc/self/cgroup", "0::/a/b//\n"},
        {"/sys/fs/cgroup/a/cpuset.cpus.effective", "4-9\n"},
        {"/sys/fs/cgroup/cpuset.cpus.effective", "0-9\n"},
        {"/sys/devices/system/cpu/online", "0-7\n"}},
       {4, 5, 6, 7}, 8},
      {"v2 root cpuset, no online list",
       {{"/proc/self/cgroup", "0::/x\n"}, {"/sys/fs/cgroup/cpuset.cpus.effective", "0,2\n"}}, {0, 2}, 6},
      {"the first deciding line wins (v1 before v2)",
       {{"/proc/self/cgroup", "9:pids:/\n3:cpuset:/\n0::/\n"},
        {"/sys/fs/cgroup/cpuset/cpuset.effective_cpus", "1\n"},
        {"/sys/fs/cgroup/cpuset.cpus.effective", "0-3\n"},
        {"/sys/devices/system/cpu/online", "0-3\n"}},
       {1}, 4},
  };
  for (const Case& c : cases) {
    FakeTree t;
    for (const auto& [path, text] : c.files) t.put(path, text);
    const MachineInfo m = build_ok(inputs_at(t));
    EXPECT_EQ(m.allowed_cpus, c.allowed) << c.name;
    EXPECT_EQ(m.online, c.online) << c.name;
  }
}

TEST(MachineTopology, CoresDomainsCachesAndNuma) {
  FakeTree t;
  // 4 cores x 2 threads in two L3 domains of 2 cores each.
  put_cores(t, 4, 2, [](uint64_t core) { return core < 2 ? std::string("0-1,4-5") : std::string("2-3,6-7"); });
  t.put("/sys/devices/system/cpu/cpu0/cache/index2/size", "2048K\n");
  t.put("/sys/devices/system/cpu/cpu0/cache/index3/size", "32M\n");
  MachineInputs in = inputs_at(t);
  in.affinity = {0, 1, 2, 3, 4, 5, 6, 7};
  in.numa = 2;
  const MachineInfo m = build_ok(in);
  EXPECT_EQ(m.allowed_cpus, range(0, 7));
  EXPECT_EQ(m.threads_derived, 8u);
  EXPECT_EQ(m.cores_derived, 4u);
  EXPECT_EQ(m.l3_domains, 2u);
  EXPECT_EQ(m.l2, 2048u * 1024);
  EXPECT_EQ(m.l3, 32u << 20);
  // Compares the whole line, so a change to the wording, the order or the units of the report has
  // to be made here too. Cache sizes are printed in K, which turns 32M into 32768K.
  EXPECT_EQ(machine_report(m),
            "MACHINE threads=8 from cgroup cpuset 0-7 n online 8 cpus, quota unlimited; cores=4 l3_domains=2 numa=2 "
            "l2=2048K l3=32768K mem=3072M affinity=0-7 (reported, never a width)");
}

TEST(MachineTopology, TopologyIdsAndGrouping) {
  FakeTree t;
  // CPUs 0 and 1 share the pair (0, 0) and form one core. CPU 2 has the pair (1, 0), so comparing
  // the core id alone would wrongly merge it with them.
  put_cpu(t, 0, 0, 0, "");
  put_cpu(t, 1, 0, 0, "");   // sibling of cpu0
  put_cpu(t, 2, 1, 0, "");   // same core id, other package
  t.put("/sys/devices/system/cpu/cpu3/topology/physical_package_id", "-");  // lone sign
  t.put("/sys/devices/system/cpu/cpu3/topology/core_id", "0");
  put_cpu(t, 5, -1, 7, "");
  // A package id of -1 is read as a valid number, while the lone sign of CPU 3 and the missing
  // files of CPU 4 give no ids at all.
  EXPECT_EQ(cpu_topology_ids(t.root(), 5), (std::pair<int64_t, int64_t>{-1, 7}));
  EXPECT_FALSE(cpu_topology_ids(t.root(), 3));
  EXPECT_FALSE(cpu_topology_ids(t.root(), 4));
  const CoreGroups g = group_cpus_by_attr(t.root(), {0, 1, 2, 3, 4});
  // CPUs without readable ids are not merged with one another: 3 and 4 each form a group of their
  // own.
  EXPECT_EQ(g.groups, (std::vector<Ids>{{0, 1}, {2}, {3}, {4}}));
  // One entry per group, in the same order as groups, with -1 for a group whose package is
  // unknown.
  EXPECT_EQ(g.packages, (std::vector<int64_t>{0, 1, -1, -1}));
}

TEST(MachineTopology, CacheSizeAndNumaTables) {
  // Suffixes are powers of 1024, so 48K is 48 * 1024 = 49152, and a number without a suffix is in
  // bytes. An unknown suffix or a missing number gives no size instead of 0.
  const std::pair<const char*, std::optional<uint64_t>> sizes[] = {
      {"48K\n", 49152}, {"1M", 1048576}, {"2G", 2147483648}, {" 512 ", 512}, {"12 K", 12288},
      {"K", std::nullopt}, {"12Q", std::nullopt}, {"", std::nullopt}, {"+8K", 8192}};
  for (const auto& [text, want] : sizes) {
    FakeTree t;
    t.put("/size", text);
    EXPECT_EQ(cache_size_of(t.root(), "/size"), want) << '"' << text << '"';
  }
  FakeTree none;
  EXPECT_FALSE(cache_size_of(none.root(), "/size"));

  // The node list is parsed more strictly than a CPU list: one bad item voids the whole answer.
  // Here 0,,1 and 1-0 give nothing, whereas cpulist_parse skips an empty item and accepts a
  // reversed range.
  const std::pair<const char*, std::optional<uint64_t>> nodes[] = {
      {"0\n", 1}, {"0-1\n", 2}, {"0,2-3", 3}, {"1-0", std::nullopt}, {"", std::nullopt},
      {"0,,1", std::nullopt}, {"x", std::nullopt}, {"0-", std::nullopt}};
  for (const auto& [text, want] : nodes) {
    FakeTree t;
    t.put("/sys/devices/system/node/online", text);
    EXPECT_EQ(numa_nodes_at(t.root()), want) << '"' << text << '"';
  }
  EXPECT_FALSE(numa_nodes_at(none.root()));
}

TEST(MachineTopology, AffinityInTheReport) {
  FakeTree t;
  MachineInputs in = inputs_at(t);
  in.affinity = range(0, 15);
  in.affinity.push_back(32);
  // The opening bracket in the searched text proves that the list ends after 32.
  EXPECT_NE(machine_report(build_ok(in)).find("affinity=0-15,32 ("), std::string::npos);
  in.affinity.clear();
  EXPECT_NE(machine_report(build_ok(in)).find("affinity=none ("), std::string::npos);
}

// ---- Width overrides -------------------------------------------------------------------

// A width variable as the settings module reads it.
runtime::WidthSetting width(const char* name, const char* raw) {
  runtime::WidthSetting w;
  w.name = name;
  w.raw = raw;
  w.value = base::parse_count_trimmed(raw);
  // Zero is treated like unreadable text: the value is cleared but name and raw stay, so the
  // refusal can still quote what was set.
  if (w.value == uint64_t{0}) w.value.reset();
  return w;
}

TEST(MachineTopology, WidthOverridesTable) {
  FakeTree t;
  put_cores(t, 8, 2, [](uint64_t) { return std::string("0-15"); });  // 16 threads, 8 cores
  struct Case {
    std::optional<runtime::WidthSetting> threads, cores;
    uint64_t want_threads, want_cores;
    // Both suffixes are searched together with the word that follows them, so an empty suffix
    // checks that no override note was printed.
    const char* threads_suffix;  // in the report, after "threads=N"
    const char* cores_suffix;
  };
  // An override can lower a width but not raise it: 64 against a derived 16 stays at 16. Threads
  // at 4 also pull the 8 cores down to 4 without a note on the cores. In the last row cores asks
  // for 5 and gets 2, while its note still names the 5.
  const Case cases[] = {
      {width("KORVEL_WIDTH_THREADS", "64"), std::nullopt, 16, 8,
       " (override KORVEL_WIDTH_THREADS above the derived 16: kept 16)", ""},
      {width("KORVEL_WIDTH_THREADS", "4"), std::nullopt, 4, 4, " (override KORVEL_WIDTH_THREADS=4; derived 16)", ""},
      {width("KORVEL_FAN_CORES", "8"), std::nullopt, 8, 8, " (override KORVEL_FAN_CORES=8; derived 16)", ""},
      {std::nullopt, width("KORVEL_WIDTH_CORES", " 6 "), 16, 6, "", " (override KORVEL_WIDTH_CORES=6; derived 8)"},
      // The cores width never exceeds the threads width in force.
      {width("KORVEL_PHYS", "+2"), width("KORVEL_WIDTH_CORES", "5"), 2, 2,
       " (override KORVEL_PHYS=2; derived 16)", " (override KORVEL_WIDTH_CORES=5; derived 8)"},
  };
  for (const Case& c : cases) {
    // The tree is shared because only the overrides differ; the inputs are rebuilt so that no
    // override carries over into the next case.
    MachineInputs in = inputs_at(t);
    in.threads_width = c.threads;
    in.cores_width = c.cores;
    const MachineInfo m = build_ok(in);
    EXPECT_EQ(m.threads, c.want_threads);
    EXPECT_EQ(m.cores, c.want_cores);
    const std::string report = machine_report(m);
    EXPECT_NE(report.find("threads=" + std::to_string(c.want_threads) + c.threads_suffix + " from"), std::string::npos)
        << report;
    EXPECT_NE(report.find("cores=" + std::to_string(c.want_cores) + c.cores_suffix + " l3_domains"), std::string::npos)
        << report;
  }
}

TEST(MachineTopology, MalformedWidthIsRefused) {
  FakeTree t;
  for (const char* raw : {"", "0", "+", "six", "-3"}) {
    MachineInputs in = inputs_at(t);
    in.cores_width = width("KORVEL_WIDTH_CORES", raw);
    const auto m = machine_topology_build(in);
    // Fatal, because refusal() on the next line is only meaningful for a refused build.
    ASSERT_FALSE(m.is_ok()) << raw;
    // The refusal names the variable and quotes the raw text, so an empty value still shows up in
    // the message.
    EXPECT_EQ(m.refusal(), "KORVEL_WIDTH_CORES=" + runtime::quoted(raw) +
                               " is not a width (an integer >= 1); unset it or give a count");
  }
}

// ---- CPU partition -----------------------------------------------------------------------

struct PartitionCase {
  const char* name;
  bool switch_on;
  Ids primaries, siblings, service;
};

void expect_partition(const FakeTree& t, const Ids& cpus, const PartitionCase& c) {
  // The nullopt stands for no service list handed in from outside, so the derived partition is not
  // compared with one.
  const auto p = partition_of(t.root(), cpus, c.switch_on, std::nullopt);
  // ASSERT leaves only this helper; the calling test goes on with its next expectation.
  ASSERT_TRUE(p.is_ok()) << c.name;
  EXPECT_EQ(p.value().primaries, c.primaries) << c.name;
  EXPECT_EQ(p.value().siblings, c.siblings) << c.name;
  EXPECT_EQ(p.value().service, c.service) << c.name;
}

TEST(CpuPartition, OneDomainOfHyperthreadedCores) {
  FakeTree t;
  put_cores(t, 4, 2, [](uint64_t) { return std::string("0-7"); });
  expect_partition(t, range(0, 7), {"off", false, {0, 1, 2, 3}, {4, 5, 6, 7}, {}});
  // The last core of the domain, core 3, goes to service with both of its threads, 3 and 7, so
  // engine work does not share a core with service work. With the switch off the service set stays
  // empty and no core is held back.
  expect_partition(t, range(0, 7), {"on", true, {0, 1, 2}, {4, 5, 6}, {3, 7}});
}

TEST(CpuPartition, TwoDomainsInterleave) {
  FakeTree t;
  put_cores(t, 8, 1, [](uint64_t core) { return core < 4 ? std::string("0-3") : std::string("4-7"); });
  // Each domain gives up its last core, 3 and 7, and the remaining primaries are dealt out in turn
  // from both domains. The first two slots thus land on CPUs 0 and 4, which do not share an L3.
  // With the switch off the order is plain ascending.
  expect_partition(t, range(0, 7), {"on", true, {0, 4, 1, 5, 2, 6}, {}, {3, 7}});
  expect_partition(t, range(0, 7), {"off", false, range(0, 7), {}, {}});
}

TEST(CpuPartition, SingleCoreDomainsKeepEveryCore) {
  FakeTree t;
  put_cores(t, 3, 2, [](uint64_t core) { return std::to_string(core) + "," + std::to_string(core + 3); });
  // A domain with a single core gives none up, as nothing would be left of it for the engine. The
  // service set is therefore empty even though the switch is on.
  expect_partition(t, range(0, 5), {"one core per domain", true, {0, 1, 2}, {3, 4, 5}, {}});
  FakeTree one;
  put_cores(one, 1, 2, [](uint64_t) { return std::string("0-1"); });
  expect_partition(one, {0, 1}, {"one core in all", true, {0}, {1}, {}});
}

TEST(CpuPartition, UnknownTopologySharesOneKey) {
  FakeTree t;  // no topology or cache files at all
  // Without cache files the four CPUs count as one domain, and without ids each is its own core.
  // The last one, CPU 3, becomes the service set and there are no siblings.
  expect_partition(t, range(0, 3), {"unknown", true, {0, 1, 2}, {}, {3}});
}

TEST(CpuPartition, ServiceCpusCheck) {
  FakeTree t;
  put_cores(t, 4, 2, [](uint64_t) { return std::string("0-7"); });
  struct Case {
    bool switch_on;
    const char* text;
    bool ok;
  };
  // The text is compared as a set after parsing, so order, blanks and repeats do not matter and 7,
  // 3,3 equals the derived 3 and 7. The range 3-7 fails because it holds five CPUs. With the
  // switch off the derived set is empty, so x,y passes since it parses to nothing, while 0 does
  // not.
  const Case cases[] = {
      {true, "3,7", true}, {true, "7, 3,3", true}, {true, "3-7", false}, {true, "3,7,8", false}, {true, "", false},
      {false, "", true},   {false, "x,y", true},   {false, "0", false},
  };
  for (const Case& c : cases) {
    const auto p = partition_of(t.root(), range(0, 7), c.switch_on, std::string(c.text));
    EXPECT_EQ(p.is_ok(), c.ok) << c.text << " switch " << c.switch_on;
  }
  const auto p = partition_of(t.root(), range(0, 7), true, std::string("3"));
  ASSERT_FALSE(p.is_ok());
  // The left side is the set that was handed in and the right side the one derived from the tree.
  EXPECT_EQ(p.refusal(),
            "assertion `left == right` failed: B2 cpu partition: the release confined the BEAM to [3] but the engine "
            "derives the service set [3, 7] from the same /sys (rel/overlays/bin/korvel-cpu-partition vs "
            "core_pin::partition_of disagree)\n  left: [3]\n right: [3, 7]");
}

TEST(CpuPartition, SwitchRefusal) {
  runtime::CpuPartitionSwitch s;
  s.state = runtime::CpuPartitionSwitch::State::kRefused;
  // The trailing blank counts: the text is not trimmed to on, and the quotes in the refusal make
  // the blank visible.
  s.raw = "on ";
  const auto c = cpu_partition_switch_of(s);
  ASSERT_FALSE(c.is_ok());
  EXPECT_EQ(c.refusal(), "B2 cpu partition: KORVEL_CPU_PARTITION=\"on \" is neither on nor off [refused:cpu_partition_switch]");
  // raw still holds the refused text, which shows that state alone decides the answer.
  s.state = runtime::CpuPartitionSwitch::State::kOn;
  EXPECT_TRUE(cpu_partition_switch_of(s).value());
}

TEST(CpuPartition, EngineCpuListAndThreadsCut) {
  CpuPartition p{{0, 1, 2}, {4, 5, 6}, {3, 7}};
  MachineInfo m;
  // Primaries come first and siblings after them, so a cut to fewer threads gives up the
  // hyperthread siblings before whole cores. The service CPUs 3 and 7 do not appear.
  EXPECT_EQ(engine_cpu_list_of(p, m), (Ids{0, 1, 2, 4, 5, 6}));
  m.width_overrides = {{"KORVEL_WIDTH_CORES", 3, 1}, {"KORVEL_WIDTH_THREADS", 8, 2}};
  // The threads override ends in 2 and keeps the first two CPUs; the cores override, which ends in
  // 1, does not shorten the list.
  EXPECT_EQ(engine_cpu_list_of(p, m), (Ids{0, 1}));
  m.width_overrides = {{"KORVEL_FAN_CORES", 8, 8}};
  // A width of 8 is more than the six CPUs there are, so the list stays whole.
  EXPECT_EQ(engine_cpu_list_of(p, m).size(), 6u);
  // An empty partition still yields CPU 0, so callers have at least one CPU to pin to.
  EXPECT_EQ(engine_cpu_list_of(CpuPartition{}, MachineInfo{}), (Ids{0}));
}

// ---- Pinning and resctrl -----------------------------------------------------------------

// Fake kernel calls: the affinity set asked for, statfs answering a chosen
// magic, and the real file calls under a temp dir.
struct FakeKernel {
  // Static, because the fake calls are static functions and have no object to keep state in. The
  // values outlive a test until sys() resets them.
  static inline std::vector<uint64_t> last_set;
  static inline bool refuse_affinity = false;
  static inline uint64_t magic = kResctrlMagic;
  static inline bool short_write = false;

  static int setaffinity(pid_t pid, size_t size, const cpu_set_t* set) {
    // Pid 0 means the calling thread, so any other value would pin something else.
    EXPECT_EQ(pid, 0);
    if (refuse_affinity) {
      // Sets errno before returning -1, as the real call reports a failure.
      errno = EINVAL;
      return -1;
    }
    last_set.clear();
    // size is in bytes, hence size * 8 bits. Reading the whole mask means that a stray extra CPU
    // would show up in last_set too.
    for (size_t c = 0; c < size * 8; ++c)
      if (CPU_ISSET_S(c, size, set)) last_set.push_back(c);
    return 0;
  }
  static pid_t gettid() { return 4242; }
  static int statfs(const char* path, struct statfs* buf) {
    // The real call runs first so that a missing path fails with its true errno; only a path that
    // exists gets the chosen magic.
    if (::statfs(path, buf) != 0) return -1;
    buf->f_type = static_cast<decltype(buf->f_type)>(magic);
    return 0;
  }
  static int open(const char* path, int flags) { return ::open(path, flags); }
  // A short write really stores the first n - 1 bytes and returns that count. n must be at least
  // 1, or the subtraction wraps.
  static ssize_t write(int fd, const void* buf, size_t n) { return ::write(fd, buf, short_write ? n - 1 : n); }

  static PinSys sys(const std::string& root) {
    // Resets all the shared state, so a switch set before this call is lost, and a second call
    // within a test also undoes the switches for the first PinSys.
    last_set.clear();
    refuse_affinity = false;
    magic = kResctrlMagic;
    short_write = false;
    return PinSys{root, setaffinity, gettid, statfs, ::access, ::mkdir, ::rmdir, open, write, ::close};
  }
};

using runtime::SatExtra;
// The counters belong to the whole process and other tests raise them too, so tests compare the
// difference between two readings, not the value itself.
uint64_t sat(SatExtra s) { return runtime::sat_extra.load(s); }
constexpr SatExtra kJoins = SatExtra::kResctrlJoins, kPins = SatExtra::kPins, kPinFailures = SatExtra::kPinFailures;

std::string slurp(const std::string& path) {
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(Resctrl, PresenceNeedsTheMagicAndWriteAccess) {
  FakeTree t;
  const PinSys sys = FakeKernel::sys(t.root());
  EXPECT_TRUE(resctrl_present(sys));
  FakeKernel::magic = 0x9123683e;  // some other file system
  EXPECT_FALSE(resctrl_present(sys));
  // This call puts the resctrl magic back, so the refusal on the next line comes from the missing
  // path and not from the magic set above.
  const PinSys missing = FakeKernel::sys(t.root() + "/absent");
  EXPECT_FALSE(resctrl_present(missing));
}

TEST(Resctrl, GroupsAreMadeFoundOrDropped) {
  FakeTree t;
  const PinSys sys = FakeKernel::sys(t.root());
  // Made before the groups are, so that this one is found as existing while serve and
  // weight_stream are created.
  ASSERT_EQ(::mkdir((t.root() + "/data_scan").c_str(), 0755), 0);
  {
    // The block around these records ends their life before the checks below, which look at what
    // their removal left behind.
    const std::vector<ResctrlGroup> groups = resctrl_make_groups(sys);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].name, "serve");
    EXPECT_EQ(groups[0].role, ResctrlRole::kServe);
    EXPECT_FALSE(groups[0].existed);
    EXPECT_EQ(groups[1].name, "data_scan");
    EXPECT_EQ(groups[1].path, t.root() + "/data_scan");
    EXPECT_TRUE(groups[1].existed);
    EXPECT_EQ(groups[2].role, ResctrlRole::kWeightStream);
    EXPECT_TRUE(std::filesystem::is_directory(t.root() + "/weight_stream"));
  }
  // Dropping the records removes only what this process made.
  EXPECT_FALSE(std::filesystem::exists(t.root() + "/serve"));
  EXPECT_FALSE(std::filesystem::exists(t.root() + "/weight_stream"));
  EXPECT_TRUE(std::filesystem::is_directory(t.root() + "/data_scan"));

  const PinSys absent = FakeKernel::sys(t.root() + "/no/such/dir");
  EXPECT_TRUE(resctrl_make_groups(absent).empty());
}

TEST(Resctrl, JoinWritesTheThreadId) {
  FakeTree t;
  const PinSys sys = FakeKernel::sys(t.root());
  t.put("/g/tasks", "");
  // sys is declared before the record that is given its address, so it outlives the record. The
  // true marks the group as one that existed already.
  const ResctrlGroup g(ResctrlRole::kDataScan, "g", t.root() + "/g", true, &sys);
  EXPECT_EQ(resctrl_join(sys, g, 1234), std::nullopt);
  EXPECT_EQ(slurp(t.root() + "/g/tasks"), "1234");
  FakeKernel::short_write = true;
  // Of the two bytes of 77 only one is written. The count that comes back is compared with the
  // length, so a partial id is reported instead of passing as a join.
  EXPECT_EQ(resctrl_join(sys, g, 77), "short write to resctrl file");
  const ResctrlGroup gone(ResctrlRole::kDataScan, "gone", t.root() + "/gone", true, &sys);
  EXPECT_EQ(resctrl_join(sys, gone, 1), base::os_error_text(ENOENT));
}

TEST(Pinning, SlotWrapsAndJoinsTheDataScanGroup) {
  FakeTree t;
  const PinSys sys = FakeKernel::sys(t.root());
  const std::vector<ResctrlGroup> groups = resctrl_make_groups(sys);
  t.put("/data_scan/tasks", "");  // the kernel makes it in a real group
  const uint64_t pins = sat(kPins), joins = sat(kJoins);
  // Slot 5 with two CPUs is 5 % 2 = 1, which picks CPU 12. More threads than CPUs therefore share
  // them in turn instead of running past the list.
  pin_current_thread(sys, {9, 12}, groups, 5);
  EXPECT_EQ(FakeKernel::last_set, (Ids{12}));
  // 4242 is what the fake gettid returns, so the thread id was written and not a process id.
  EXPECT_EQ(slurp(t.root() + "/data_scan/tasks"), "4242");
  EXPECT_EQ(sat(kPins) - pins, 1u);
  EXPECT_EQ(sat(kJoins) - joins, 1u);
  // An id past the kernel's default 1024-bit mask still gets a set of its own.
  EXPECT_TRUE(pin_thread_to(sys, 5000));
  EXPECT_EQ(FakeKernel::last_set, (Ids{5000}));
}

TEST(Pinning, RefusedPinSkipsTheJoinAndNoResctrlWritesNothing) {
  FakeTree t;
  const PinSys sys = FakeKernel::sys(t.root());
  const std::vector<ResctrlGroup> groups = resctrl_make_groups(sys);
  FakeKernel::refuse_affinity = true;
  const uint64_t failures = sat(kPinFailures);
  // The file exists so that a join could succeed; its staying empty then shows that none was
  // tried.
  t.put("/data_scan/tasks", "");
  pin_current_thread(sys, {1}, groups, 0);
  EXPECT_EQ(slurp(t.root() + "/data_scan/tasks"), "");
  EXPECT_EQ(sat(kPinFailures) - failures, 1u);

  FakeKernel::refuse_affinity = false;
  // The groups made earlier are still passed in, so this shows that the presence of resctrl is
  // checked again when a thread is pinned. The pin itself does not depend on it.
  FakeKernel::magic = 0;  // resctrl absent
  pin_current_thread(sys, {1}, groups, 0);
  EXPECT_EQ(FakeKernel::last_set, (Ids{1}));
  EXPECT_EQ(slurp(t.root() + "/data_scan/tasks"), "");
}

TEST(Pinning, RealThreadLandsOnItsCpu) {
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  uint64_t last = 0;
  // Takes the highest CPU this process may use, because a fixed id could lie outside the mask of a
  // container.
  for (uint64_t c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &mine)) last = c;
  // Pins a thread of its own, as the narrowed mask would otherwise stay on the test thread and
  // affect the tests after it. ASSERT inside the lambda leaves only the lambda, and the failure is
  // still recorded.
  std::thread([last] {
    ASSERT_TRUE(pin_thread_to(host_pin_sys(), last));
    cpu_set_t now;
    ASSERT_EQ(sched_getaffinity(0, sizeof now, &now), 0);
    EXPECT_EQ(CPU_COUNT(&now), 1);
    EXPECT_TRUE(CPU_ISSET(last, &now));
    // This holds at once because Linux moves a running thread onto an allowed CPU before the
    // affinity call returns.
    EXPECT_EQ(sched_getcpu(), static_cast<int>(last));
  }).join();
}

}  // namespace
}  // namespace orvane_engine::runtime
