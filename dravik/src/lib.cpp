// NIF library of the shard engine (Elixir.OrvaneCore.Shard.Native).
//
// The VM calls nif_init, then the load callback: the binding layer opens the
// fifteen resource types of resources.cpp in registration order (a refused
// open fails the load at once), then load_tuning below runs. Every other
// process-wide value of the engine is built on first use, and no atom is made
// at load. The entries themselves live beside this file, one file per family;
// their behaviour lives in orvane_engine.
#include "nif_bind/nif_bind.hpp"
#include "orvane_engine/src/heap.hpp"

namespace {

// The heap governor is the one thread the load starts (unless
// KORVEL_HEAP_GOVERNOR says no); a spawn it cannot make leaves the process
// without one and the load goes on.
int load_tuning(ErlNifEnv*) {
  (void)orvane_engine::heap::heap_governor_start();
  return 0;
}

}  // namespace

KORVEL_NIF_INIT("Elixir.OrvaneCore.Shard.Native", &load_tuning)
