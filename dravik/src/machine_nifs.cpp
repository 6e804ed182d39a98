// The machine, partition and pool NIFs: what the engine sees of the machine
// and how it sized its worker pool, and the pool's C entry for moventa. A
// one-time value that refused to build (a malformed width override,
// KORVEL_CPU_PARTITION or KORVEL_SERVICE_CPUS) raises nif_panicked here, on
// every call that needs it.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "dravik/src/entry_table.hpp"
#include "dravik/src/topology_witness.hpp"
#include "nif_bind/nif_bind.hpp"
#include "orvane_engine/src/runtime/core_pin.hpp"
#include "orvane_engine/src/runtime/pool_entry.hpp"
#include "orvane_engine/src/runtime/pool_sizing.hpp"

namespace dravik {
namespace {

namespace runtime = orvane_engine::runtime;

template <class T>
const T& forced(const runtime::Checked<T>& c) {
  if (!c.is_ok()) nif::panic(c.refusal());
  return c.value();
}

using Override = std::tuple<std::string, uint64_t, uint64_t>;
using MachineAnswer = std::tuple<std::vector<uint64_t>, std::vector<uint64_t>, std::vector<uint64_t>,
                                 std::vector<Override>, std::string, std::tuple<bool, std::string>>;

MachineAnswer shard_machine() {
  const runtime::MachineInfo& m = forced(runtime::machine_info_checked());
  const bool switch_on = forced(runtime::cpu_partition_switch_checked());
  const runtime::CpuPartition& part = forced(runtime::cpu_partition_checked());
  const runtime::PoolSize& size = forced(runtime::pool_size_checked());

  std::vector<uint64_t> figures = {m.threads,       m.threads_derived, m.cores,         m.cores_derived,
                                   m.l3_domains,    m.numa.value_or(0), m.l2.value_or(0), m.l3.value_or(0),
                                   m.mem,           m.online,          m.quota.value_or(0), m.cgroup_version};
  std::vector<Override> overrides;
  for (const runtime::WidthOverride& o : m.width_overrides) {
    overrides.emplace_back(std::string(runtime::width_kind(o)), o.derived, o.kept);
  }

  const runtime::CoreGroups cores = runtime::group_cpus_by_attr("", m.allowed_cpus);
  TopologyFacts facts;
  facts.switch_on = switch_on;
  facts.columns = part.primaries.size();
  facts.harvest = part.siblings.size();
  facts.service = part.service;
  facts.allowed = m.allowed_cpus.size();
  facts.fan_width = size.width;
  facts.machine_threads = m.threads;
  facts.physical_cores = std::max<uint64_t>(1, cores.groups.size());
  TopologyWitness w = topology_witness(facts);

  return {std::move(figures), m.allowed_cpus, m.affinity, std::move(overrides), runtime::machine_report(m),
          {w.ok, std::move(w.text)}};
}

std::vector<uint64_t> shard_topology_report() {
  const runtime::PoolSize& size = forced(runtime::pool_size_checked());
  const uint64_t primary = forced(runtime::primary_width_checked());
  return {size.online, size.engine_cpus, size.vm_cpus, size.quota_limited != 0 ? size.quota : 0,
          size.width,  size.cgroup_version, primary};
}

// The width is kept in a cell of its own after the first call, which forces
// PoolSize; the load callback sized the malloc arenas from the same width.
uint64_t engine_physical_cores() {
  static std::atomic<uint64_t> cell{0};
  uint64_t w = cell.load(std::memory_order_acquire);
  if (w == 0) {
    w = forced(runtime::pool_size_checked()).width;
    cell.store(w, std::memory_order_release);
  }
  return w;
}

// The pool's C entry (ABI 1) as two addresses moventa installs: the two the
// published entry table holds, which are the only ones it takes.
std::tuple<uint64_t, uint64_t, uint64_t> pool_entry() {
  const auto& t = engine_entries();
  return {reinterpret_cast<uint64_t>(t.pool_run), reinterpret_cast<uint64_t>(t.pool_query), 1};
}

}  // namespace

KORVEL_NIF(shard_machine, nif::kNormal);
KORVEL_NIF(shard_topology_report, nif::kNormal);
KORVEL_NIF(engine_physical_cores, nif::kNormal);
KORVEL_NIF(pool_entry, nif::kNormal);

}  // namespace dravik
