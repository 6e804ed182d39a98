/*
 * Lends the memory of grid runs to a C caller under a lease. grid_lend_c looks the set address up
 * in a mutex-guarded registry, takes its own hold on the shards, reads the requests in one go and
 * fills one address, length and status slot for each. The lent addresses belong to the returned
 * lease, so the caller must be done with them before it passes the lease to grid_lend_release_c.
 */
#include "dravik/src/grid_lend.hpp"

#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "dravik/src/resources.hpp"
#include "orvane_engine/src/grid/grid_read.hpp"

namespace dravik {

namespace {

namespace grid = orvane_engine::grid;

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::unordered_set<const GridEngineSet*>& registry() {
  static std::unordered_set<const GridEngineSet*> live;
  return live;
}

// The set's shards, held for the call, when `set` is a live set.
bool hold_set(uint64_t set, std::vector<nif::Res<ShardRes>>& out) {
  const auto* p = reinterpret_cast<const GridEngineSet*>(static_cast<uintptr_t>(set));
  // The lock covers the copy as well as the lookup: grid_set_unregister waits for it, so a set
  // cannot leave the registry while its shards are being copied.
  std::lock_guard lock(registry_mutex());
  if (registry().count(p) == 0) return false;
  out = p->shards;
  return true;
}

}  // namespace

void grid_set_register(const GridEngineSet* set) {
  std::lock_guard lock(registry_mutex());
  registry().insert(set);
}

void grid_set_unregister(const GridEngineSet* set) {
  std::lock_guard lock(registry_mutex());
  registry().erase(set);
}

extern "C" void* grid_lend_c(uint64_t set, const void* requests, uint64_t n, uint64_t budget, uint64_t* out_ptr,
                             uint64_t* out_len, uint8_t* out_status) {
  if (set == 0) return nullptr;
  if (n != 0 && (requests == nullptr || out_ptr == nullptr || out_len == nullptr || out_status == nullptr)) return nullptr;
  try {
    std::vector<nif::Res<ShardRes>> held;
    if (!hold_set(set, held)) return nullptr;
    std::vector<orvane_engine::store::ShardEngine*> engines;
    for (const nif::Res<ShardRes>& s : held) {
      // One shard that is not live refuses the whole call, before any out slot is written.
      const BoxCheck c = engine_box_check(s->box);
      if (c.live == nullptr) return nullptr;
      engines.push_back(c.live);
    }
    std::vector<grid::GridRequest> list(n);
    const auto* raw = static_cast<const uint8_t*>(requests);
    for (uint64_t i = 0; i < n; ++i) {
      // A request takes 16 bytes: value at 0, k at 8, and 4 bytes that are not read. Request 2 has
      // its value at byte 32 and its k at byte 40.
      std::memcpy(&list[i].value, raw + 16 * i, 8);
      std::memcpy(&list[i].k, raw + 16 * i + 8, 4);
    }
    auto read = grid::grid_read(engines, list, {}, budget);
    if (!read.ok()) return nullptr;
    auto* lease = new grid::GridReadResult(std::move(read.value()));
    for (uint64_t i = 0; i < n; ++i) {
      const grid::GridRunOutcome& o = lease->outcomes[i];
      if (o.state == grid::kRunLent) {
        const grid::LentSpan s = grid::grid_lent_run(*lease, i);
        out_ptr[i] = reinterpret_cast<uintptr_t>(s.address);
        out_len[i] = s.length;
      } else {
        out_ptr[i] = 0;
        out_len[i] = 0;
      }
      out_status[i] = o.state;
    }
    return lease;
  } catch (...) {
    // Nothing crosses into the caller's C code: a refusal is null.
    return nullptr;
  }
}

extern "C" void grid_lend_release_c(void* lease) { delete static_cast<grid::GridReadResult*>(lease); }

}  // namespace dravik
