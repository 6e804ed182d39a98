/*
 * Derives the pool's width from the CPU quota and the engine's CPU list, and the primary width
 * from the CPU partition. Both results are cached as Checked values, so a refusal from a source is
 * kept for the life of the process just as a good value is. The plain accessors read the same
 * cells and panic on a refusal.
 */
#include "orvane_engine/src/runtime/pool_sizing.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>

namespace orvane_engine::runtime {

using runtime::Checked;

PoolSize pool_size_of(const runtime::MachineInfo& m, uint64_t engine_cpu_count, uint64_t vm_cpus) {
  PoolSize s;
  // quota_limited tells "no quota" apart from a quota of 0, as both store 0 in `quota`.
  s.quota_limited = m.quota ? 1 : 0;
  s.quota = m.quota.value_or(0);
  s.online = m.online;
  s.engine_cpus = std::max<uint64_t>(1, engine_cpu_count);
  s.vm_cpus = std::max<uint64_t>(1, vm_cpus);
  // A quota of 4 with 16 engine CPUs gives width 4, and no quota gives 16. A quota of 0 still
  // gives one worker.
  s.width = m.quota ? std::max<uint64_t>(1, std::min(*m.quota, s.engine_cpus)) : s.engine_cpus;
  s.cgroup_version = m.cgroup_version;
  return s;
}

namespace {

uint64_t vm_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity call fails when the kernel's CPU mask is larger than cpu_set_t; the online count
  // then stands in, and 1 if that is unknown too.
  if (sched_getaffinity(getpid(), sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<uint64_t>(n);
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<uint64_t>(online) : 1;
}

}  // namespace

const Checked<PoolSize>& pool_size_checked() {
  static const Checked<PoolSize> cell = []() -> Checked<PoolSize> {
    const auto& m = runtime::machine_info_checked();
    if (!m.is_ok()) return Checked<PoolSize>::refused(m.refusal());
    const auto& cpus = runtime::engine_cpu_list_checked();
    if (!cpus.is_ok()) return Checked<PoolSize>::refused(cpus.refusal());
    return Checked<PoolSize>::ok(pool_size_of(m.value(), cpus.value().size(), vm_cpu_count()));
  }();
  return cell;
}

const PoolSize& pool_size_once() {
  const auto& c = pool_size_checked();
  if (!c.is_ok()) runtime::panic(c.refusal());
  return c.value();
}

const Checked<uint64_t>& primary_width_checked() {
  static const Checked<uint64_t> cell = []() -> Checked<uint64_t> {
    const auto& p = runtime::cpu_partition_checked();
    if (!p.is_ok()) return Checked<uint64_t>::refused(p.refusal());
    return Checked<uint64_t>::ok(std::max<uint64_t>(1, p.value().primaries.size()));
  }();
  return cell;
}

uint64_t primary_width() {
  const auto& c = primary_width_checked();
  if (!c.is_ok()) runtime::panic(c.refusal());
  return c.value();
}

}  // namespace orvane_engine::runtime
