/* The peer of tp_link_bench: MPI_Allgather of one byte part per rank and
 * MPI_Allreduce (sum) of f32 values, with the sizes and rounds given, each
 * timed on rank 0 between barriers. Prints one line per collective and size:
 *   allgather|allreduce <bytes> <microseconds per call>
 * After the timed calls every rank checks what the last one handed back
 * against what the inputs imply; on a mismatch rank 0 prints
 *   fail allgather|allreduce <bytes>
 * instead and the program exits non-zero.
 * Built by bench/link/tp_link_bench.sh with mpicc; run under mpirun. */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Rank r's input: value i is (i % 97) / 2 + r, exact in f32. */
static float input_of(int r, size_t i) { return (float)(i % 97) * 0.5f + (float)r; }

/* Whether `recv` holds every rank's input (allgather, rank order) or their
 * rank-order sum (allreduce); half integers this small add exactly. */
static int answer_ok(int allreduce, size_t bytes, int size, const char* recv) {
  const size_t n = bytes / 4;
  for (size_t i = 0; i < n; ++i) {
    if (allreduce) {
      float want = 0;
      for (int r = 0; r < size; ++r) want += input_of(r, i);
      float got;
      memcpy(&got, recv + i * 4, 4);
      if (got != want) return 0;
    } else {
      for (int r = 0; r < size; ++r) {
        const float want = input_of(r, i);
        if (memcmp(recv + (size_t)r * bytes + i * 4, &want, 4) != 0) return 0;
      }
    }
  }
  return 1;
}

static double time_calls(int allreduce, size_t bytes, int calls, char* send, char* recv) {
  MPI_Barrier(MPI_COMM_WORLD);
  const double t0 = MPI_Wtime();
  for (int i = 0; i < calls; ++i) {
    if (allreduce) {
      MPI_Allreduce(send, recv, (int)(bytes / 4), MPI_FLOAT, MPI_SUM, MPI_COMM_WORLD);
    } else {
      MPI_Allgather(send, (int)bytes, MPI_BYTE, recv, (int)bytes, MPI_BYTE, MPI_COMM_WORLD);
    }
  }
  MPI_Barrier(MPI_COMM_WORLD);
  return (MPI_Wtime() - t0) * 1e6 / calls;
}

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  int rank = 0, size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  for (int a = 1; a + 1 < argc; a += 2) {
    const size_t bytes = strtoull(argv[a], NULL, 10);
    const int calls = atoi(argv[a + 1]);
    char* send = malloc(bytes);
    char* recv = malloc(bytes * (size_t)size);
    for (size_t i = 0; i < bytes / 4; ++i) ((float*)send)[i] = (float)(i % 97) * 0.5f + (float)rank;
    for (int allreduce = 0; allreduce < 2; ++allreduce) {
      time_calls(allreduce, bytes, calls / 10 + 1, send, recv); /* warm-up */
      memset(recv, 0, bytes * (size_t)size);
      const double us = time_calls(allreduce, bytes, calls, send, recv);
      int ok = answer_ok(allreduce, bytes, size, recv), all_ok = 0;
      MPI_Allreduce(&ok, &all_ok, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
      if (!all_ok) {
        if (rank == 0) printf("fail %s %zu\n", allreduce ? "allreduce" : "allgather", bytes);
        fflush(stdout);
        MPI_Finalize();
        return 1;
      }
      if (rank == 0) printf("%s %zu %.3f\n", allreduce ? "allreduce" : "allgather", bytes, us);
    }
    free(send);
    free(recv);
  }
  MPI_Finalize();
  return 0;
}
