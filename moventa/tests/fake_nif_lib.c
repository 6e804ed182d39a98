/* A stand-in NIF library for the entry address tests: its nif_init names the
   module given at build time, and it exports one function and one datum
   whose addresses the tests hand to the check. */
#include <erl_nif.h>

static ErlNifEntry entry = {.major = 2, .minor = 15, .name = FAKE_MODULE, .vm_variant = "beam.vanilla"};

__attribute__((visibility("default"))) ErlNifEntry* nif_init(void) { return &entry; }

__attribute__((visibility("default"))) int fake_code(int x) { return x + 1; }

__attribute__((visibility("default"))) int fake_data[16] = {1};
