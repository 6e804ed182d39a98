/* The plain C reader an embeddings load is held to: each line of a
 * GloVe-style text read with getline, its word kept and its numbers read
 * with strtof into one growing array of floats. Prints the words, the dims
 * of the first line and the seconds the read took.
 *
 * Usage: ingest_glove_reader FILE */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  FILE* f = fopen(argv[1], "r");
  if (f == NULL) return 1;
  char* line = NULL;
  size_t cap = 0;
  size_t words = 0, dims = 0, n = 0, room = 1 << 20;
  float* v = malloc(room * sizeof(float));
  char** names = NULL;
  size_t names_room = 0;
  ssize_t len;
  while ((len = getline(&line, &cap, f)) > 0) {
    char* p = strchr(line, ' ');
    if (p == NULL) continue;
    if (words == names_room) {
      names_room = names_room ? 2 * names_room : 1024;
      names = realloc(names, names_room * sizeof(char*));
    }
    names[words] = strndup(line, (size_t)(p - line));
    size_t here = 0;
    for (;;) {
      char* end;
      const float x = strtof(p, &end);
      if (end == p) break;
      if (n == room) {
        room *= 2;
        v = realloc(v, room * sizeof(float));
      }
      v[n++] = x;
      ++here;
      p = end;
    }
    if (words == 0) dims = here;
    ++words;
  }
  fclose(f);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  printf("%zu %zu %f\n", words, dims, (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9);
  return 0;
}
