/* What the C checks of the grid lend need from their driver: the entry as
 * grid_lend_entry/0 answers it, a live engine set over an open grid store,
 * two stored values with the bytes their first runs must lend, and the
 * driver's own steps (closing the engines, dropping the set). Each check
 * answers 0, or 1 with a line in `why` saying what failed. */
#ifndef DRAVIK_TESTS_GRID_LEND_C_CHECK_H
#define DRAVIK_TESTS_GRID_LEND_C_CHECK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct grid_lend_fixture {
  uint64_t lend, release, abi; /* the three integers of the entry */
  uint64_t set;                /* a GridEngineSet payload address */
  uint64_t no_engines;         /* a live set of no engines */
  uint64_t values[2];          /* ids of two stored values */
  const uint8_t* bytes[2];     /* the lent bytes of their run 0 */
  uint64_t lengths[2];
  uint64_t absent;             /* an id stored nowhere */
  void* ctx;
  void (*close_engines)(void* ctx);        /* closes every engine of the set */
  void (*drop_set)(void* ctx);             /* drops the set's last reference */
  void (*wait_engines_freed)(void* ctx);   /* waits until the closed engines are torn down */
};

int grid_lend_c_null_rules(const struct grid_lend_fixture* f, char* why, size_t cap);
int grid_lend_c_outcomes(const struct grid_lend_fixture* f, char* why, size_t cap);
int grid_lend_c_lifetime(const struct grid_lend_fixture* f, char* why, size_t cap);
int grid_lend_c_threads(const struct grid_lend_fixture* f, char* why, size_t cap);

#ifdef __cplusplus
}
#endif

#endif
