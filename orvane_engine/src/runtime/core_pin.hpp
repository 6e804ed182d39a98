// How a thread is pinned to one of the engine's CPUs, and the resctrl groups
// it joins where the kernel has them.
//
// The affinity calls and resctrl go through a small table of raw calls that
// a test replaces. A refusal is counted, never raised: pin_thread_to answers
// false and the thread keeps the affinity it had.
//
// Thread-safety: resctrl_groups is made once (concurrent first users wait)
// and read without locks afterwards; the other calls act on the calling
// thread or on the table they are given.
#pragma once

#include <sched.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvane_engine/src/runtime/machine_topology.hpp"

namespace orvane_engine::runtime {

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
