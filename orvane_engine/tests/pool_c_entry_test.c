/* The pool's C entry driven from C, as the model library calls it: through
 * its own declarations of the two functions, with a trampoline that reports
 * through its context. Each check answers 0, or a line saying what failed. */
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

/* Checks the pool's C entry with flat runs, nested runs and a query, and stops at the first
   failure with a message in why. Callbacks may run on several threads, so they report through
   atomics or through slots that belong to one index. Contexts live on the stack and results are
   read right after the run, which relies on engine_pool_run_c returning only when each index is
   done. */
void engine_pool_run_c(void* ctx, uint64_t n, void (*trampoline)(void* ctx, uint64_t index));
uint64_t engine_pool_query_c(uint32_t kind);

struct Counted {
  atomic_int* hits;
  pthread_t caller;
  atomic_int off_caller; /* calls made on another thread than the caller's */
};

static void count_call(void* ctx, uint64_t index) {
  struct Counted* c = ctx;
  atomic_fetch_add(&c->hits[index], 1);
  if (!pthread_equal(pthread_self(), c->caller)) atomic_fetch_add(&c->off_caller, 1);
}

/* Runs n indices; checks each ran exactly once. */
static int run_counted(uint64_t n, int* off_caller, char* why, size_t cap) {
  struct Counted c;
  /* The extra element keeps the size above zero for n = 0, and the zeroed memory is the counters'
     start value. */
  c.hits = calloc(n + 1, sizeof(atomic_int));
  c.caller = pthread_self();
  atomic_init(&c.off_caller, 0);
  engine_pool_run_c(&c, n, count_call);
  int bad = 0;
  for (uint64_t i = 0; i < n && !bad; ++i) {
    if (atomic_load(&c.hits[i]) != 1) {
      snprintf(why, cap, "n=%llu: index %llu ran %d times", (unsigned long long)n, (unsigned long long)i,
               atomic_load(&c.hits[i]));
      bad = 1;
    }
  }
  *off_caller = atomic_load(&c.off_caller);
  free(c.hits);
  return bad;
}

#define INNER 5
struct Nested {
  pthread_t caller;
  pthread_t outer_thread[4];
  pthread_t inner_thread[4][INNER];
  int inner_order[4][INNER];
  atomic_int inner_seen[4];
};
struct InnerCtx {
  struct Nested* n;
  uint64_t outer;
};

static void inner_call(void* ctx, uint64_t index) {
  struct InnerCtx* c = ctx;
  /* fetch_add hands out the place in the order of calls, so inner_order is filled by arrival and
     inner_thread by index. */
  int k = atomic_fetch_add(&c->n->inner_seen[c->outer], 1);
  c->n->inner_order[c->outer][k] = (int)index;
  c->n->inner_thread[c->outer][index] = pthread_self();
}

static void outer_call(void* ctx, uint64_t index) {
  struct Nested* n = ctx;
  n->outer_thread[index] = pthread_self();
  struct InnerCtx inner = {n, index};
  engine_pool_run_c(&inner, INNER, inner_call);
}

int pool_c_entry_check(char* why, size_t cap) {
  int off = 0;
  if (run_counted(0, &off, why, cap)) return 1;

  if (run_counted(1, &off, why, cap)) return 1;
  if (off != 0) {
    snprintf(why, cap, "n=1 ran off the calling thread");
    return 1;
  }
  if (run_counted(3, &off, why, cap)) return 1;
  if (run_counted(1000, &off, why, cap)) return 1;

  struct Nested n = {0};
  n.caller = pthread_self();
  engine_pool_run_c(&n, 4, outer_call);
  for (int o = 0; o < 4; ++o) {
    if (atomic_load(&n.inner_seen[o]) != INNER) {
      snprintf(why, cap, "nested run %d ran %d of %d indices", o, atomic_load(&n.inner_seen[o]), INNER);
      return 1;
    }
    /* For outer calls that ran on the caller only the count is checked, as their inner indices may
       be spread over threads in any order. */
    if (pthread_equal(n.outer_thread[o], n.caller)) continue; /* the caller nests through the pool */
    for (int i = 0; i < INNER; ++i) {
      /* On a worker the k-th inner call must be index k, on the same thread as the outer call. */
      if (n.inner_order[o][i] != i || !pthread_equal(n.inner_thread[o][i], n.outer_thread[o])) {
        snprintf(why, cap, "nested run %d on a worker did not run inline in index order", o);
        return 1;
      }
    }
  }

  /* Kind 7 has to answer the same as kind 0. The answer for kind 1 may equal it but not exceed it,
     and none may be 0. */
  uint64_t wide = engine_pool_query_c(0), narrow = engine_pool_query_c(1), other = engine_pool_query_c(7);
  if (wide == 0 || narrow == 0 || narrow > wide || other != wide) {
    snprintf(why, cap, "query answered %llu, %llu, %llu", (unsigned long long)wide, (unsigned long long)narrow,
             (unsigned long long)other);
    return 1;
  }
  return 0;
}
