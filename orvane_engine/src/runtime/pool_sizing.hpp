// The width of the process's pool, from the machine and the CPU partition.
//
// Thread-safety: the values are built once, on first use, and read without
// locks after.
#pragma once

#include <cstdint>

#include "orvane_engine/src/runtime/core_pin.hpp"

namespace orvane_engine::runtime {

struct PoolSize {
  uint64_t quota_limited = 0;  // 0 or 1
  uint64_t quota = 0;
  uint64_t online = 0;
  uint64_t engine_cpus = 1;
  uint64_t vm_cpus = 1;
  uint64_t width = 1;
  uint8_t cgroup_version = 0;
};

// The pool size from the machine, the length of the engine CPU list and the
// number of CPUs in the process's affinity mask (0 when unknown).
PoolSize pool_size_of(const runtime::MachineInfo& m, uint64_t engine_cpu_count, uint64_t vm_cpus);

// The process's pool size, built once. A malformed width override,
// KORVEL_CPU_PARTITION or KORVEL_SERVICE_CPUS is a refusal the caller can
// print and act on (the load callback fails the load with it).
const runtime::Checked<PoolSize>& pool_size_checked();
// The same, panicking with the refusal.
const PoolSize& pool_size_once();

// max(1, length of the partition's primaries), built once.
const runtime::Checked<uint64_t>& primary_width_checked();
uint64_t primary_width();

}  // namespace orvane_engine::runtime
