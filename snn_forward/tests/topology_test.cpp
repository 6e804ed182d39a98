/*
 * Checks how the fan core count is worked out from core ids under /sys, the CPU affinity mask and
 * cgroup CPU quotas. Files are written below a TempRoot that takes the place of /, and kFakeSys
 * replaces the affinity call, so apart from one call to the real kernel the answers do not depend
 * on the machine. g_affinity steers the fake and keeps its value between tests, so a test that
 * uses it must set it first.
 */
#include "snn_forward/src/topology.hpp"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "snn_forward/tests/fan_support.hpp"

namespace {

using snn::topology::affinity_cpus;
using snn::topology::available_cpus;
using snn::topology::cgroup_cpu_limit;
using snn::topology::fan_core_count_from;
using snn::topology::physical_cores;
using snn::topology::TopologySys;
using snn_test::TempRoot;

// Has no leading slash: appending an absolute path to root.path() would drop the root and reach
// the real /sys.
constexpr const char* kCpuDir = "sys/devices/system/cpu";

// An affinity mask of g_affinity CPUs that only fits a set of at least
// g_affinity bits, as the kernel answers; EPERM when g_affinity < 0.
int g_affinity = 6;
int fake_getaffinity(pid_t, size_t setsize, cpu_set_t* mask) {
  if (g_affinity < 0) {
    errno = EPERM;
    return -1;
  }
  // setsize is in bytes: a set of 1024 bits has 128, too few for 5000 CPUs, which need 625. EINVAL
  // is the answer that tells the caller to try a larger set.
  if (setsize * 8 < static_cast<size_t>(g_affinity)) {
    errno = EINVAL;
    return -1;
  }
  // The _S macros work on the given size; plain CPU_ZERO would clear only a fixed-size cpu_set_t
  // and leave the rest of a larger set as it was.
  CPU_ZERO_S(setsize, mask);
  for (int i = 0; i < g_affinity; ++i) CPU_SET_S(i, setsize, mask);
  return 0;
}
const TopologySys kFakeSys{fake_getaffinity};

TEST(PhysicalCores, HyperthreadsOfOneCoreCountOnce) {
  TempRoot root;
  // Two packages of two cores, two hardware threads each; ids with stray
  // white space still name the same core.
  root.write_cpus({{"0", "0"}, {"0\n", " 0"}, {"0", "1"}, {"0", "1\n"}, {"1", "0"}, {"1", "0"}, {"1", "1"}, {"1", "1"}});
  // Entries that are not cpuN, and cpuN entries without both ids.
  root.write(std::string(kCpuDir) + "/cpufreq/topology/core_id", "7");
  // The entries to be ignored have ids of their own, so counting one by mistake would raise the
  // result above 4.
  root.write(std::string(kCpuDir) + "/cpufreq/topology/physical_package_id", "7");
  root.write(std::string(kCpuDir) + "/cpu/topology/core_id", "8");
  root.write(std::string(kCpuDir) + "/cpu/topology/physical_package_id", "8");
  root.write(std::string(kCpuDir) + "/cpu1x/topology/core_id", "9");
  root.write(std::string(kCpuDir) + "/cpu1x/topology/physical_package_id", "9");
  root.write(std::string(kCpuDir) + "/online", "0-7\n");
  root.write(std::string(kCpuDir) + "/cpu8/topology/physical_package_id", "2");
  // An id file far past any id's size counts as unreadable, not as a core.
  root.write(std::string(kCpuDir) + "/cpu9/topology/physical_package_id", "3");
  root.write(std::string(kCpuDir) + "/cpu9/topology/core_id", std::string(1 << 20, '5'));

  // A core is a pair of package and core id, since core ids repeat across packages: eight CPUs
  // give four distinct pairs.
  EXPECT_EQ(physical_cores(root.path() / kCpuDir), 4u);
  // A missing directory is unknown, not zero cores.
  EXPECT_EQ(physical_cores(root.path() / "no/such/dir"), std::nullopt);
}

TEST(AffinityCpus, GrowsTheMaskUntilTheKernelTakesItAndStops) {
  g_affinity = 6;
  EXPECT_EQ(affinity_cpus(kFakeSys), 6u);
  g_affinity = 5000;  // wider than the first set of 1024
  EXPECT_EQ(affinity_cpus(kFakeSys), 5000u);
  // A mask this wide would take 2^28 bytes.
  g_affinity = INT32_MAX;  // never fits: the search ends at its cap
  EXPECT_EQ(affinity_cpus(kFakeSys), std::nullopt);
  // EPERM, unlike EINVAL, is not cured by a larger set, so there is no answer.
  g_affinity = -1;
  EXPECT_EQ(affinity_cpus(kFakeSys), std::nullopt);
  EXPECT_GE(affinity_cpus().value_or(0), 1u);  // this process, for real
}

// Builds one line in the layout of /proc/self/mountinfo: root is the part of the cgroup tree that
// is mounted, point is where it appears, and opts, after the dash, names the v1 controllers. The
// file system type doubles as the mount source.
std::string mountinfo_line(const std::string& root, const std::string& point, const std::string& fstype,
                           const std::string& opts) {
  return "30 25 0:26 " + root + " " + point + " rw,nosuid - " + fstype + " " + fstype + " " + opts + "\n";
}

TEST(CgroupCpuLimit, ReadsV2AndV1QuotasAlongTheCgroupPath) {
  struct Case {
    const char* name;
    std::string cgroup;
    std::string mountinfo;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<uint64_t> want;
  };
  const std::string v2 = mountinfo_line("/", "/sys/fs/cgroup", "cgroup2", "rw");
  const std::string v1 = mountinfo_line("/", "/sys/fs/cgroup/cpu,cpuacct", "cgroup", "rw,cpu,cpuacct");
  // The limit is quota / period rounded down, but at least 1: 250000 / 100000 gives 2 and 50000 /
  // 100000 gives 1. The lowest limit along the path wins, so a parent's 3 holds for a child
  // without a quota. In the container view the cgroup path equals the mount's root, so the quota
  // files lie directly at the mount point. A path outside the mount's root must not pick up the
  // cpu.max found there. In mountinfo, \040 is an escaped space.
  const Case cases[] = {
      {"v2 own quota", "0::/app\n", v2, {{"sys/fs/cgroup/app/cpu.max", "250000 100000\n"}}, 2},
      {"v2 no quota", "0::/app\n", v2, {{"sys/fs/cgroup/app/cpu.max", "max 100000\n"}}, std::nullopt},
      {"v2 parent lower",
       "0::/a/b\n",
       v2,
       {{"sys/fs/cgroup/a/b/cpu.max", "max 100000\n"}, {"sys/fs/cgroup/a/cpu.max", "300000 100000\n"}},
       3},
      {"v2 under a half cpu", "0::/\n", v2, {{"sys/fs/cgroup/cpu.max", "50000 100000\n"}}, 1},
      {"v2 zero period", "0::/\n", v2, {{"sys/fs/cgroup/cpu.max", "50000 0\n"}}, std::nullopt},
      {"v2 overflowing quota", "0::/\n", v2, {{"sys/fs/cgroup/cpu.max", "99999999999999999999 100000\n"}},
       std::nullopt},
      {"v1 container view",
       "5:cpu,cpuacct:/docker/abc\n0::/\n",
       mountinfo_line("/docker/abc", "/sys/fs/cgroup/cpu,cpuacct", "cgroup", "rw,cpu,cpuacct") + v2,
       {{"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "400000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       4},
      {"v1 no quota",
       "5:cpu,cpuacct:/\n",
       v1,
       {{"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1 and v2 both: the smaller",
       "5:cpu:/\n0::/\n",
       mountinfo_line("/", "/sys/fs/cgroup/cpu", "cgroup", "rw,cpu") + v2,
       {{"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "700000\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/cpu.max", "500000 100000\n"}},
       5},
      {"escaped mount point", "0::/\n", mountinfo_line("/", "/sys/fs/my\\040cg", "cgroup2", "rw"),
       {{"sys/fs/my cg/cpu.max", "200000 100000\n"}}, 2},
      {"path outside the mount", "0::/elsewhere\n", mountinfo_line("/mine", "/sys/fs/cgroup", "cgroup2", "rw"),
       {{"sys/fs/cgroup/cpu.max", "100000 100000\n"}}, std::nullopt},
      {"no cgroup mount", "0::/\n", "", {{"sys/fs/cgroup/cpu.max", "100000 100000\n"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each case, so quota files of one case cannot be found by the next.
    TempRoot root;
    root.write("proc/self/cgroup", c.cgroup);
    root.write("proc/self/mountinfo", c.mountinfo);
    for (const auto& [rel, text] : c.files) root.write(rel, text);
    EXPECT_EQ(cgroup_cpu_limit(root.path()), c.want);
  }
  TempRoot empty;
  EXPECT_EQ(cgroup_cpu_limit(empty.path()), std::nullopt);
}

TEST(FanCoreCountFrom, SettingThenCoresThenAvailableCpus) {
  g_affinity = 6;
  TempRoot root;
  // With neither core ids nor cgroup files, the affinity count of 6 is all there is.
  EXPECT_EQ(fan_core_count_from(std::nullopt, root.path(), kFakeSys), 6u);  // no /sys cpu dir: P
  root.write_cpus({});
  root.write(std::string(kCpuDir) + "/cpu0/topology/core_id", "0");  // no pair at all
  EXPECT_EQ(fan_core_count_from(std::nullopt, root.path(), kFakeSys), 6u);

  root.write("proc/self/cgroup", "0::/\n");
  root.write("proc/self/mountinfo", mountinfo_line("/", "/sys/fs/cgroup", "cgroup2", "rw"));
  root.write("sys/fs/cgroup/cpu.max", "200000 100000\n");
  // The smaller of 6 CPUs by affinity and 2 by quota.
  EXPECT_EQ(available_cpus(root.path(), kFakeSys), 2u);
  EXPECT_EQ(fan_core_count_from(std::nullopt, root.path(), kFakeSys), 2u);
  g_affinity = -1;
  // The quota of 2 is still in place, but without an affinity answer the count falls to 1.
  EXPECT_EQ(fan_core_count_from(std::nullopt, root.path(), kFakeSys), 1u);  // P unknown
  g_affinity = 6;

  root.write_cpus({{"0", "0"}, {"0", "0"}, {"0", "1"}, {"0", "1"}, {"0", "2"}});
  // Three distinct cores are counted although the quota allows 2 CPUs: the quota matters only when
  // no core ids are found.
  EXPECT_EQ(fan_core_count_from(std::nullopt, root.path(), kFakeSys), 3u);
  // An explicit setting is used as it is, even above the number of cores.
  EXPECT_EQ(fan_core_count_from(9, root.path(), kFakeSys), 9u);
}

}  // namespace
