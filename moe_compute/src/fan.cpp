#include "moe_compute/src/fan.hpp"

#include <atomic>
#include <mutex>

namespace moe_compute {

namespace fan {

const char* const kNoFanText = "moe_compute::fan: no Fan installed (the host must call moe_compute::fan::install at start)";

namespace {
std::once_flag install_once;
std::atomic<Fan*> cell{nullptr};
}  // namespace

void install(Fan& f) {
  std::call_once(install_once, [&f] { cell.store(&f, std::memory_order_release); });
}

bool is_installed() { return cell.load(std::memory_order_acquire) != nullptr; }

Fan& installed() {
  Fan* f = cell.load(std::memory_order_acquire);
  if (f == nullptr) panic(kNoFanText);
  return *f;
}

}  // namespace fan

const char* const kEnginePoolNotInstalledText =
    "engine_pool_not_installed: Models' boot installs the engine's ONE pool (install_engine_pool/3 from "
    "ZidezevUdor.ZivudadOvezuv.pool_entry/0); there is no second pool";

// The engine's pool reaches this library through install_engine_pool/3; until
// that entry exists in this build no pool is ever handed over, so every
// operation takes the not-installed path.
void EnginePoolFan::run(std::vector<fan::Job> jobs) {
  jobs.clear();
  panic(kEnginePoolNotInstalledText);
}

uint64_t EnginePoolFan::workers() { panic(kEnginePoolNotInstalledText); }

uint64_t EnginePoolFan::width(uint8_t) { panic(kEnginePoolNotInstalledText); }

EnginePoolFan& EnginePoolFan::instance() {
  static EnginePoolFan the_fan;
  return the_fan;
}

void install_engine_pool_fan() {
  if (!fan::is_installed()) fan::install(EnginePoolFan::instance());
}

}  // namespace moe_compute
