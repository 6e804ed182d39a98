/*
 * Routes the fat image build through one replaceable atomic function pointer; with none installed
 * the call is refused as unsupported.
 */
#include "orvane_engine/src/graph/fat_build_seam.hpp"

#include <atomic>

namespace orvane_engine::graph {

namespace {

std::atomic<FatBuildFn> g_build{nullptr};

}  // namespace

io::IoStatus build_fatnode_ordered_from(std::span<const std::string> sources, const std::string& dest, uint64_t a,
                                        uint64_t b) {
  // Loaded once, so a concurrent replacement cannot null fn between test and call.
  if (FatBuildFn fn = g_build.load(std::memory_order_acquire)) return fn(sources, dest, a, b);
  return io::IoError::msg(kFatBuildMissingText, io::IoError::Kind::kUnsupported);
}

void install_fat_build(FatBuildFn fn) { g_build.store(fn, std::memory_order_release); }

}  // namespace orvane_engine::graph
