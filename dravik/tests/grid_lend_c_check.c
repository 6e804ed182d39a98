/* The grid lend driven from C, as the model library calls it: the two
 * functions taken from the integers of the entry, requests laid out in the
 * 16-byte form with their padding left as garbage, the caller's three arrays,
 * and leases released on whichever thread the caller likes. */
#include "dravik/tests/grid_lend_c_check.h"

#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>

typedef void* (*lend_fn)(uint64_t set, const void* requests, uint64_t n, uint64_t budget, uint64_t* out_ptr,
                         uint64_t* out_len, uint8_t* out_status);
typedef void (*release_fn)(void* lease);

struct request {
  uint64_t value;
  uint32_t run;
  uint32_t pad;
};
_Static_assert(sizeof(struct request) == 16, "the request is 16 bytes");

struct entry {
  lend_fn lend;
  release_fn release;
};

/* The caller's install rule: ABI 3 and two non-null addresses. */
static int take_entry(const struct grid_lend_fixture* f, struct entry* e, char* why, size_t cap) {
  if (f->abi != 3 || f->lend == 0 || f->release == 0) {
    snprintf(why, cap, "the entry {%llu, %llu, %llu} cannot be installed", (unsigned long long)f->lend,
             (unsigned long long)f->release, (unsigned long long)f->abi);
    return 1;
  }
  e->lend = (lend_fn)(uintptr_t)f->lend;
  e->release = (release_fn)(uintptr_t)f->release;
  return 0;
}

static struct request req(uint64_t value, uint32_t run) {
  struct request r = {value, run, 0xDEADBEEFu};
  return r;
}

#define MAX_N 8
struct answer {
  uint64_t ptr[MAX_N], len[MAX_N];
  uint8_t status[MAX_N];
};

static void fill_sentinel(struct answer* a) { memset(a, 0xAB, sizeof *a); }

static int untouched(const struct answer* a) {
  const uint8_t* p = (const uint8_t*)a;
  for (size_t i = 0; i < sizeof *a; ++i) {
    if (p[i] != 0xAB) return 0;
  }
  return 1;
}

/* Request i was lent the bytes `want` (length n). */
static int lent_as(const struct answer* a, int i, const uint8_t* want, uint64_t n, const char* what, char* why,
                   size_t cap) {
  if (a->status[i] != 255 || a->ptr[i] == 0 || a->len[i] != n || a->len[i] % 64 != 0) {
    snprintf(why, cap, "%s: request %d answered status %u, ptr %#llx, len %llu (want 255 and %llu bytes)", what, i,
             a->status[i], (unsigned long long)a->ptr[i], (unsigned long long)a->len[i], (unsigned long long)n);
    return 1;
  }
  if (memcmp((const void*)(uintptr_t)a->ptr[i], want, n) != 0) {
    snprintf(why, cap, "%s: request %d lent other bytes than the value's", what, i);
    return 1;
  }
  return 0;
}

static int not_lent(const struct answer* a, int i, uint8_t status, const char* what, char* why, size_t cap) {
  if (a->status[i] != status || a->ptr[i] != 0 || a->len[i] != 0) {
    snprintf(why, cap, "%s: request %d answered status %u, ptr %#llx, len %llu (want status %u, 0, 0)", what, i,
             a->status[i], (unsigned long long)a->ptr[i], (unsigned long long)a->len[i], status);
    return 1;
  }
  return 0;
}

/* The output array a refusal check passes as null. */
enum null_arg { NONE_NULL, NULL_PTR, NULL_LEN, NULL_STATUS };

/* Lends `r` into a sentinel-filled `a`; a null lease is a fault named after
 * `what`. */
static void* lend_into(const struct entry* e, uint64_t set, const struct request* r, uint64_t n, uint64_t budget,
                       struct answer* a, const char* what, char* why, size_t cap) {
  fill_sentinel(a);
  void* lease = e->lend(set, r, n, budget, a->ptr, a->len, a->status);
  if (lease == NULL) snprintf(why, cap, "the %s answered null", what);
  return lease;
}

/* A lend that must be refused: null, and none of the arrays written. */
static int refused(const struct entry* e, uint64_t set, const struct request* r, uint64_t n, enum null_arg null_arg,
                   const char* what, char* why, size_t cap) {
  struct answer a;
  fill_sentinel(&a);
  void* lease = e->lend(set, r, n, UINT64_MAX, null_arg == NULL_PTR ? NULL : a.ptr, null_arg == NULL_LEN ? NULL : a.len,
                        null_arg == NULL_STATUS ? NULL : a.status);
  if (lease != NULL) {
    e->release(lease);
    snprintf(why, cap, "%s: answered a lease, not null", what);
    return 1;
  }
  if (!untouched(&a)) {
    snprintf(why, cap, "%s: answered null but wrote the output arrays", what);
    return 1;
  }
  return 0;
}

int grid_lend_c_null_rules(const struct grid_lend_fixture* f, char* why, size_t cap) {
  struct entry e;
  if (take_entry(f, &e, why, cap)) return 1;
  const struct request one[1] = {req(f->values[0], 0)};
  if (refused(&e, 0, one, 1, NONE_NULL, "a null set", why, cap)) return 1;
  if (refused(&e, f->set, NULL, 1, NONE_NULL, "null requests", why, cap)) return 1;
  if (refused(&e, f->set, one, 1, NULL_PTR, "a null out_ptr", why, cap)) return 1;
  if (refused(&e, f->set, one, 1, NULL_LEN, "a null out_len", why, cap)) return 1;
  if (refused(&e, f->set, one, 1, NULL_STATUS, "a null out_status", why, cap)) return 1;
  if (refused(&e, f->no_engines, one, 1, NONE_NULL, "a set of no engines", why, cap)) return 1;

  /* Integers that are no live set: never read as one. */
  struct grid_lend_fixture lookalike = *f;
  const uint64_t strangers[] = {1, f->set + 8, f->set - 8, (uint64_t)(uintptr_t)&lookalike, UINT64_MAX & ~7ull};
  for (size_t i = 0; i < sizeof strangers / sizeof strangers[0]; ++i) {
    char what[64];
    snprintf(what, sizeof what, "the unknown address %#llx", (unsigned long long)strangers[i]);
    if (refused(&e, strangers[i], one, 1, NONE_NULL, what, why, cap)) return 1;
  }

  /* n = 0: the four pointers are not looked at, and a lease lends nothing. */
  void* lease = e.lend(f->set, NULL, 0, 0, NULL, NULL, NULL);
  if (lease == NULL) {
    snprintf(why, cap, "n = 0 with null arrays answered null");
    return 1;
  }
  e.release(lease);
  e.release(NULL);
  return 0;
}

int grid_lend_c_outcomes(const struct grid_lend_fixture* f, char* why, size_t cap) {
  struct entry e;
  if (take_entry(f, &e, why, cap)) return 1;
  const uint64_t a_id = f->values[0], b_id = f->values[1];
  const uint8_t *a_bytes = f->bytes[0], *b_bytes = f->bytes[1];
  const uint64_t a_len = f->lengths[0], b_len = f->lengths[1];

  /* Twice the same run, an absent value, a run past the value's last: each
   * its own outcome, the others lent all the same. */
  const struct request mixed[5] = {req(a_id, 0), req(f->absent, 0), req(a_id, 0), req(b_id, 0), req(a_id, 1)};
  struct answer a;
  void* lease = lend_into(&e, f->set, mixed, 5, UINT64_MAX, &a, "mixed lend", why, cap);
  if (lease == NULL) return 1;
  int bad = lent_as(&a, 0, a_bytes, a_len, "mixed", why, cap) || not_lent(&a, 1, 0, "mixed", why, cap) ||
            lent_as(&a, 2, a_bytes, a_len, "mixed", why, cap) || lent_as(&a, 3, b_bytes, b_len, "mixed", why, cap) ||
            not_lent(&a, 4, 0, "mixed", why, cap);
  if (!bad && a.ptr[0] == a.ptr[2]) {
    snprintf(why, cap, "mixed: the run asked twice was lent one span");
    bad = 1;
  }
  e.release(lease);
  if (bad) return 1;

  /* Budget 0: every run is too large, and absent stays absent. */
  const struct request two[2] = {req(a_id, 0), req(f->absent, 0)};
  lease = lend_into(&e, f->set, two, 2, 0, &a, "lend at budget 0", why, cap);
  if (lease == NULL) return 1;
  bad = not_lent(&a, 0, 5, "budget 0", why, cap) || not_lent(&a, 1, 0, "budget 0", why, cap);
  e.release(lease);
  if (bad) return 1;

  /* A budget that holds either run but not both, charged in request order:
   * the second is over budget; a budget under a run is too large for it. */
  const struct request ab[2] = {req(a_id, 0), req(b_id, 0)};
  lease = lend_into(&e, f->set, ab, 2, b_len, &a, "lend at a budget of one run", why, cap);
  if (lease == NULL) return 1;
  bad = lent_as(&a, 0, a_bytes, a_len, "one run's budget", why, cap) || not_lent(&a, 1, 9, "one run's budget", why, cap);
  e.release(lease);
  if (bad) return 1;
  lease = lend_into(&e, f->set, ab + 1, 1, b_len - 64, &a, "lend at a budget under the run", why, cap);
  if (lease == NULL) return 1;
  bad = not_lent(&a, 0, 5, "under the run", why, cap);
  e.release(lease);
  return bad;
}

struct release_job {
  release_fn release;
  void* lease;
};

static void* release_on_thread(void* arg) {
  struct release_job* j = arg;
  j->release(j->lease);
  return NULL;
}

int grid_lend_c_lifetime(const struct grid_lend_fixture* f, char* why, size_t cap) {
  struct entry e;
  if (take_entry(f, &e, why, cap)) return 1;
  const struct request ab[2] = {req(f->values[0], 0), req(f->values[1], 0)};
  struct answer a;
  void* lease = lend_into(&e, f->set, ab, 2, UINT64_MAX, &a, "lend", why, cap);
  if (lease == NULL) return 1;
  if (lent_as(&a, 0, f->bytes[0], f->lengths[0], "open", why, cap) ||
      lent_as(&a, 1, f->bytes[1], f->lengths[1], "open", why, cap)) {
    e.release(lease);
    return 1;
  }

  /* Closed engines refuse new lends; what was lent stays readable. */
  f->close_engines(f->ctx);
  int bad = refused(&e, f->set, ab, 2, NONE_NULL, "a set of closed engines", why, cap) ||
            lent_as(&a, 0, f->bytes[0], f->lengths[0], "closed", why, cap) ||
            lent_as(&a, 1, f->bytes[1], f->lengths[1], "closed", why, cap);

  /* The set collected and its engines torn down: the old address is an
   * unknown one, and the lease still holds its bytes. */
  if (!bad) {
    f->drop_set(f->ctx);
    f->wait_engines_freed(f->ctx);
    bad = refused(&e, f->set, ab, 2, NONE_NULL, "a collected set", why, cap) ||
          lent_as(&a, 0, f->bytes[0], f->lengths[0], "torn down", why, cap) ||
          lent_as(&a, 1, f->bytes[1], f->lengths[1], "torn down", why, cap);
  }

  struct release_job job = {e.release, lease};
  pthread_t t;
  if (pthread_create(&t, NULL, release_on_thread, &job) != 0) {
    e.release(lease);
    if (!bad) snprintf(why, cap, "no thread to release on");
    return 1;
  }
  pthread_join(t, NULL);
  return bad;
}

/* Lends from several threads at once over the same engines; each lease is
 * read by its own thread, then released by the next thread, while that one
 * is still lending. Whatever a thread has not taken is released at the end. */
#define LENDERS 4
#define ROUNDS 16
struct lender {
  const struct grid_lend_fixture* f;
  struct entry e;
  _Atomic(void*)* mine;  /* ROUNDS slots this thread fills */
  _Atomic(void*)* next;  /* ROUNDS slots of the next thread, released here */
  char why[256];
  int bad;
};

static void* lend_rounds(void* arg) {
  struct lender* l = arg;
  const struct request ab[2] = {req(l->f->values[0], 0), req(l->f->values[1], 0)};
  for (int r = 0; r < ROUNDS && !l->bad; ++r) {
    struct answer a;
    fill_sentinel(&a);
    void* lease = l->e.lend(l->f->set, ab, 2, UINT64_MAX, a.ptr, a.len, a.status);
    if (lease == NULL) {
      snprintf(l->why, sizeof l->why, "round %d: the lend answered null", r);
      l->bad = 1;
      break;
    }
    l->bad = lent_as(&a, 0, l->f->bytes[0], l->f->lengths[0], "threads", l->why, sizeof l->why) ||
             lent_as(&a, 1, l->f->bytes[1], l->f->lengths[1], "threads", l->why, sizeof l->why);
    atomic_store_explicit(&l->mine[r], lease, memory_order_release);
    void* theirs = atomic_exchange_explicit(&l->next[r], NULL, memory_order_acq_rel);
    if (theirs != NULL) l->e.release(theirs);
  }
  return NULL;
}

int grid_lend_c_threads(const struct grid_lend_fixture* f, char* why, size_t cap) {
  struct entry e;
  if (take_entry(f, &e, why, cap)) return 1;
  static _Atomic(void*) slots[LENDERS][ROUNDS];
  for (int i = 0; i < LENDERS; ++i) {
    for (int r = 0; r < ROUNDS; ++r) atomic_init(&slots[i][r], NULL);
  }
  struct lender lenders[LENDERS];
  pthread_t threads[LENDERS];
  int started = 0;
  for (int i = 0; i < LENDERS; ++i) {
    lenders[i].f = f;
    lenders[i].e = e;
    lenders[i].mine = slots[i];
    lenders[i].next = slots[(i + 1) % LENDERS];
    lenders[i].why[0] = 0;
    lenders[i].bad = 0;
    if (pthread_create(&threads[i], NULL, lend_rounds, &lenders[i]) != 0) break;
    ++started;
  }
  for (int i = 0; i < started; ++i) pthread_join(threads[i], NULL);
  for (int i = 0; i < LENDERS; ++i) {
    for (int r = 0; r < ROUNDS; ++r) {
      void* left = atomic_exchange(&slots[i][r], NULL);
      if (left != NULL) e.release(left);
    }
  }
  if (started != LENDERS) {
    snprintf(why, cap, "only %d of %d lender threads started", started, LENDERS);
    return 1;
  }
  for (int i = 0; i < LENDERS; ++i) {
    if (lenders[i].bad) {
      snprintf(why, cap, "lender %d: %s", i, lenders[i].why);
      return 1;
    }
  }
  return 0;
}
