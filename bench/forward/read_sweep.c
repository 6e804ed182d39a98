/* A multi-threaded read sweep: THREADS threads each sum their share of a
 * BYTES buffer (touched first), several passes; prints the best GB/s. The
 * decode limit of bench/forward/forward_bench.sh divides it by the bytes a token
 * reads. Usage: read_sweep THREADS BYTES */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static uint64_t *buf;
static size_t words;
static int threads;
static volatile uint64_t sink;

static void *sweep(void *arg) {
  const size_t t = (size_t)(uintptr_t)arg, a = words * t / threads, b = words * (t + 1) / threads;
  uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  for (size_t i = a; i + 4 <= b; i += 4) {
    s0 += buf[i];
    s1 += buf[i + 1];
    s2 += buf[i + 2];
    s3 += buf[i + 3];
  }
  sink += s0 + s1 + s2 + s3;
  return NULL;
}

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

int main(int argc, char **argv) {
  threads = atoi(argv[1]);
  const size_t bytes = strtoull(argv[2], NULL, 10);
  words = bytes / 8;
  buf = malloc(words * 8);
  memset(buf, 1, words * 8);
  pthread_t th[512];
  double best = 0;
  for (int pass = 0; pass < 5; ++pass) {
    const double t0 = now();
    for (int t = 0; t < threads; ++t) pthread_create(&th[t], NULL, sweep, (void *)(uintptr_t)t);
    for (int t = 0; t < threads; ++t) pthread_join(th[t], NULL);
    const double gbs = words * 8 / (now() - t0) / 1e9;
    if (gbs > best) best = gbs;
  }
  printf("%.3f\n", best);
  return 0;
}
