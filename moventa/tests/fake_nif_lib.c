/* A stand-in NIF library for the entry address tests: its nif_init names the
   module given at build time, and it exports one function and one datum
   whose addresses the tests hand to the check. */
#include <erl_nif.h>

static ErlNifEntry entry = {.major = 2, .minor = 15, .name = FAKE_MODULE, .vm_variant = "beam.vanilla"};

__attribute__((visibility("default"))) ErlNifEntry* nif_init(void) { return &entry; }

__attribute__((visibility("default"))) int fake_code(int x) { return x + 1; }

__attribute__((visibility("default"))) int fake_data[16] = {1};

/* The published entry table, laid out as base/src/engine_entries.hpp lays it
   out (nine 8-byte words): the pool run entry is fake_code, the query entry
   fake_query, the grid lend and the link table are not published. A copy of
   the same words with another self address lies beside it and must not be
   taken for the table. Only the engine's stand-in (FAKE_PUBLISHES) has the
   table itself. */
#include <stdint.h>

__attribute__((visibility("default"))) uint64_t fake_query(uint32_t kind) { return kind + 1; }

struct fake_entries {
  uint64_t magic0, magic1, version;
  const struct fake_entries* self;
  int (*run)(int);
  uint64_t (*query)(uint32_t);
  const void* lend;
  const void* release;
  const void* tp_table;
};

__attribute__((visibility("default"))) const struct fake_entries fake_decoy = {
    0x5dc17a4e90b326f8ull, 0xe3a90c51b7d46e2bull, 1, 0, fake_code, fake_query, 0, 0, 0};

#ifdef FAKE_PUBLISHES
__attribute__((used)) static const struct fake_entries fake_table = {
    0x5dc17a4e90b326f8ull, 0xe3a90c51b7d46e2bull, 1, &fake_table, fake_code, fake_query, 0, 0, 0};
#else
/* The table's very words, its own address included, in writable data: what
   a caller who could fill a global would plant. Not the published table. */
__attribute__((used)) static struct fake_entries fake_planted = {
    0x5dc17a4e90b326f8ull, 0xe3a90c51b7d46e2bull, 1, &fake_planted, fake_code, fake_query, 0, 0, 0};
#endif
