/*
 * Works out a thread count from the kernel's text tables and one system call, falling back source
 * by source. fan_core_count_from takes the setting, then the count of core pairs, then
 * available_cpus, which lowers the affinity count by the cgroup limit. For that limit, the
 * process's cgroup table is joined with its mount table to find a directory, and the quota files
 * are read from there up to the mount point. A reader that fails answers nullopt, and its caller
 * goes on without it.
 */
#include "snn_forward/src/topology.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/count_parse.hpp"
#include "base/src/file_read.hpp"

namespace snn::topology {

namespace fs = std::filesystem;

namespace {

// A /sys id file holds one small decimal; the /proc tables of one process
// stay far below these caps.
constexpr size_t kIdFileCap = 64;
constexpr size_t kTableFileCap = 1 << 20;

int sys_sched_getaffinity(pid_t pid, size_t setsize, cpu_set_t* mask) {
  return ::sched_getaffinity(pid, setsize, mask);
}

// The whole file if it holds at most `cap` bytes; nullopt when it cannot be
// read or is larger.
std::optional<std::string> read_capped(const fs::path& path, size_t cap) {
  base::Result<std::string> text = base::read_file(path.string(), cap);
  if (!text.ok()) return std::nullopt;
  return std::move(text).value();
}

// The length test demands at least one character after the prefix, so "cpu" alone fails; "cpu12"
// passes, while "cpufreq" and "cpuidle" fail on their letters.
bool is_cpu_entry(std::string_view name) noexcept {
  if (name.size() < 4 || name.substr(0, 3) != "cpu") return false;
  return std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Keeps empty fields: n separators give n + 1 parts, and an empty text gives one empty part. The
// parts are views into `s`, so its text must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t end = s.find(sep, start);
    parts.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Whole CPUs only: 250000 / 100000 gives 2, and 50000 / 100000 gives 0, raised to 1 so that a
// small quota still leaves one thread. A zero period would divide by zero and counts as no quota.
std::optional<uint64_t> quota_cpus(uint64_t quota, uint64_t period) noexcept {
  if (period == 0) return std::nullopt;
  return std::max<uint64_t>(1, quota / period);
}

// cpu.max: "max <period>" (no quota) or "<quota> <period>".
std::optional<uint64_t> read_cpu_max(const fs::path& dir) {
  const auto text = read_capped(dir / "cpu.max", 256);
  if (!text) return std::nullopt;
  // Trimming first keeps the file's closing newline out of the period field, which must be digits
  // only.
  const auto fields = split(base::trim_ascii_space(*text), ' ');
  if (fields.size() != 2) return std::nullopt;
  const auto quota = base::parse_digits(fields[0]);
  const auto period = base::parse_digits(fields[1]);
  if (!quota || !period) return std::nullopt;  // "max" included
  return quota_cpus(*quota, *period);
}

// cpu.cfs_quota_us ("-1" for none) over cpu.cfs_period_us.
std::optional<uint64_t> read_cfs_quota(const fs::path& dir) {
  const auto q = read_capped(dir / "cpu.cfs_quota_us", 64);
  const auto p = read_capped(dir / "cpu.cfs_period_us", 64);
  if (!q || !p) return std::nullopt;
  const auto quota = base::parse_digits(base::trim_ascii_space(*q));
  const auto period = base::parse_digits(base::trim_ascii_space(*p));
  if (!quota || !period) return std::nullopt;
  return quota_cpus(*quota, *period);
}

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string unescape_mount_path(std::string_view s) {
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Needs three octal digits after the backslash, all inside the text; anything else is copied
    // as it stands. "\040" becomes 0 * 64 + 4 * 8 + 0 = 32, a space.
    if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Mount {
  std::string root;   // the part of the hierarchy mounted there
  std::string point;  // where it is mounted
};

// The mount of the v2 hierarchy (v1 == false) or of the v1 hierarchy that
// carries the cpu controller.
std::optional<Mount> find_cgroup_mount(std::string_view mountinfo, bool v1) {
  for (const std::string_view line : split(mountinfo, '\n')) {
    const auto fields = split(line, ' ');
    // The number of optional fields before the lone "-" varies, so what follows is found from the
    // dash: dash[1] is the file system type and dash[3] the super options, hence at least four
    // fields from the dash on. The empty part after the last newline is dropped by the same test.
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    const std::string_view fstype = dash[1];
    if (!v1 && fstype != "cgroup2") continue;
    if (v1) {
      if (fstype != "cgroup") continue;
      const auto opts = split(dash[3], ',');
      if (std::find(opts.begin(), opts.end(), "cpu") == opts.end()) continue;
    }
    // The first line that matches wins; later mounts of the same hierarchy are not looked at.
    return Mount{unescape_mount_path(fields[3]), unescape_mount_path(fields[4])};
  }
  return std::nullopt;
}

// The smallest quota from `dir` up to and including `top`.
std::optional<uint64_t> smallest_quota_upwards(fs::path dir, const fs::path& top, bool v1) {
  std::optional<uint64_t> best;
  for (;;) {
    const auto here = v1 ? read_cfs_quota(dir) : read_cpu_max(dir);
    // An ancestor's quota binds its children too, so the climb keeps the minimum: 4 CPUs here and
    // 2 in the parent give 2. A level without a quota changes nothing.
    if (here && (!best || *here < *best)) best = here;
    // `top` is read before the climb stops. The other tests end the loop at the file system's root
    // should `top` never be met.
    if (dir == top || !dir.has_relative_path()) return best;
    const fs::path parent = dir.parent_path();
    if (parent == dir) return best;
    dir = parent;
  }
}

// The limit of one hierarchy for the process's cgroup `path`.
std::optional<uint64_t> hierarchy_limit(const fs::path& root, std::string_view mountinfo, std::string_view path,
                                        bool v1) {
  const auto mount = find_cgroup_mount(mountinfo, v1);
  if (!mount) return std::nullopt;
  // The process's path is relative to the hierarchy's root; the mount shows
  // the part of the hierarchy below mount->root.
  const fs::path rel =
      fs::path(std::string(path)).lexically_normal().lexically_relative(fs::path(mount->root).lexically_normal());
  // With a mount root of "/a", the path "/a/b" gives "b", while "/c" gives "../c": that cgroup
  // lies outside the mounted part and has no directory to read.
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  // relative_path drops the leading slash of the mount point; joining an absolute path would
  // replace `root` and leave a test's tree.
  const fs::path top = (root / fs::path(mount->point).relative_path()).lexically_normal();
  // "." means the cgroup is the mount itself. Joining and normalizing it would leave a trailing
  // slash, and that path would not compare equal to `top`.
  return smallest_quota_upwards(rel == "." ? top : (top / rel).lexically_normal(), top, v1);
}

}  // namespace

// The static lives as long as the process, so the reference may be kept and used as a default
// argument.
const TopologySys& kernel_topology_sys() noexcept {
  static const TopologySys sys{sys_sched_getaffinity};
  return sys;
}

std::optional<uint64_t> physical_cores(const fs::path& cpu_dir) {
  std::error_code ec;
  fs::directory_iterator it(cpu_dir, ec);
  if (ec) return std::nullopt;
  std::set<std::pair<std::string, std::string>> cores;
  uint64_t entries = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!is_cpu_entry(name)) continue;
    // Counts entries by name, before their files are read, so entries without a readable topology
    // also use up the bound.
    if (++entries > kMaxCpuEntries) break;
    const fs::path topo = it->path() / "topology";
    const auto package = read_capped(topo / "physical_package_id", kIdFileCap);
    const auto core = read_capped(topo / "core_id", kIdFileCap);
    // Core ids may repeat between packages, so the pair is the key. Two hyperthreads that both
    // read (0, 3) make one member of the set; (1, 3) makes another.
    if (package && core) cores.emplace(base::trim_ascii_space(*package), base::trim_ascii_space(*core));
  }
  return cores.size();
}

std::optional<uint64_t> affinity_cpus(const TopologySys& sys) {
  // Doubles the mask from 1024 CPUs up to the cap, 11 sizes at most, for as long as the kernel
  // answers that the mask is too small. Any other error ends the search at once.
  for (uint64_t cpus = 1024; cpus <= kMaxAffinityCpus; cpus *= 2) {
    const size_t bytes = CPU_ALLOC_SIZE(cpus);
    std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(cpus), [](cpu_set_t* s) { CPU_FREE(s); });
    if (!set) return std::nullopt;
    CPU_ZERO_S(bytes, set.get());
    if (sys.sched_getaffinity(0, bytes, set.get()) == 0) return static_cast<uint64_t>(CPU_COUNT_S(bytes, set.get()));
    if (errno != EINVAL) return std::nullopt;  // EINVAL: the mask is wider than asked for
  }
  return std::nullopt;
}

std::optional<uint64_t> cgroup_cpu_limit(const fs::path& root) {
  const auto cgroups = read_capped(root / "proc/self/cgroup", kTableFileCap);
  const auto mountinfo = read_capped(root / "proc/self/mountinfo", kTableFileCap);
  if (!cgroups || !mountinfo) return std::nullopt;
  std::optional<uint64_t> best;
  for (const std::string_view line : split(*cgroups, '\n')) {
    // hierarchy-id:controllers:path (the path may itself hold ':')
    const size_t a = line.find(':');
    const size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, a);
    const std::string_view controllers = line.substr(a + 1, b - a - 1);
    const std::string_view path = line.substr(b + 1);
    std::optional<uint64_t> limit;
    // "0::/x" is the v2 line, with an empty controller list; "4:cpu,cpuacct:/x" is a v1 line that
    // carries the cpu controller. A machine may have both, and the smaller limit is kept.
    if (id == "0" && controllers.empty()) {
      limit = hierarchy_limit(root, *mountinfo, path, false);
    } else {
      const auto names = split(controllers, ',');
      if (std::find(names.begin(), names.end(), "cpu") != names.end()) {
        limit = hierarchy_limit(root, *mountinfo, path, true);
      }
    }
    if (limit && (!best || *limit < *best)) best = limit;
  }
  return best;
}

uint64_t available_cpus(const fs::path& root, const TopologySys& sys) {
  const auto cpus = affinity_cpus(sys);
  // Without a usable mask the answer is 1 and the cgroup files are not read.
  if (!cpus || *cpus == 0) return 1;
  const auto limit = cgroup_cpu_limit(root);
  return limit ? std::min(*cpus, *limit) : *cpus;
}

uint64_t fan_core_count_from(std::optional<uint64_t> setting, const fs::path& root, const TopologySys& sys) {
  // The setting is taken as given, even above the machine's CPU count; 0 is treated as not set.
  if (setting && *setting >= 1) return *setting;
  const auto cores = physical_cores(root / "sys/devices/system/cpu");
  // This count is not lowered by the affinity mask or a quota; those count only in the fallback
  // below.
  if (cores && *cores > 0) return *cores;
  return available_cpus(root, sys);
}

}  // namespace snn::topology
