/*
 * Keeps three process-wide function pointers and calls them on an engine being opened. Each call
 * loads its pointer with acquire, which pairs with the release store of the install, and an
 * uninstalled hook counts as success. Only the heads recovery hides a failure of its hook: it
 * clears shared side values instead.
 */
#include "orvane_engine/src/opening/open_recovery_hooks.hpp"

#include <atomic>
#include <mutex>

#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::opening {

namespace {

std::atomic<io::IoStatus (*)(store::ShardEngine&)> g_relocation_state{nullptr};
std::atomic<io::IoStatus (*)(store::ShardEngine&, uint64_t)> g_recover_fat{nullptr};

}  // namespace

void install_open_recoveries(const OpenRecoveries& recoveries) {
  g_relocation_state.store(recoveries.relocation_state, std::memory_order_release);
  g_recover_fat.store(recoveries.recover_fat, std::memory_order_release);
}

io::IoStatus fat_view_at_open(store::ShardEngine& engine) {
  if (auto fn = g_relocation_state.load(std::memory_order_acquire)) return fn(engine);
  return {};
}

void recover_fat_at_open(store::ShardEngine& engine, uint64_t log_end) {
  auto fn = g_recover_fat.load(std::memory_order_acquire);
  if (fn == nullptr || !engine.store) return;
  if (fn(engine, log_end).ok()) return;
  // A failed recovery must leave no stale values behind, so the three are zeroed together under
  // side_mutex, and the failure itself is not passed on.
  std::lock_guard side(engine.store->side_mutex);
  engine.store->side_values[0] = engine.store->side_values[1] = engine.store->side_values[2] = 0;
}

namespace {
std::atomic<io::IoStatus (*)(store::ShardEngine&, uint64_t)> g_coloc_attach{nullptr};
}  // namespace

void install_coloc_attach(io::IoStatus (*attach)(store::ShardEngine&, uint64_t)) {
  g_coloc_attach.store(attach, std::memory_order_release);
}

io::IoStatus coloc_attach(store::ShardEngine& engine, uint64_t durable_end) {
  if (auto fn = g_coloc_attach.load(std::memory_order_acquire)) return fn(engine, durable_end);
  return {};
}

}  // namespace orvane_engine::opening
