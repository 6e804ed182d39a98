// The engine-wide report and entry-point NIFs: no shard, no argument, the
// normal scheduler. Each reads figures that other parts of the engine own and
// fixes only where each figure stands in the answer.
#include <csignal>
#include <cstdint>
#include <tuple>
#include <vector>

#include "nif_bind/nif_bind.hpp"
#include "orvane_engine/src/runtime/core_util.hpp"
#include "orvane_engine/src/runtime/settings.hpp"

namespace dravik {
namespace {

bool engine_loaded() { return true; }

// The fixed limits of the fat-node build, reported beside the colocation RAM
// budget in force (read afresh at each call) and its floor.
constexpr uint64_t kFatBuildLimitA = 539492352;
constexpr uint64_t kColocRamBudgetFloor = 67108864;
constexpr uint64_t kFatBuildLimitB = 268435456;
constexpr uint64_t kFatBuildLimitC = 259;

std::tuple<uint64_t, uint64_t, uint64_t, uint64_t, uint64_t> fat_build_limits() {
  return {kFatBuildLimitA, kColocRamBudgetFloor, orvane_engine::runtime::coloc_ram_budget(), kFatBuildLimitB,
          kFatBuildLimitC};
}

// A write past a file size limit then fails with EFBIG instead of killing the
// VM. The answer is true whatever signal() said.
bool shard_ignore_sigxfsz() {
  (void)std::signal(SIGXFSZ, SIG_IGN);
  return true;
}

// Busy percentage of each CPU since the previous call by any caller; an
// empty list when /proc/stat cannot be read.
std::vector<double> shard_core_util() { return orvane_engine::runtime::core_util(); }

}  // namespace

KORVEL_NIF(shard_core_util, nif::kNormal);
KORVEL_NIF(engine_loaded, nif::kNormal);
KORVEL_NIF(fat_build_limits, nif::kNormal);
KORVEL_NIF(shard_ignore_sigxfsz, nif::kNormal);

}  // namespace dravik
