#include "orvane_engine/src/runtime/core_pin.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/src/os_error.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"

namespace orvane_engine::runtime {

namespace {

using enum runtime::SatExtra;
void count(runtime::SatExtra s) { counter_add(runtime::sat_extra[s], 1); }

}  // namespace

// ---- Pinning and resctrl ----------------------------------------------------------------

namespace {
int sys_sched_setaffinity(pid_t pid, size_t size, const cpu_set_t* set) { return ::sched_setaffinity(pid, size, set); }
pid_t sys_gettid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }
int sys_statfs(const char* path, struct statfs* buf) { return ::statfs(path, buf); }
int sys_open(const char* path, int flags) { return ::open(path, flags); }
}  // namespace

const PinSys& host_pin_sys() {
  static const PinSys sys{"/sys/fs/resctrl", sys_sched_setaffinity, sys_gettid, sys_statfs, ::access,
                          ::mkdir,           ::rmdir,               sys_open,   ::write,    ::close};
  return sys;
}

ResctrlGroup::ResctrlGroup(ResctrlRole r, std::string n, std::string p, bool e, const PinSys* sys)
    : role(r), name(std::move(n)), path(std::move(p)), existed(e), sys_(sys) {}

ResctrlGroup::ResctrlGroup(ResctrlGroup&& o) noexcept
    : role(o.role), name(std::move(o.name)), path(std::move(o.path)), existed(o.existed), sys_(o.sys_) {
  o.sys_ = nullptr;
}

ResctrlGroup::~ResctrlGroup() {
  if (sys_ != nullptr && !existed) sys_->rmdir(path.c_str());
}

bool resctrl_present(const PinSys& sys) {
  struct statfs fs {};
  if (sys.statfs(sys.resctrl_root.c_str(), &fs) != 0) return false;
  if (static_cast<uint64_t>(fs.f_type) != kResctrlMagic) return false;
  return sys.access(sys.resctrl_root.c_str(), W_OK) == 0;
}

bool resctrl_present() { return resctrl_present(host_pin_sys()); }

std::vector<ResctrlGroup> resctrl_make_groups(const PinSys& sys) {
  static constexpr std::pair<const char*, ResctrlRole> kGroups[] = {
      {"serve", ResctrlRole::kServe}, {"data_scan", ResctrlRole::kDataScan}, {"weight_stream", ResctrlRole::kWeightStream}};
  std::vector<ResctrlGroup> out;
  for (const auto& [name, role] : kGroups) {
    const std::string_view n = name;
    if (n.empty() || n.find('/') != std::string_view::npos) continue;  // not a single path component
    const std::string path = sys.resctrl_root + "/" + name;
    if (sys.mkdir(path.c_str(), 0755) == 0) {
      out.emplace_back(role, name, path, false, &sys);
    } else if (errno == EEXIST) {
      out.emplace_back(role, name, path, true, &sys);
    }
  }
  return out;
}

const std::vector<ResctrlGroup>& resctrl_groups() {
  // Never destroyed: the engine keeps its groups for the life of the process.
  static const std::vector<ResctrlGroup>* groups = new std::vector<ResctrlGroup>(resctrl_make_groups(host_pin_sys()));
  return *groups;
}

std::optional<std::string> resctrl_join(const PinSys& sys, const ResctrlGroup& group, uint64_t tid) {
  const std::string path = group.path + "/tasks";
  if (path.find('\0') != std::string::npos) return "path has NUL";
  const int fd = sys.open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return base::os_error_text(errno);
  const std::string text = std::to_string(tid);
  const ssize_t n = sys.write(fd, text.data(), text.size());
  const int err = errno;
  sys.close(fd);
  if (n < 0) return base::os_error_text(err);
  if (static_cast<size_t>(n) < text.size()) return "short write to resctrl file";
  return std::nullopt;
}

bool pin_thread_to(const PinSys& sys, uint64_t cpu) {
  // At least the 1024-bit set the kernel's default mask has; larger for a
  // larger id, so every id cpulist_parse answers can be pinned.
  const size_t ncpus = std::max<uint64_t>(1024, cpu + 1);
  cpu_set_t* set = CPU_ALLOC(ncpus);
  if (set == nullptr) {
    count(kPinFailures);
    return false;
  }
  const size_t bytes = CPU_ALLOC_SIZE(ncpus);
  CPU_ZERO_S(bytes, set);
  CPU_SET_S(cpu, bytes, set);
  const bool ok = sys.sched_setaffinity(0, bytes, set) == 0;
  CPU_FREE(set);
  if (ok) {
    count(kPins);
  } else {
    count(kPinFailures);
  }
  return ok;
}

namespace {
void join_first_data_scan(const PinSys& sys, const std::vector<ResctrlGroup>& groups) {
  for (const ResctrlGroup& g : groups) {
    if (g.role != ResctrlRole::kDataScan) continue;
    if (resctrl_join(sys, g, static_cast<uint64_t>(sys.gettid()))) {
      count(kResctrlJoinFailures);
    } else {
      count(kResctrlJoins);
    }
    return;
  }
}
}  // namespace

void join_data_scan(const PinSys& sys, const std::vector<ResctrlGroup>& groups) {
  if (resctrl_present(sys)) join_first_data_scan(sys, groups);
}

void pin_current_thread(const PinSys& sys, const std::vector<uint64_t>& cpus,
                        const std::vector<ResctrlGroup>& groups, uint64_t slot) {
  if (cpus.empty()) return;
  if (!pin_thread_to(sys, cpus[slot % cpus.size()])) return;
  join_data_scan(sys, groups);
}

void join_data_scan() {
  const PinSys& sys = host_pin_sys();
  if (resctrl_present(sys)) join_first_data_scan(sys, resctrl_groups());
}

void count_pin_failure() { count(kPinFailures); }

void pin_current_thread(uint64_t slot) {
  const auto& cpus = engine_cpu_list();
  if (pin_thread_to(host_pin_sys(), cpus[slot % cpus.size()])) join_data_scan();
}

}  // namespace orvane_engine::runtime
