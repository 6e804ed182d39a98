#include "orvane_engine/src/runtime/pool_sizing.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace orvane_engine::runtime {
namespace {

TEST(PoolSize, Table) {
  struct Case {
    std::optional<uint64_t> quota;
    uint64_t engine_cpus, vm_cpus;
    uint64_t width, want_engine, want_vm;
  };
  const Case cases[] = {
      {2, 16, 16, 2, 16, 16},                  // a quota of 2 on a 16-CPU machine
      {std::nullopt, 12, 15, 12, 12, 15},      // no quota: every engine CPU
      {32, 8, 8, 8, 8, 8},                     // a quota above the engine CPUs
      {std::nullopt, 0, 0, 1, 1, 1},           // never 0
  };
  for (const Case& c : cases) {
    runtime::MachineInfo m;
    m.quota = c.quota;
    m.online = 16;
    m.cgroup_version = c.quota ? 2 : 0;
    const PoolSize s = pool_size_of(m, c.engine_cpus, c.vm_cpus);
    EXPECT_EQ(s.width, c.width);
    EXPECT_EQ(s.engine_cpus, c.want_engine);
    EXPECT_EQ(s.vm_cpus, c.want_vm);
    EXPECT_EQ(s.quota_limited, c.quota ? 1u : 0u);
    EXPECT_EQ(s.quota, c.quota.value_or(0));
    EXPECT_EQ(s.online, 16u);
    EXPECT_EQ(s.cgroup_version, m.cgroup_version);
  }
}

}  // namespace
}  // namespace orvane_engine::runtime
