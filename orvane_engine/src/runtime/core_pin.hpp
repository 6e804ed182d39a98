// The machine as this process may use it, how its CPUs are split between the
// engine and the VM's service threads, and how a thread is pinned to one of
// the engine's CPUs.
//
// MachineInfo is built once, on first use, from /sys, /proc and the cgroup
// tree, printed once as the "MACHINE" line on standard error and never
// changes. Everything unreadable falls back to a default; the only refusal is
// a malformed width override. The CPU partition is built once from
// MachineInfo and the partition switch; it refuses a malformed switch and a
// KORVEL_SERVICE_CPUS that disagrees with the service set it derives.
//
// Every file reader takes a tree root ("" is the real machine) so a test can
// point it at a fake /sys and /proc in a temp dir; the pure builders take
// everything else they need (environment settings, sysconf, the affinity
// mask, node memory) as values. Resctrl and the affinity calls go through
// small tables of raw calls that a test replaces.
//
// Thread-safety: the builders and readers are pure and safe from any thread.
// The one-time values (machine_info, cpu_partition, engine_cpu_list,
// resctrl_groups) let concurrent first users wait and are read without locks
// afterwards; a refusal is kept and answered to every later user.
#pragma once

#include <sched.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/panic.hpp"
#include "orvane_engine/src/runtime/settings.hpp"

namespace orvane_engine::runtime {

// A value, or the text of the refusal that kept it from being made.
template <class T>
class Checked {
 public:
  static Checked ok(T value) { return Checked(std::in_place_index<0>, std::move(value)); }
  static Checked refused(std::string text) { return Checked(std::in_place_index<1>, std::move(text)); }

  bool is_ok() const noexcept { return v_.index() == 0; }
  const T& value() const { return std::get<0>(v_); }
  T& value() { return std::get<0>(v_); }
  const std::string& refusal() const { return std::get<1>(v_); }

 private:
  template <size_t I, class A>
  Checked(std::in_place_index_t<I> i, A&& a) : v_(i, std::forward<A>(a)) {}
  std::variant<T, std::string> v_;
};

// The failure of a one-time value that refused to build; the NIF frame turns
// it into its panic answer.
using base::panic;

// CPU ids at or above this are refused by cpulist_parse. x86-64 kernels are
// built for at most 8192 CPUs (CONFIG_NR_CPUS under MAXSMP), so no list the
// kernel writes names a larger id; the bound also caps one range at 8192 ids
// where an unbounded "0-18446744073709551615" would never finish.
inline constexpr uint64_t kCpuIdLimit = 8192;

// ---- CPU lists -------------------------------------------------------------

// The ascending, duplicate-free ids named by a Linux CPU-list text ("0-3,8").
// Items are trimmed; a range may run downwards ("5-3" is 3, 4, 5); ids are
// unsigned decimals with one optional leading '+'. Malformed items, and items
// naming an id at or above kCpuIdLimit, are skipped. Never fails.
std::vector<uint64_t> cpulist_parse(std::string_view text);

// Maximal runs of consecutive ids as "a-b", single ids alone, joined by ","
// ("0-15,32"); "none" for an empty list.
std::string cpu_ranges(const std::vector<uint64_t>& ascending);

// "[1, 2, 5]".
std::string bracketed(const std::vector<uint64_t>& ids);

// ---- Readers over a tree root ------------------------------------------------

// The file's text, or nullopt when it cannot be read.
std::optional<std::string> read_text(std::string_view root, std::string_view path);

// cpulist_parse of root + "/sys/fs/cgroup" + relative; nullopt when the file
// is unreadable or names no CPU.
std::optional<std::vector<uint64_t>> read_cgroup_cpulist(std::string_view root, std::string_view relative);

// (physical_package_id, core_id) of a CPU from its topology directory; each
// a trimmed signed decimal. nullopt when either is unreadable or malformed.
std::optional<std::pair<int64_t, int64_t>> cpu_topology_ids(std::string_view root, uint64_t cpu);

// The lowest CPU of the CPU's index3 shared_cpu_list (its L3 domain leader),
// nullopt when unreadable or empty.
std::optional<uint64_t> l3_group_of(std::string_view root, uint64_t cpu);

// CPUs grouped by physical core, groups in order of their first CPU; a CPU of
// unreadable ids is a group of its own with package -1.
struct CoreGroups {
  std::vector<std::vector<uint64_t>> groups;
  std::vector<int64_t> packages;  // per group
};
CoreGroups group_cpus_by_attr(std::string_view root, const std::vector<uint64_t>& cpus);

// Size in bytes of a cache "size" file ("32K", "1M", "512"); nullopt when
// unreadable, empty or malformed.
std::optional<uint64_t> cache_size_of(std::string_view root, std::string_view path);

// NUMA node count from /sys/devices/system/node/online, read strictly: any
// malformed item, a descending range or a total of 0 makes it unknown.
std::optional<uint64_t> numa_nodes_at(std::string_view root);
// The same for the real machine, computed once.
std::optional<uint64_t> numa_nodes();

// The process's cgroup CPU quota in whole CPUs and the cgroup version that
// gave it (2: a cpu.max was readable, 1: a v1 quota/period pair was, else 0).
struct CpuQuota {
  std::optional<uint64_t> cpus;
  uint8_t version = 0;
};
CpuQuota cgroup_cpu_quota(std::string_view root);

// The cgroup cpuset of the process, nullopt when no /proc/self/cgroup line
// decides it.
std::optional<std::vector<uint64_t>> cgroup_cpuset(std::string_view root);

// ---- MachineInfo ---------------------------------------------------------------

// One width kind the environment overrides. The kind is "cores" when `name`
// is KORVEL_WIDTH_CORES, otherwise "threads".
struct WidthOverride {
  std::string name;
  uint64_t derived = 0;
  uint64_t kept = 0;
};
inline constexpr std::string_view kCoresWidthName = "KORVEL_WIDTH_CORES";
std::string_view width_kind(const WidthOverride& o);

struct MachineInfo {
  std::optional<uint64_t> quota;
  std::optional<uint64_t> numa;
  std::optional<uint64_t> l2;
  std::optional<uint64_t> l3;
  std::vector<uint64_t> allowed_cpus;  // ascending, unique, never empty
  std::vector<uint64_t> affinity;      // ascending; empty when unknown
  std::vector<WidthOverride> width_overrides;
  uint64_t online = 0;
  uint64_t threads_derived = 1;
  uint64_t threads = 1;
  uint64_t cores_derived = 1;
  uint64_t cores = 1;
  uint64_t l3_domains = 1;
  uint64_t mem = 0;
  uint8_t cgroup_version = 0;
};

// Everything the build takes besides the files under `root`.
struct MachineInputs {
  std::string root;                                  // "" is the real machine
  uint64_t online_processors = 1;                    // sysconf(_SC_NPROCESSORS_ONLN)
  std::vector<uint64_t> affinity;                    // the VM process's mask, ascending
  uint64_t node_memory = 0;                          // bytes
  std::optional<uint64_t> numa;                      // numa_nodes of the same tree
  std::optional<runtime::WidthSetting> threads_width;
  std::optional<runtime::WidthSetting> cores_width;
};

// The inputs of the real machine and process environment.
MachineInputs host_machine_inputs();

// Builds the record from its inputs; refuses only a malformed width override,
// with "{name}={quoted raw} is not a width (an integer >= 1); unset it or give
// a count".
Checked<MachineInfo> machine_topology_build(const MachineInputs& in);

// The "MACHINE ..." line of a record, without a newline.
std::string machine_report(const MachineInfo& info);

// The process's record, built on first use (printing its MACHINE line); the
// refusal text is "MACHINE: " and the build's refusal.
const Checked<MachineInfo>& machine_info_checked();
// The same, panicking with the refusal.
const MachineInfo& machine_info();

// ---- CPU partition ---------------------------------------------------------------

struct CpuPartition {
  std::vector<uint64_t> primaries;  // first thread of each engine core, engine order
  std::vector<uint64_t> siblings;   // the other threads of the engine cores
  std::vector<uint64_t> service;    // every thread of the held-back cores, ascending
};

// The switch from KORVEL_CPU_PARTITION, or the refusal "B2 cpu partition: ..."
// of a value that is neither on nor off.
Checked<bool> cpu_partition_switch_of(const runtime::CpuPartitionSwitch& s);

// Splits `allowed_cpus` into engine and service CPUs: with the switch on every
// L3 domain holds back its last core and the engine cores are interleaved
// across domains. A `service_cpus` text that does not name exactly the derived
// service set refuses the partition.
Checked<CpuPartition> partition_of(std::string_view root, const std::vector<uint64_t>& allowed_cpus, bool switch_on,
                                   const std::optional<std::string>& service_cpus);

// primaries then siblings (CPU 0 alone when both are empty), cut to the kept
// "threads" override when that is shorter.
std::vector<uint64_t> engine_cpu_list_of(const CpuPartition& p, const MachineInfo& info);

// The process's one-time values. The _checked forms answer the refusal text;
// the plain forms panic with it.
const Checked<bool>& cpu_partition_switch_checked();
bool cpu_partition_switch();
const Checked<CpuPartition>& cpu_partition_checked();
const CpuPartition& cpu_partition();
const Checked<std::vector<uint64_t>>& engine_cpu_list_checked();
const std::vector<uint64_t>& engine_cpu_list();

// ---- Pinning and resctrl ---------------------------------------------------------

// The raw calls behind pinning and resctrl, with the C library's convention
// (-1 and errno). `resctrl_root` is where the resctrl file system is mounted.
struct PinSys {
  std::string resctrl_root = "/sys/fs/resctrl";
  int (*sched_setaffinity)(pid_t pid, size_t size, const cpu_set_t* set);
  pid_t (*gettid)();
  int (*statfs)(const char* path, struct statfs* buf);
  int (*access)(const char* path, int mode);
  int (*mkdir)(const char* path, mode_t mode);
  int (*rmdir)(const char* path);
  int (*open)(const char* path, int flags);
  ssize_t (*write)(int fd, const void* buf, size_t n);
  int (*close)(int fd);
};
const PinSys& host_pin_sys();

inline constexpr uint64_t kResctrlMagic = 0x7655821;

enum class ResctrlRole : uint8_t { kWeightStream = 0, kDataScan = 1, kServe = 2 };

// One resctrl group this process set up. Dropping a record removes the
// directory only when this process created it.
class ResctrlGroup {
 public:
  ResctrlGroup(ResctrlRole role, std::string name, std::string path, bool existed, const PinSys* sys);
  ResctrlGroup(ResctrlGroup&& o) noexcept;
  ResctrlGroup& operator=(ResctrlGroup&&) = delete;
  ResctrlGroup(const ResctrlGroup&) = delete;
  ~ResctrlGroup();

  ResctrlRole role;
  std::string name;
  std::string path;
  bool existed;

 private:
  const PinSys* sys_;
};

// Whether the resctrl root is a mounted resctrl file system this process may
// write; asked afresh at every call.
bool resctrl_present(const PinSys& sys);
bool resctrl_present();

// Creates (or finds) "serve", "data_scan" and "weight_stream" under the root,
// in that order, leaving out a group whose mkdir failed otherwise than with
// EEXIST.
std::vector<ResctrlGroup> resctrl_make_groups(const PinSys& sys);
// The process's groups, made on first use and kept for the life of the process.
const std::vector<ResctrlGroup>& resctrl_groups();

// Writes `tid` in decimal into the group's tasks file; the error text on
// failure, nullopt on success.
std::optional<std::string> resctrl_join(const PinSys& sys, const ResctrlGroup& group, uint64_t tid);

// Pins the calling thread to `cpu` alone; false when the kernel refuses.
// Counts pins and pin_failures.
bool pin_thread_to(const PinSys& sys, uint64_t cpu);

// Counts a thread that could not be pinned without asking the kernel (a
// worker past the end of the engine CPU list).
void count_pin_failure();

// Joins the first data_scan group when resctrl is present, counting
// resctrl_joins and resctrl_join_failures. The plain form takes the process's
// groups, making them only when resctrl is present.
void join_data_scan(const PinSys& sys, const std::vector<ResctrlGroup>& groups);
void join_data_scan();

// Pins the calling thread to engine_cpu_list()[slot mod len] and, when resctrl
// is present, joins it to the data_scan group.
void pin_current_thread(uint64_t slot);
void pin_current_thread(const PinSys& sys, const std::vector<uint64_t>& cpus,
                        const std::vector<ResctrlGroup>& groups, uint64_t slot);

}  // namespace orvane_engine::runtime
