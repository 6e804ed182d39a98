/* What this CPU and its OS let the libraries run, read once from CPUID and
 * XGETBV. Plain C with no static initialiser: the NIF loaders include it and
 * run it before any code built for more than plain x86-64 is mapped, and the
 * run-time choices of the libraries (AVX-512, SHA, FMA forms) ask the same
 * answer, so that one setting can hide a feature from all of them.
 *
 * KORVEL_CPU_HIDE (read at each call: the loaders and the choices each ask
 * once) names features to treat as absent, separated by commas or spaces,
 * for instance "avx512" or "avx2,bmi2": a test runs the portable forms, or
 * the load refusal, on a CPU that has them. Unknown names are ignored. */
#ifndef KORVEL_BASE_CPU_FEATURES_H
#define KORVEL_BASE_CPU_FEATURES_H

#include <cpuid.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  KORVEL_CPU_SSE3 = 1u << 0,
  KORVEL_CPU_SSSE3 = 1u << 1,
  KORVEL_CPU_SSE41 = 1u << 2,
  KORVEL_CPU_SSE42 = 1u << 3,
  KORVEL_CPU_POPCNT = 1u << 4,
  KORVEL_CPU_AVX = 1u << 5, /* with the OS keeping the YMM state */
  KORVEL_CPU_AVX2 = 1u << 6,
  KORVEL_CPU_BMI2 = 1u << 7,
  KORVEL_CPU_FMA = 1u << 8,
  KORVEL_CPU_SHA = 1u << 9,
  KORVEL_CPU_AVX512F = 1u << 10, /* with the OS keeping the opmask and ZMM state */
  KORVEL_CPU_AVX512BW = 1u << 11,
  KORVEL_CPU_AVX512VL = 1u << 12,
  KORVEL_CPU_AVX512VPOPCNTDQ = 1u << 13,
};

/* What the libraries built for the AVX2 baseline (-mavx2 -mbmi2 -mfma) use
 * without asking: the compiler may place any of these anywhere. */
#define KORVEL_CPU_AVX2_BASELINE                                                                       \
  (KORVEL_CPU_AVX2 | KORVEL_CPU_BMI2 | KORVEL_CPU_FMA | KORVEL_CPU_POPCNT | KORVEL_CPU_AVX | KORVEL_CPU_SSE42 | \
   KORVEL_CPU_SSE41 | KORVEL_CPU_SSSE3 | KORVEL_CPU_SSE3)

struct korvel_cpu_name {
  uint32_t bit;
  const char* name;     /* as a refusal prints it */
  const char* setting;  /* as KORVEL_CPU_HIDE names it */
};

/* In the order a refusal lists them: the baseline's own four first. */
static const struct korvel_cpu_name korvel_cpu_names[] = {
    {KORVEL_CPU_AVX2, "AVX2", "avx2"},
    {KORVEL_CPU_BMI2, "BMI2", "bmi2"},
    {KORVEL_CPU_FMA, "FMA", "fma"},
    {KORVEL_CPU_POPCNT, "POPCNT", "popcnt"},
    {KORVEL_CPU_AVX, "AVX", "avx"},
    {KORVEL_CPU_SSE42, "SSE4.2", "sse4.2"},
    {KORVEL_CPU_SSE41, "SSE4.1", "sse4.1"},
    {KORVEL_CPU_SSSE3, "SSSE3", "ssse3"},
    {KORVEL_CPU_SSE3, "SSE3", "sse3"},
    {KORVEL_CPU_SHA, "SHA", "sha"},
    {KORVEL_CPU_AVX512F, "AVX-512F", "avx512f"},
    {KORVEL_CPU_AVX512BW, "AVX-512BW", "avx512bw"},
    {KORVEL_CPU_AVX512VL, "AVX-512VL", "avx512vl"},
    {KORVEL_CPU_AVX512VPOPCNTDQ, "AVX-512VPOPCNTDQ", "avx512vpopcntdq"},
};
#define KORVEL_CPU_NAME_COUNT (sizeof korvel_cpu_names / sizeof korvel_cpu_names[0])

static inline uint64_t korvel_cpu_xcr0(void) {
  uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return ((uint64_t)hi << 32) | lo;
}

/* The features the CPU reports and the OS has enabled, nothing hidden. */
static inline uint32_t korvel_cpu_detect(void) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  uint32_t f = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
  if (c & (1u << 0)) f |= KORVEL_CPU_SSE3;
  if (c & (1u << 9)) f |= KORVEL_CPU_SSSE3;
  if (c & (1u << 19)) f |= KORVEL_CPU_SSE41;
  if (c & (1u << 20)) f |= KORVEL_CPU_SSE42;
  if (c & (1u << 23)) f |= KORVEL_CPU_POPCNT;
  const int fma = (c >> 12) & 1;
  const int avx = (c >> 28) & 1;
  /* XGETBV faults unless the OS has set CR4.OSXSAVE. */
  const int osxsave = (c >> 27) & 1;
  const uint64_t xcr0 = osxsave ? korvel_cpu_xcr0() : 0;
  const int ymm_state = (xcr0 & 0x6) == 0x6;             /* SSE, AVX */
  const int zmm_state = ymm_state && (xcr0 & 0xE0) == 0xE0; /* opmask, ZMM0-15 upper halves, ZMM16-31 */
  if (avx && ymm_state) f |= KORVEL_CPU_AVX;
  if (fma && ymm_state) f |= KORVEL_CPU_FMA;
  if (__get_cpuid_max(0, 0) >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    if ((b & (1u << 5)) && ymm_state) f |= KORVEL_CPU_AVX2;
    if (b & (1u << 8)) f |= KORVEL_CPU_BMI2;
    if (b & (1u << 29)) f |= KORVEL_CPU_SHA;
    if (zmm_state) {
      if (b & (1u << 16)) f |= KORVEL_CPU_AVX512F;
      if (b & (1u << 30)) f |= KORVEL_CPU_AVX512BW;
      if (b & (1u << 31)) f |= KORVEL_CPU_AVX512VL;
      if (c & (1u << 14)) f |= KORVEL_CPU_AVX512VPOPCNTDQ;
    }
  }
  return f;
}

/* The features a KORVEL_CPU_HIDE text names; "avx512" names every AVX-512
 * subset. */
static inline uint32_t korvel_cpu_hidden(const char* text) {
  uint32_t hidden = 0;
  if (text == 0) return 0;
  while (*text != '\0') {
    while (*text == ',' || *text == ' ') ++text;
    size_t n = 0;
    while (text[n] != '\0' && text[n] != ',' && text[n] != ' ') ++n;
    if (n == 6 && strncmp(text, "avx512", 6) == 0) {
      hidden |= KORVEL_CPU_AVX512F | KORVEL_CPU_AVX512BW | KORVEL_CPU_AVX512VL | KORVEL_CPU_AVX512VPOPCNTDQ;
    }
    for (size_t k = 0; k < KORVEL_CPU_NAME_COUNT; ++k) {
      const char* s = korvel_cpu_names[k].setting;
      if (n > 0 && strlen(s) == n && strncmp(text, s, n) == 0) hidden |= korvel_cpu_names[k].bit;
    }
    text += n;
  }
  return hidden;
}

/* What the libraries may use: detected, less what KORVEL_CPU_HIDE hides. */
static inline uint32_t korvel_cpu_features(void) {
  return korvel_cpu_detect() & ~korvel_cpu_hidden(getenv("KORVEL_CPU_HIDE"));
}

#ifdef __cplusplus
}
#endif

#endif
