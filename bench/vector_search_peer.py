#!/usr/bin/env python3
"""The peer of vector_search_bench: FAISS over the same vectors or codes.

  vector_search_peer.py l2 DATA N D QUERIES Q K THREADS
      IndexFlatL2 over N x D little-endian f32 (DATA), Q queries of D f32
      (QUERIES); the search is repeated until 0.2 s have passed.
  vector_search_peer.py binary DATA N BYTES QUERIES Q K THREADS
      IndexBinaryFlat over N codes of BYTES bytes.

Prints "QPS" on the first line, then per query "id:dist id:dist ..." in
answer order.
"""
import sys
import time

import faiss
import numpy as np


def main():
    kind, data, n, width, queries, q, k, threads = sys.argv[1:9]
    n, width, q, k, threads = int(n), int(width), int(q), int(k), int(threads)
    faiss.omp_set_num_threads(threads)
    if kind == "l2":
        xb = np.fromfile(data, dtype="<f4", count=n * width).reshape(n, width)
        xq = np.fromfile(queries, dtype="<f4", count=q * width).reshape(q, width)
        index = faiss.IndexFlatL2(width)
    else:
        xb = np.fromfile(data, dtype=np.uint8, count=n * width).reshape(n, width)
        xq = np.fromfile(queries, dtype=np.uint8, count=q * width).reshape(q, width)
        index = faiss.IndexBinaryFlat(8 * width)
    index.add(xb)
    dist, ids = index.search(xq, k)
    runs, start = 0, time.perf_counter()
    while True:
        index.search(xq, k)
        runs += 1
        secs = time.perf_counter() - start
        if secs >= 0.2:
            break
    print(f"{runs * q / secs:.6g}")
    for row_d, row_i in zip(dist, ids):
        print(" ".join(f"{int(i)}:{float(d)!r}" for d, i in zip(row_d, row_i)))


if __name__ == "__main__":
    main()
