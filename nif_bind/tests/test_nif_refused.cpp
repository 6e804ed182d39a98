// A NIF library built only for tests: its resource-type opens pass through a
// wrapper (linked with --wrap=enif_open_resource_type_x) that logs every open
// on standard error and, when NIF_BIND_REFUSE names a type, answers no handle
// for it as a VM refusing the type would. The load callback logs when it runs.
// ExUnit loads it in a child VM to watch a refused open fail the load.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nif_bind/nif_bind.hpp"

extern "C" {
ErlNifResourceType* __real_enif_open_resource_type_x(ErlNifEnv*, const char*, const ErlNifResourceTypeInit*,
                                                     ErlNifResourceFlags, ErlNifResourceFlags*);

__attribute__((visibility("hidden"))) ErlNifResourceType* __wrap_enif_open_resource_type_x(
    ErlNifEnv* env, const char* name, const ErlNifResourceTypeInit* init, ErlNifResourceFlags flags,
    ErlNifResourceFlags* tried) {
  std::fprintf(stderr, "[nif_bind_refused] open %s\n", name);
  const char* refuse = std::getenv("NIF_BIND_REFUSE");
  if (refuse != nullptr && std::strcmp(refuse, name) == 0) return nullptr;
  return __real_enif_open_resource_type_x(env, name, init, flags, tried);
}
}

namespace {

struct First {};
struct Second {};
struct Third {};
KORVEL_RESOURCE(First, "nif_bind_refused::First");
KORVEL_RESOURCE(Second, "nif_bind_refused::Second");
KORVEL_RESOURCE(Third, "nif_bind_refused::Third");

int hook(ErlNifEnv*) {
  std::fprintf(stderr, "[nif_bind_refused] load hook ran\n");
  return 0;
}

bool loaded() { return true; }

}  // namespace

KORVEL_NIF(loaded, nif::kNormal);

KORVEL_NIF_INIT("Elixir.NifBind.TestRefusedNative", &hook)
