// NIF library of the shard engine (Elixir.OrvaneCore.Shard.Native).
//
// The VM calls nif_init, then the load callback: the binding layer opens the
// fifteen resource types of resources.cpp in registration order (a refused
// open fails the load at once), then load_tuning below runs and registers the
// counter report's derived sources and the open's put-journal resolve. Every other
// process-wide value of the engine is built on first use, and no atom is made
// at load. The entries themselves live beside this file, one file per family;
// their behaviour lives in orvane_engine.
#include <cstdio>

#include "nif_bind/nif_bind.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/belt/belt.hpp"
#include "orvane_engine/src/belt/heap.hpp"
#include "orvane_engine/src/objects/put_journal.hpp"
#include "orvane_engine/src/runtime/pool_sizing.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"

namespace {

const orvane_engine::runtime::PoolCounterSource kPoolCounterSource{orvane_engine::runtime::pool_extra_values};

// The counter report reads the pool's and the belt's figures from the first
// report on. Reading the pool's never starts it; of the belt's, only the rate
// record builds the belt.
void register_counter_sources() {
  orvane_engine::runtime::set_pool_counter_source(&kPoolCounterSource);
  orvane_engine::runtime::set_belt_counter_source(&orvane_engine::belt::belt_counter_source());
}

// The malloc arenas are sized from the worker pool's width, so the load is
// where PoolSize is first forced. A malformed width override,
// KORVEL_CPU_PARTITION or KORVEL_SERVICE_CPUS refuses it: the load says why
// on standard error and fails, and the VM carries on without the module.
// The heap governor is then the one thread the load starts (unless
// KORVEL_HEAP_GOVERNOR says no); a spawn it cannot make leaves the process
// without one and the load goes on.
int load_tuning(ErlNifEnv*) {
  namespace engine = orvane_engine;
  register_counter_sources();
  // Every open of this process settles what a put killed before left.
  engine::objects::put_journal_install();
  const auto& size = engine::runtime::pool_size_checked();
  if (!size.is_ok()) {
    std::fprintf(stderr, "[dravik] load refused: %s\n", size.refusal().c_str());
    return 1;
  }
  engine::belt::heap_tuning_init(size.value().width);
  (void)engine::belt::heap_governor_start();
  return 0;
}

}  // namespace

KORVEL_NIF_INIT("Elixir.OrvaneCore.Shard.Native", &load_tuning)
