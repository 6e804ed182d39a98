/*
 * Works out which CPUs the process may use and what thread and core widths they support, then
 * divides them between engine threads and a service set and pins threads to them. Text under /proc
 * and /sys passes through the parsers into machine_topology_build, whose allowed CPUs feed
 * partition_of, which in turn yields the list that pin_current_thread indexes by slot. Functions
 * that take a root or a PinSys work on what they are handed, while host accessors such as
 * machine_info cache their result in a function-local static, so the first call settles it for the
 * process. Refusals travel upward as Checked values until a plain accessor panics on them.
 */
#include "orvane_engine/src/runtime/core_pin.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "base/src/count_parse.hpp"
#include "base/src/file_read.hpp"
#include "base/src/os_error.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/runtime/memory.hpp"

namespace orvane_engine::runtime {

namespace {

using enum runtime::SatExtra;
void count(runtime::SatExtra s) { counter_add(runtime::sat_extra[s], 1); }

// Empty pieces are kept: "a,,b" gives three and an empty input gives one, so callers have to
// handle empty items. The pieces are views into s and are valid only as long as its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::optional<int64_t> parse_i64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  const auto mag = base::parse_digits(s);
  if (!mag) return std::nullopt;
  if (neg) {
    // The negative side reaches one further than the positive: -9223372036854775808 has the
    // magnitude INT64_MAX + 1.
    if (*mag > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    // Negated while still unsigned, because the magnitude 2^63 does not fit in int64_t; 0 - 2^63
    // wraps to 2^63, which converts to INT64_MIN.
    return static_cast<int64_t>(0 - *mag);
  }
  if (*mag > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(*mag);
}

// The upper limit bounds both the range loop in cpulist_parse and the size of the mask that
// pin_thread_to allocates for an id from such a list.
std::optional<uint64_t> parse_cpu_id(std::string_view s) {
  const auto v = base::parse_count(base::trim_ascii_space(s));
  if (!v || *v >= kCpuIdLimit) return std::nullopt;
  return v;
}

std::string cpu_dir(uint64_t cpu) { return "/sys/devices/system/cpu/cpu" + std::to_string(cpu); }

// Lines of /proc/self/cgroup, a trailing '\r' removed.
std::vector<std::string_view> cgroup_lines(std::string_view text) {
  std::vector<std::string_view> lines = split(text, '\n');
  for (auto& l : lines)
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  return lines;
}

// The second and third ':'-fields of a cgroup line (the third may hold ':').
bool cgroup_fields(std::string_view line, std::string_view& controllers, std::string_view& path) {
  // For "4:cpu,cpuacct:/a:b" this gives "cpu,cpuacct" and "/a:b"; a v2 line such as "0::/x" gives
  // empty controllers. The outputs are left untouched when false is returned.
  const size_t a = line.find(':');
  if (a == std::string_view::npos) return false;
  const size_t b = line.find(':', a + 1);
  if (b == std::string_view::npos) return false;
  controllers = line.substr(a + 1, b - a - 1);
  path = line.substr(b + 1);
  return true;
}

// Compares whole names, so that "cpu" does not match "cpuset" or "cpuacct".
bool has_controller(std::string_view controllers, std::string_view want) {
  for (std::string_view c : split(controllers, ','))
    if (c == want) return true;
  return false;
}

// The path and each of its ancestors, cutting at the last '/', ending with
// the root ""; "/" counts as the root.
void push_with_ancestors(std::vector<std::string>& out, std::string_view path) {
  path = base::trim_ascii_space(path);
  if (path == "/") path = "";
  for (;;) {
    // "/a/b" yields "/a/b", "/a" and "". Only a repeat of the last entry is dropped, as when a
    // second path is the root; other repeats cost an extra read but cannot change a minimum.
    if (out.empty() || out.back() != path) out.emplace_back(path);
    if (path.empty()) return;
    const size_t at = path.rfind('/');
    path = at == std::string_view::npos ? std::string_view() : path.substr(0, at);
  }
}

// Makes the root directory get read even when /proc/self/cgroup is missing or has no matching
// line.
void ensure_root(std::vector<std::string>& dirs) {
  if (std::find(dirs.begin(), dirs.end(), std::string()) == dirs.end()) dirs.emplace_back();
}

// Rounds up and never answers 0: 150000 over 100000 gives 2, and 20000 over 100000 gives 1. Adding
// the remainder test to the quotient avoids the overflow that quota + period - 1 could cause. The
// period must not be 0, which the callers check.
uint64_t ceil_cpus(uint64_t quota, uint64_t period) {
  const uint64_t q = quota / period + (quota % period != 0 ? 1 : 0);
  return std::max<uint64_t>(1, q);
}

void keep_min(std::optional<uint64_t>& best, uint64_t v) {
  if (!best || v < *best) best = v;
}

// Reports the first override of the given kind and gives an empty string when there is none, so
// the result can be appended unconditionally.
std::string override_suffix(const MachineInfo& info, std::string_view kind) {
  for (const WidthOverride& o : info.width_overrides) {
    if (width_kind(o) != kind) continue;
    if (o.kept < o.derived)
      return " (override " + o.name + "=" + std::to_string(o.kept) + "; derived " + std::to_string(o.derived) + ")";
    return " (override " + o.name + " above the derived " + std::to_string(o.derived) +
           ": kept " + std::to_string(o.derived) + ")";
  }
  return "";
}

std::string judged(const std::optional<uint64_t>& v, uint64_t divisor, const char* unit) {
  if (!v) return "COULD NOT JUDGE";
  return std::to_string(*v / divisor) + unit;
}

// The ids of the set bits of a CPU mask of `bytes` bytes.
std::vector<uint64_t> mask_ids(const cpu_set_t* set, size_t bytes) {
  std::vector<uint64_t> ids;
  for (size_t cpu = 0; cpu < bytes * 8; ++cpu)
    if (CPU_ISSET_S(cpu, bytes, set)) ids.push_back(cpu);
  return ids;
}

// getpid() names the main thread, whereas 0 would name the calling one, which may already be
// pinned. A failed call gives an empty list, which the report prints as "none".
std::vector<uint64_t> process_affinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(getpid(), sizeof(set), &set) != 0) return {};
  return mask_ids(&set, sizeof(set));
}

}  // namespace

// ---- CPU lists ---------------------------------------------------------------------

std::vector<uint64_t> cpulist_parse(std::string_view text) {
  // The set makes the result ascending and free of duplicates, which binary_search, front() as the
  // lowest id and the comparison in partition_of depend on. Malformed items are skipped rather
  // than failing the list, so "3,x,0-1,1" gives 0, 1, 3.
  std::set<uint64_t> ids;
  for (std::string_view item : split(base::trim_ascii_space(text), ',')) {
    item = base::trim_ascii_space(item);
    if (item.empty()) continue;
    const size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
      if (const auto id = parse_cpu_id(item)) ids.insert(*id);
      continue;
    }
    const auto a = parse_cpu_id(item.substr(0, dash));
    const auto b = parse_cpu_id(item.substr(dash + 1));
    if (!a || !b) continue;
    // A reversed range is accepted: "5-3" gives 3, 4, 5. Both ends are below kCpuIdLimit, so the
    // increment cannot wrap.
    for (uint64_t id = std::min(*a, *b); id <= std::max(*a, *b); ++id) ids.insert(id);
  }
  return {ids.begin(), ids.end()};
}

// Needs ascending ids without duplicates to find the runs: {0, 1, 2, 5} becomes "0-2,5".
std::string cpu_ranges(const std::vector<uint64_t>& ascending) {
  if (ascending.empty()) return "none";
  std::string out;
  for (size_t i = 0; i < ascending.size();) {
    size_t j = i;
    while (j + 1 < ascending.size() && ascending[j + 1] == ascending[j] + 1) ++j;
    if (!out.empty()) out += ",";
    out += std::to_string(ascending[i]);
    if (j > i) out += "-" + std::to_string(ascending[j]);
    i = j + 1;
  }
  return out;
}

std::string bracketed(const std::vector<uint64_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

// ---- Readers -----------------------------------------------------------------------

std::optional<std::string> read_text(std::string_view root, std::string_view path) {
  // Every read error becomes nullopt, so callers cannot tell an absent file from an unreadable
  // one.
  base::Result<std::string> f = base::read_file_under(root, path);
  if (!f.ok()) return std::nullopt;
  return std::move(f).value();
}

std::optional<std::vector<uint64_t>> read_cgroup_cpulist(std::string_view root, std::string_view relative) {
  const auto text = read_text(root, "/sys/fs/cgroup" + std::string(relative));
  if (!text) return std::nullopt;
  auto ids = cpulist_parse(*text);
  // An empty list counts as no answer, which lets cgroup_cpuset move on to another directory and
  // lets its caller use front() on a result.
  if (ids.empty()) return std::nullopt;
  return ids;
}

// Core ids are unique only within a package, so the pair is what identifies a physical core. If
// either half is unreadable there is no identity at all.
std::optional<std::pair<int64_t, int64_t>> cpu_topology_ids(std::string_view root, uint64_t cpu) {
  const std::string dir = cpu_dir(cpu) + "/topology";
  const auto pkg = read_text(root, dir + "/physical_package_id");
  const auto core = read_text(root, dir + "/core_id");
  if (!pkg || !core) return std::nullopt;
  const auto p = parse_i64(base::trim_ascii_space(*pkg));
  const auto c = parse_i64(base::trim_ascii_space(*core));
  if (!p || !c) return std::nullopt;
  return std::pair{*p, *c};
}

// Names an L3 domain by the lowest CPU that shares it: each CPU whose list reads "8-15" answers 8.
// That CPU need not be one the process may use.
std::optional<uint64_t> l3_group_of(std::string_view root, uint64_t cpu) {
  const auto text = read_text(root, cpu_dir(cpu) + "/cache/index3/shared_cpu_list");
  if (!text) return std::nullopt;
  const auto ids = cpulist_parse(*text);
  if (ids.empty()) return std::nullopt;
  return ids.front();
}

CoreGroups group_cpus_by_attr(std::string_view root, const std::vector<uint64_t>& cpus) {
  CoreGroups out;
  // Maps a core's identity to its index in out.groups, which keeps groups in order of first
  // appearance. CPUs 0 to 3 with core ids 0, 1, 0, 1 in one package give {0, 2} and {1, 3}.
  std::map<std::pair<int64_t, int64_t>, size_t> seen;
  for (uint64_t cpu : cpus) {
    const auto ids = cpu_topology_ids(root, cpu);
    if (ids) {
      const auto it = seen.find(*ids);
      if (it != seen.end()) {
        out.groups[it->second].push_back(cpu);
        continue;
      }
      seen.emplace(*ids, out.groups.size());
    }
    // A CPU without readable topology becomes a core of its own and is not entered in seen, so two
    // such CPUs are never merged. groups and packages grow together and share an index; -1 marks
    // an unknown package.
    out.groups.push_back({cpu});
    out.packages.push_back(ids ? ids->first : -1);
  }
  return out;
}

// The number may carry a K, M or G suffix in powers of 1024, so "512K" gives 524288; without a
// suffix it is taken as bytes.
std::optional<uint64_t> cache_size_of(std::string_view root, std::string_view path) {
  const auto text = read_text(root, path);
  if (!text) return std::nullopt;
  std::string_view s = base::trim_ascii_space(*text);
  if (s.empty()) return std::nullopt;
  uint64_t unit = 1;
  switch (s.back()) {
    case 'K': unit = 1024; break;
    case 'M': unit = 1048576; break;
    case 'G': unit = 1073741824; break;
    default: break;
  }
  if (unit != 1) s = base::trim_ascii_space(s.substr(0, s.size() - 1));
  const auto n = base::parse_count(s);
  if (!n) return std::nullopt;
  // Dividing the maximum by the unit tests for overflow before the multiplication can wrap.
  if (*n > UINT64_MAX / unit) return std::nullopt;
  return *n * unit;
}

// Counts nodes rather than listing them: "0-1,3" gives 3. Unlike cpulist_parse, one malformed item
// or reversed range voids the whole answer, since a partial count would look like a real one.
std::optional<uint64_t> numa_nodes_at(std::string_view root) {
  const auto text = read_text(root, "/sys/devices/system/node/online");
  if (!text) return std::nullopt;
  uint64_t total = 0;
  for (std::string_view item : split(base::trim_ascii_space(*text), ',')) {
    item = base::trim_ascii_space(item);
    const size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
      if (!base::parse_count(item)) return std::nullopt;
      total += 1;
      continue;
    }
    const auto lo = base::parse_count(base::trim_ascii_space(item.substr(0, dash)));
    const auto hi = base::parse_count(base::trim_ascii_space(item.substr(dash + 1)));
    if (!lo || !hi || *hi < *lo) return std::nullopt;
    total += *hi - *lo + 1;
  }
  if (total == 0) return std::nullopt;
  return total;
}

std::optional<uint64_t> numa_nodes() {
  static const std::optional<uint64_t> nodes = numa_nodes_at("");
  return nodes;
}

// Finds the tightest CPU limit among the process's cgroup and its ancestors, because a parent's
// quota binds its children too. The v2 files are tried first, and v1 is consulted only if no v2
// cpu.max could be read.
CpuQuota cgroup_cpu_quota(std::string_view root) {
  std::vector<std::string> v2_dirs, v1_dirs;
  if (const auto text = read_text(root, "/proc/self/cgroup")) {
    for (std::string_view line : cgroup_lines(*text)) {
      if (line.substr(0, 3) == "0::") push_with_ancestors(v2_dirs, line.substr(3));
      // A "0::" line also reaches this test, but its controller field is empty, so it adds nothing
      // to v1_dirs.
      std::string_view controllers, path;
      if (cgroup_fields(line, controllers, path) && has_controller(controllers, "cpu"))
        push_with_ancestors(v1_dirs, path);
    }
  }
  ensure_root(v2_dirs);
  ensure_root(v1_dirs);

  CpuQuota out;
  bool v2_present = false;
  for (const std::string& d : v2_dirs) {
    const auto text = read_text(root, "/sys/fs/cgroup" + d + "/cpu.max");
    if (!text) continue;
    // Set before the content is looked at, so a readable "max" still settles the version as 2,
    // with no limit from that directory.
    v2_present = true;
    std::istringstream tokens(*text);
    std::string quota_tok, period_tok;
    tokens >> quota_tok >> period_tok;
    if (quota_tok == "max") continue;
    const auto quota = base::parse_count(quota_tok);
    // cpu.max holds a quota and a period in microseconds; a missing period falls back to the
    // kernel default of 100000.
    const auto period = period_tok.empty() ? std::optional<uint64_t>(100000) : base::parse_count(period_tok);
    if (!quota || !period || *period == 0) continue;
    // With 400000/100000 in the child and 250000/100000 in its parent, the candidates are 4 and 3,
    // and 3 is kept.
    keep_min(out.cpus, ceil_cpus(*quota, *period));
  }
  if (v2_present) {
    out.version = 2;
    return out;
  }

  bool v1_present = false;
  // The v1 cpu controller may be mounted alone or together with cpuacct. Both places are read, and
  // a directory found twice leaves the minimum as it is.
  for (const char* mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
    for (const std::string& d : v1_dirs) {
      const auto quota_text = read_text(root, mount + d + "/cpu.cfs_quota_us");
      const auto period_text = read_text(root, mount + d + "/cpu.cfs_period_us");
      if (!quota_text || !period_text) continue;
      v1_present = true;
      const auto quota = parse_i64(base::trim_ascii_space(*quota_text));
      const auto period = base::parse_count(base::trim_ascii_space(*period_text));
      // A v1 quota of -1 means unlimited, which is why it is parsed as signed. The directory still
      // counts as present.
      if (!quota || *quota <= 0 || !period || *period == 0) continue;
      keep_min(out.cpus, ceil_cpus(static_cast<uint64_t>(*quota), *period));
    }
  }
  if (v1_present) {
    out.version = 1;
  } else {
    out.cpus.reset();
  }
  return out;
}

// The first line that is either the v2 entry or a v1 entry with the cpuset controller decides, and
// later lines are not looked at.
std::optional<std::vector<uint64_t>> cgroup_cpuset(std::string_view root) {
  const auto text = read_text(root, "/proc/self/cgroup");
  if (!text) return std::nullopt;
  for (std::string_view line : cgroup_lines(*text)) {
    if (line.substr(0, 3) == "0::") {
      std::string_view path = base::trim_ascii_space(line.substr(3));
      while (!path.empty() && path.back() == '/') path.remove_suffix(1);
      // Climbs from the process's own cgroup until a directory has a non-empty list. Stopping at
      // the first is enough because an effective list already reflects the ancestors'
      // restrictions. A path of "/" was trimmed to nothing above and goes straight to the root
      // file.
      while (!path.empty()) {
        if (auto ids = read_cgroup_cpulist(root, std::string(path) + "/cpuset.cpus.effective")) return ids;
        const size_t at = path.rfind('/');
        path = at == std::string_view::npos ? std::string_view() : path.substr(0, at);
      }
      return read_cgroup_cpulist(root, "/cpuset.cpus.effective");
    }
    std::string_view controllers, path;
    if (cgroup_fields(line, controllers, path) && has_controller(controllers, "cpuset")) {
      while (!path.empty() && path.back() == '/') path.remove_suffix(1);
      // For v1 the process's own directory is tried and then the root, with no steps in between.
      if (auto ids = read_cgroup_cpulist(root, "/cpuset" + std::string(path) + "/cpuset.effective_cpus")) return ids;
      return read_cgroup_cpulist(root, "/cpuset/cpuset.effective_cpus");
    }
  }
  return std::nullopt;
}

// ---- MachineInfo -------------------------------------------------------------------

std::string_view width_kind(const WidthOverride& o) { return o.name == kCoresWidthName ? "cores" : "threads"; }

MachineInputs host_machine_inputs() {
  MachineInputs in;
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf answers -1 on failure; the fallback of 1 keeps the count usable as a width.
  in.online_processors = n > 0 ? static_cast<uint64_t>(n) : 1;
  in.affinity = process_affinity();
  in.node_memory = runtime::node_memory();
  in.numa = numa_nodes();
  in.threads_width = runtime::threads_width_setting();
  in.cores_width = runtime::cores_width_setting();
  return in;
}

Checked<MachineInfo> machine_topology_build(const MachineInputs& in) {
  const std::string_view root = in.root;
  MachineInfo m;

  std::optional<std::vector<uint64_t>> online;
  if (const auto text = read_text(root, "/sys/devices/system/cpu/online")) {
    auto ids = cpulist_parse(*text);
    if (!ids.empty()) online = std::move(ids);
  }
  const auto cpuset = cgroup_cpuset(root);
  // One CPU stands for the machine when cache sizes are read, preferably one the cpuset permits.
  // front() has an element here because both lists are left unset rather than stored empty.
  const uint64_t probe = cpuset ? cpuset->front() : online ? online->front() : 0;
  m.numa = in.numa;
  const uint64_t nprocs = std::max<uint64_t>(1, in.online_processors);
  const CpuQuota quota = cgroup_cpu_quota(root);
  m.quota = quota.cpus;
  m.cgroup_version = quota.version;
  m.l2 = cache_size_of(root, cpu_dir(probe) + "/cache/index2/size");
  m.l3 = cache_size_of(root, cpu_dir(probe) + "/cache/index3/size");
  m.mem = in.node_memory;
  m.affinity = in.affinity;

  if (cpuset && online) {
    for (uint64_t cpu : *cpuset)
      if (std::binary_search(online->begin(), online->end(), cpu)) m.allowed_cpus.push_back(cpu);
    // When the cpuset and the online list share no CPU, the online list is used, so that
    // allowed_cpus is never left empty.
    if (m.allowed_cpus.empty()) m.allowed_cpus = *online;
  } else if (cpuset) {
    m.allowed_cpus = *cpuset;
  } else if (online) {
    m.allowed_cpus = *online;
  } else {
    // With neither list readable, ids are assumed to run from 0 without gaps.
    for (uint64_t i = 0; i < nprocs; ++i) m.allowed_cpus.push_back(i);
  }
  std::sort(m.allowed_cpus.begin(), m.allowed_cpus.end());
  m.allowed_cpus.erase(std::unique(m.allowed_cpus.begin(), m.allowed_cpus.end()), m.allowed_cpus.end());

  m.online = online ? online->size() : nprocs;
  uint64_t threads = m.allowed_cpus.size();
  // The quota narrows the thread count but not the CPU list: 16 allowed CPUs under a quota of 4
  // give 4 threads that may still run on any of the 16.
  if (m.quota) threads = std::min(threads, *m.quota);
  m.threads_derived = std::max<uint64_t>(1, threads);
  const uint64_t groups = group_cpus_by_attr(root, m.allowed_cpus).groups.size();
  // Cores can't exceed threads: 8 CPUs on 4 physical cores give 4, but under a quota of 2 they
  // give 2.
  m.cores_derived = std::min(m.threads_derived, std::max<uint64_t>(1, groups));
  // Collects distinct L3 names. CPUs whose L3 is unknown add nothing, and if none is known the
  // machine counts as one domain.
  std::set<uint64_t> leaders;
  for (uint64_t cpu : m.allowed_cpus)
    if (const auto l = l3_group_of(root, cpu)) leaders.insert(*l);
  m.l3_domains = std::max<uint64_t>(1, leaders.size());

  uint64_t threads_in_force = m.threads_derived;
  uint64_t cores_in_force = m.cores_derived;
  // Pairs each setting with the width it acts on, so the loop can apply both by the same rule.
  const std::pair<const std::optional<runtime::WidthSetting>*, uint64_t*> kinds[] = {
      {&in.threads_width, &threads_in_force}, {&in.cores_width, &cores_in_force}};
  for (const auto& [setting, in_force] : kinds) {
    if (!*setting) continue;
    const runtime::WidthSetting& s = **setting;
    // A setting that is present but has no value, or is zero, refuses the whole build instead of
    // falling back to the derived width.
    if (!s.value || *s.value == 0) return Checked<MachineInfo>::refused(s.refusal());
    const uint64_t derived = *in_force;
    // An override can lower a width but not raise it: with 8 derived, a setting of 6 keeps 6 and a
    // setting of 16 keeps 8.
    const uint64_t kept = std::min(*s.value, derived);
    m.width_overrides.push_back({s.name, derived, kept});
    *in_force = kept;
  }
  m.threads = threads_in_force;
  // Capped again because the thread override may have dropped below the cores: 4 cores with
  // threads lowered to 2 gives 2, with no cores override recorded.
  m.cores = std::max<uint64_t>(1, std::min(m.threads, cores_in_force));
  return Checked<MachineInfo>::ok(std::move(m));
}

std::string machine_report(const MachineInfo& info) {
  const std::string quota = info.quota ? std::to_string(*info.quota) + " cpus (cgroup v" +
                                             std::to_string(info.cgroup_version) + ")"
                                       : "unlimited";
  return "MACHINE threads=" + std::to_string(info.threads) + override_suffix(info, "threads") +
         " from cgroup cpuset " + cpu_ranges(info.allowed_cpus) + " n online " + std::to_string(info.online) +
         " cpus, quota " + quota + "; cores=" + std::to_string(info.cores) + override_suffix(info, "cores") +
         " l3_domains=" + std::to_string(info.l3_domains) + " numa=" +
         (info.numa ? std::to_string(*info.numa) : std::string("COULD NOT JUDGE")) + " l2=" +
         judged(info.l2, 1024, "K") + " l3=" + judged(info.l3, 1024, "K") + " mem=" +
         std::to_string(info.mem / 1048576) + "M affinity=" + cpu_ranges(info.affinity) +
         " (reported, never a width)";
}

const Checked<MachineInfo>& machine_info_checked() {
  // The initializer runs once even if several threads arrive together, so the report is printed at
  // most once, and only on success. A refusal is cached as well; later calls do not probe again.
  static const Checked<MachineInfo> cell = [] {
    Checked<MachineInfo> built = machine_topology_build(host_machine_inputs());
    if (!built.is_ok()) return Checked<MachineInfo>::refused("MACHINE: " + built.refusal());
    std::fprintf(stderr, "%s\n", machine_report(built.value()).c_str());
    return built;
  }();
  return cell;
}

const MachineInfo& machine_info() {
  const auto& c = machine_info_checked();
  if (!c.is_ok()) panic(c.refusal());
  return c.value();
}

// ---- CPU partition -------------------------------------------------------------------

Checked<bool> cpu_partition_switch_of(const runtime::CpuPartitionSwitch& s) {
  switch (s.state) {
    case runtime::CpuPartitionSwitch::State::kOn: return Checked<bool>::ok(true);
    case runtime::CpuPartitionSwitch::State::kOff: return Checked<bool>::ok(false);
    case runtime::CpuPartitionSwitch::State::kRefused: break;
  }
  return Checked<bool>::refused("B2 cpu partition: " + s.refusal());
}

// Gives the last core of each L3 domain to the service set and the rest to the engine. With L3
// domains holding cores {0,8},{1,9} and {2,10},{3,11}, primaries are 0, 2, siblings 8, 10 and
// service 1, 3, 9, 11.
Checked<CpuPartition> partition_of(std::string_view root, const std::vector<uint64_t>& allowed_cpus, bool switch_on,
                                   const std::optional<std::string>& service_cpus) {
  const CoreGroups cores = group_cpus_by_attr(root, allowed_cpus);
  CpuPartition p;
  // The first CPU of a core becomes its primary and the others its siblings. group_cpus_by_attr
  // never makes an empty group, so front() is valid.
  auto take_core = [&p](const std::vector<uint64_t>& core, std::vector<uint64_t>& siblings) {
    p.primaries.push_back(core.front());
    siblings.insert(siblings.end(), core.begin() + 1, core.end());
  };

  // Stays false when the switch is off or no domain has a second core to spare. Every core then
  // goes to the engine and the service set is empty.
  bool split = false;
  if (switch_on) {
    // L3 buckets in order of first appearance, each its core groups in order.
    std::vector<int64_t> keys;
    std::vector<std::vector<size_t>> buckets;
    for (size_t g = 0; g < cores.groups.size(); ++g) {
      const auto leader = l3_group_of(root, cores.groups[g].front());
      // Cores with unknown L3 are bucketed by package instead. Package -1 maps to -1, 0 to -2 and
      // 1 to -3, so these keys stay negative and cannot meet a CPU id.
      const int64_t key = leader ? static_cast<int64_t>(*leader) : -2 - cores.packages[g];
      const auto it = std::find(keys.begin(), keys.end(), key);
      if (it == keys.end()) {
        keys.push_back(key);
        buckets.push_back({g});
      } else {
        buckets[static_cast<size_t>(it - keys.begin())].push_back(g);
      }
    }
    size_t rounds = 0;
    // Buckets are created with one member, so the unsigned subtraction cannot wrap.
    for (const auto& b : buckets) rounds = std::max(rounds, b.size() - 1);
    if (rounds > 0) {
      split = true;
      std::vector<uint64_t> siblings;
      // Takes one core per domain in turn, so that any prefix of the primaries is spread over the
      // L3 domains; engine_cpu_list_of may cut the list short. The test r + 1 < b.size() holds
      // back each bucket's last core. Buckets of 3 and 2 cores give first, first, then the second
      // of the larger one.
      for (size_t r = 0; r < rounds; ++r)
        for (const auto& b : buckets)
          if (r + 1 < b.size()) take_core(cores.groups[b[r]], siblings);
      p.siblings = std::move(siblings);
      // Once a split happens, a domain with a single core gives that core to the service set and
      // contributes nothing to the engine.
      for (const auto& b : buckets) {
        const auto& held = cores.groups[b.back()];
        p.service.insert(p.service.end(), held.begin(), held.end());
      }
      // Sorted so that it can be compared directly with the ascending output of cpulist_parse.
      std::sort(p.service.begin(), p.service.end());
    }
  }
  if (!split) {
    for (const auto& core : cores.groups) take_core(core, p.siblings);
  }

  if (service_cpus) {
    const std::vector<uint64_t> named = cpulist_parse(*service_cpus);
    // The named set must equal the derived one exactly, though order and range notation don't
    // matter: "1,3,9,11" and "9,11,1,3" are the same set.
    if (named != p.service) {
      const std::string l = bracketed(named), r = bracketed(p.service);
      return Checked<CpuPartition>::refused(
          "assertion `left == right` failed: B2 cpu partition: the release confined the BEAM to " + l +
          " but the engine derives the service set " + r +
          " from the same /sys (rel/overlays/bin/korvel-cpu-partition vs core_pin::partition_of disagree)\n  left: " +
          l + "\n right: " + r);
    }
  }
  return Checked<CpuPartition>::ok(std::move(p));
}

// Primaries come before siblings, so low slots land on separate physical cores before any core is
// shared.
std::vector<uint64_t> engine_cpu_list_of(const CpuPartition& p, const MachineInfo& info) {
  std::vector<uint64_t> list = p.primaries;
  list.insert(list.end(), p.siblings.begin(), p.siblings.end());
  // The slot-based pin_current_thread takes a remainder by the list size, so the list must not be
  // empty.
  if (list.empty()) list.push_back(0);
  for (const WidthOverride& o : info.width_overrides) {
    if (width_kind(o) != "threads") continue;
    // Only a threads override shortens the list; a width lowered by the quota alone does not.
    // Primaries 0, 2 and siblings 8, 10 with 3 kept give 0, 2, 8.
    if (o.kept < list.size()) list.resize(std::max<uint64_t>(1, o.kept));
    break;
  }
  return list;
}

const Checked<bool>& cpu_partition_switch_checked() {
  static const Checked<bool> cell = cpu_partition_switch_of(runtime::cpu_partition_switch_setting());
  return cell;
}

bool cpu_partition_switch() {
  const auto& c = cpu_partition_switch_checked();
  if (!c.is_ok()) panic(c.refusal());
  return c.value();
}

const Checked<CpuPartition>& cpu_partition_checked() {
  static const Checked<CpuPartition> cell = []() -> Checked<CpuPartition> {
    // The switch is checked before the machine, so a bad switch is reported without probing the
    // hardware.
    const auto& sw = cpu_partition_switch_checked();
    if (!sw.is_ok()) return Checked<CpuPartition>::refused(sw.refusal());
    const auto& m = machine_info_checked();
    if (!m.is_ok()) return Checked<CpuPartition>::refused(m.refusal());
    return partition_of("", m.value().allowed_cpus, sw.value(), runtime::service_cpus_text());
  }();
  return cell;
}

const CpuPartition& cpu_partition() {
  const auto& c = cpu_partition_checked();
  if (!c.is_ok()) panic(c.refusal());
  return c.value();
}

const Checked<std::vector<uint64_t>>& engine_cpu_list_checked() {
  static const Checked<std::vector<uint64_t>> cell = []() -> Checked<std::vector<uint64_t>> {
    const auto& p = cpu_partition_checked();
    if (!p.is_ok()) return Checked<std::vector<uint64_t>>::refused(p.refusal());
    // Taking the machine value unchecked is valid because cpu_partition_checked succeeds only
    // after machine_info_checked has.
    return Checked<std::vector<uint64_t>>::ok(engine_cpu_list_of(p.value(), machine_info_checked().value()));
  }();
  return cell;
}

const std::vector<uint64_t>& engine_cpu_list() {
  const auto& c = engine_cpu_list_checked();
  if (!c.is_ok()) panic(c.refusal());
  return c.value();
}

// ---- Pinning and resctrl ----------------------------------------------------------------

namespace {
int sys_sched_setaffinity(pid_t pid, size_t size, const cpu_set_t* set) { return ::sched_setaffinity(pid, size, set); }
// Uses the raw system call, so no gettid wrapper is needed from the C library.
pid_t sys_gettid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }
int sys_statfs(const char* path, struct statfs* buf) { return ::statfs(path, buf); }
// ::open is variadic; this gives it a fixed two-argument form, which suffices because no file is
// created.
int sys_open(const char* path, int flags) { return ::open(path, flags); }
}  // namespace

const PinSys& host_pin_sys() {
  // The entries are positional and must follow the order in which PinSys takes them.
  static const PinSys sys{"/sys/fs/resctrl", sys_sched_setaffinity, sys_gettid, sys_statfs, ::access,
                          ::mkdir,           ::rmdir,               sys_open,   ::write,    ::close};
  return sys;
}

// Keeps the sys pointer for the destructor, so the PinSys must outlive the group.
ResctrlGroup::ResctrlGroup(ResctrlRole r, std::string n, std::string p, bool e, const PinSys* sys)
    : role(r), name(std::move(n)), path(std::move(p)), existed(e), sys_(sys) {}

ResctrlGroup::ResctrlGroup(ResctrlGroup&& o) noexcept
    : role(o.role), name(std::move(o.name)), path(std::move(o.path)), existed(o.existed), sys_(o.sys_) {
  // Disarms the source's destructor. Without this, a vector that grows while groups are being
  // added would remove directories it had just made.
  o.sys_ = nullptr;
}

ResctrlGroup::~ResctrlGroup() {
  // Removes only a directory this object created; one that already existed is left in place. The
  // result of rmdir is ignored.
  if (sys_ != nullptr && !existed) sys_->rmdir(path.c_str());
}

bool resctrl_present(const PinSys& sys) {
  struct statfs fs {};
  if (sys.statfs(sys.resctrl_root.c_str(), &fs) != 0) return false;
  // The mount point can exist as a plain directory with nothing mounted, so the filesystem type is
  // checked as well as the path.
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
    // A directory that already exists is used but marked as existed, so it will not be removed
    // later. Any other mkdir failure leaves that group out, so the result may be partial or empty.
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

// Returns nullopt on success and the error text on failure, so a true result in a condition means
// the join failed.
std::optional<std::string> resctrl_join(const PinSys& sys, const ResctrlGroup& group, uint64_t tid) {
  const std::string path = group.path + "/tasks";
  // c_str() would end at an embedded NUL and open a different path.
  if (path.find('\0') != std::string::npos) return "path has NUL";
  const int fd = sys.open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return base::os_error_text(errno);
  const std::string text = std::to_string(tid);
  const ssize_t n = sys.write(fd, text.data(), text.size());
  // Saved before close, which may overwrite errno.
  const int err = errno;
  sys.close(fd);
  if (n < 0) return base::os_error_text(err);
  // A partial write would hand over only the leading digits, which spell a different thread id.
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
  // The size is rounded up to whole mask words, so it can exceed ncpus / 8. The same byte count
  // has to go to each _S macro and to the system call.
  const size_t bytes = CPU_ALLOC_SIZE(ncpus);
  // CPU_ALLOC does not clear the memory; stray bits would permit other CPUs.
  CPU_ZERO_S(bytes, set);
  CPU_SET_S(cpu, bytes, set);
  // A pid of 0 means the calling thread, so this must run on the thread being pinned.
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
// Moves the calling thread into the first data-scan group and stops there. If no such group could
// be made, nothing is counted.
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
  // No CPUs means nothing to pin to, and the remainder below would divide by zero. This case is
  // not counted as a failure.
  if (cpus.empty()) return;
  // Slots wrap around: slot 5 over 4 CPUs uses index 1. A thread that could not be pinned does not
  // join the group either.
  if (!pin_thread_to(sys, cpus[slot % cpus.size()])) return;
  join_data_scan(sys, groups);
}

void join_data_scan() {
  const PinSys& sys = host_pin_sys();
  // Presence is tested first because resctrl_groups() tries to create the directories on its first
  // call.
  if (resctrl_present(sys)) join_first_data_scan(sys, resctrl_groups());
}

void count_pin_failure() { count(kPinFailures); }

void pin_current_thread(uint64_t slot) {
  // Panics if the partition or machine probe was refused, so a thread never runs unpinned because
  // of a bad configuration.
  const auto& cpus = engine_cpu_list();
  if (pin_thread_to(host_pin_sys(), cpus[slot % cpus.size()])) join_data_scan();
}

}  // namespace orvane_engine::runtime
