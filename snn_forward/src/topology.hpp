// How many threads a machine gives spikel: physical cores from the /sys CPU
// topology (hyperthreads of one core counted once), else the CPUs the process
// may run on (its affinity mask lowered by a cgroup CPU quota).
//
// Every reader takes the root of the file tree it reads ("/" in production)
// so a test can point it at a fake /proc and /sys built in a temp dir, and the
// one system call goes through TopologySys. What the readers parse is bounded:
// files are read up to a small cap (a larger file counts as unreadable), the
// /sys walk stops after kMaxCpuEntries cpu entries, and every number is
// parsed with an overflow check. Nothing here keeps state; all functions are
// safe to call from any thread.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace snn::topology {

// More cpu entries than any Linux build supports (its NR_CPUS is at most 8192).
inline constexpr uint64_t kMaxCpuEntries = 65536;
// An affinity mask is asked for with room for up to this many CPUs.
inline constexpr uint64_t kMaxAffinityCpus = 1u << 20;

struct TopologySys {
  int (*sched_getaffinity)(pid_t pid, size_t setsize, cpu_set_t* mask);
};

const TopologySys& kernel_topology_sys() noexcept;

// Distinct (physical_package_id, core_id) pairs, each text trimmed of
// surrounding white space, over the entries cpuN (N one or more ASCII digits)
// of `cpu_dir` (normally <root>/sys/devices/system/cpu), read in directory
// order. An entry whose topology files cannot both be read adds nothing; a
// failure while reading the directory ends the walk with the pairs so far.
// nullopt when the directory cannot be opened.
std::optional<uint64_t> physical_cores(const std::filesystem::path& cpu_dir);

// CPUs in the calling thread's affinity mask (sched_getaffinity of pid 0);
// nullopt when it cannot be read.
std::optional<uint64_t> affinity_cpus(const TopologySys& sys = kernel_topology_sys());

// The CPU quota of the process's cgroups, as a CPU count: quota / period
// rounded down, at least 1, the smallest over the process's cgroup and its
// ancestors, in the v2 hierarchy (cpu.max) and the v1 cpu hierarchy
// (cpu.cfs_quota_us, cpu.cfs_period_us). Found through
// <root>/proc/self/cgroup and <root>/proc/self/mountinfo; nullopt when no
// quota is set or none can be read.
std::optional<uint64_t> cgroup_cpu_limit(const std::filesystem::path& root);

// P: the affinity count lowered by the cgroup limit; 1 when the affinity
// mask cannot be read.
uint64_t available_cpus(const std::filesystem::path& root, const TopologySys& sys = kernel_topology_sys());

// The fan core count: `setting` when given, else the physical cores under
// <root>/sys/devices/system/cpu, else (directory missing or no pairs) P.
// Always at least 1.
uint64_t fan_core_count_from(std::optional<uint64_t> setting, const std::filesystem::path& root,
                             const TopologySys& sys = kernel_topology_sys());

}  // namespace snn::topology
