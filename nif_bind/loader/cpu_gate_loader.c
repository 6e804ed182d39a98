/* The library the VM loads for a NIF library built for more than plain
 * x86-64. Dlopen runs every static initialiser of a library before its
 * nif_init, and the compiler may use the library's whole instruction set in
 * those, so a CPU that lacks one would die of an illegal instruction before
 * any check inside the library could run. This loader is built for plain
 * x86-64 and holds no initialiser: its nif_init checks the CPU first and
 * only then opens the library proper (the body, a file beside it) and
 * answers the body's own entry. On a CPU that lacks what the body needs it
 * answers an entry with no functions whose load fails with one line on
 * standard error, so the module's on_load fails and the VM goes on.
 *
 * Built once per library with:
 *   KORVEL_GATE_LIB     the library's name, as its lines are tagged
 *   KORVEL_GATE_MODULE  the Erlang module the library binds
 *   KORVEL_GATE_BODY    the body's file name, looked up beside this file
 *   KORVEL_GATE_NEEDS   the KORVEL_CPU_* bits the body uses without asking */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <erl_nif.h>
#include <stdio.h>
#include <string.h>

#include "base/src/cpu_features.h"

#if !defined(KORVEL_GATE_LIB) || !defined(KORVEL_GATE_MODULE) || !defined(KORVEL_GATE_BODY) || \
    !defined(KORVEL_GATE_NEEDS)
#error "the loader is built per library: see the comment above"
#endif

#if defined(__AVX__) || defined(__SSE3__) || defined(__POPCNT__) || defined(__BMI2__)
#error "the loader must be built for plain x86-64: it runs before the CPU is checked"
#endif

/* Why the body was not offered, for the refusing load to print. */
static char refusal[8192];

static int refuse_load(ErlNifEnv* env, void** priv, ERL_NIF_TERM info) {
  (void)env;
  (void)priv;
  (void)info;
  fprintf(stderr, "[%s] load refused: %s\n", KORVEL_GATE_LIB, refusal);
  return 1;
}

static ErlNifEntry refusing_entry = {
    .major = 2,
    .minor = 15,
    .name = KORVEL_GATE_MODULE,
    .num_of_funcs = 0,
    .funcs = 0,
    .load = refuse_load,
    .reload = 0,
    .upgrade = 0,
    .unload = 0,
    .vm_variant = "beam.vanilla",
    .options = 0,
    .sizeof_ErlNifResourceTypeInit = sizeof(ErlNifResourceTypeInit),
    .min_erts = 0,
};

/* "this CPU lacks AVX2, BMI2 (needs AVX2, BMI2, FMA, POPCNT, ...)", or an
 * empty text when nothing is missing. */
static void missing_text(uint32_t have, uint32_t needs, char* out, size_t cap) {
  char lacks[256] = "";
  char all[256] = "";
  for (size_t k = 0; k < KORVEL_CPU_NAME_COUNT; ++k) {
    const uint32_t bit = korvel_cpu_names[k].bit;
    if ((needs & bit) == 0) continue;
    const char* name = korvel_cpu_names[k].name;
    if (all[0] != '\0') strncat(all, ", ", sizeof all - strlen(all) - 1);
    strncat(all, name, sizeof all - strlen(all) - 1);
    if ((have & bit) != 0) continue;
    if (lacks[0] != '\0') strncat(lacks, ", ", sizeof lacks - strlen(lacks) - 1);
    strncat(lacks, name, sizeof lacks - strlen(lacks) - 1);
  }
  out[0] = '\0';
  if (lacks[0] != '\0') snprintf(out, cap, "this CPU lacks %s (needs %s)", lacks, all);
}

static ErlNifEntry* refuse(void) { return &refusing_entry; }

__attribute__((visibility("default"))) ErlNifEntry* nif_init(void) {
  missing_text(korvel_cpu_features(), KORVEL_GATE_NEEDS, refusal, sizeof refusal);
  if (refusal[0] != '\0') return refuse();

  Dl_info self;
  if (dladdr((void*)&nif_init, &self) == 0 || self.dli_fname == 0) {
    snprintf(refusal, sizeof refusal, "cannot find where %s lies", KORVEL_GATE_BODY);
    return refuse();
  }
  char path[4096];
  const char* slash = strrchr(self.dli_fname, '/');
  const size_t dir = slash != 0 ? (size_t)(slash - self.dli_fname) + 1 : 0;
  if (dir + strlen(KORVEL_GATE_BODY) + 1 > sizeof path) {
    snprintf(refusal, sizeof refusal, "the path of %s is too long", KORVEL_GATE_BODY);
    return refuse();
  }
  memcpy(path, self.dli_fname, dir);
  strcpy(path + dir, KORVEL_GATE_BODY);

  /* Inside the VM every enif_ function is there to bind now, and a missing
   * one should fail the load rather than a later call. A program that opens
   * the library only to read its table (the table check) has none of them. */
  const int in_vm = dlsym(RTLD_DEFAULT, "enif_make_badarg") != 0;
  void* body = dlopen(path, (in_vm ? RTLD_NOW : RTLD_LAZY) | RTLD_LOCAL);
  if (body == 0) {
    snprintf(refusal, sizeof refusal, "cannot open %s: %s", path, dlerror());
    return refuse();
  }
  ErlNifEntry* (*body_init)(void) = 0;
  void* sym = dlsym(body, "nif_init");
  memcpy(&body_init, &sym, sizeof sym);
  if (body_init == 0) {
    snprintf(refusal, sizeof refusal, "%s has no nif_init", path);
    return refuse();
  }
  /* The body stays open for the life of the process, as its threads do. */
  return body_init();
}
