#!/usr/bin/env python3
"""The peer of vector_search_bench: FAISS over the same vectors or codes.

  vector_search_peer.py l2 DATA N D QUERIES Q K THREADS
      IndexFlatL2 over N x D little-endian f32 (DATA), Q queries of D f32
      (QUERIES); the search is repeated until 0.2 s have passed.
  vector_search_peer.py binary DATA N BYTES QUERIES Q K THREADS
      IndexBinaryFlat over N codes of BYTES bytes.

Prints "QPS" on the first line, then per query "id:dist id:dist ..." in
answer order.

  vector_search_peer.py hnsw DATA N D QUERIES Q K THREADS EF,EF,...
      IndexHNSWFlat (M 16, efConstruction 200) and IndexFlatL2 over the same
      vectors. Prints "BUILD_S FLAT_QPS1" (the flat index one query per
      call), then per Ef "RECALL QPS1 QPS100" (efSearch = Ef; recall@K
      against the flat index; one query per call, then batches of 100), then
      per query the flat index's K ids.

  vector_search_peer.py hnswlib DATA N D QUERIES Q K THREADS EF
      hnswlib's HNSW index (M 16, ef_construction 200, THREADS threads for
      the build and the queries) over the same vectors. Prints "BUILD_S
      QPS1" (efSearch = EF, one query per call), then per query its K ids.
"""
import sys
import time

import faiss
import numpy as np


def rate(search, xq, per_call):
    """Queries per second of search over xq in calls of per_call queries."""
    start = time.perf_counter()
    for i in range(0, len(xq), per_call):
        search(xq[i:i + per_call])
    return len(xq) / (time.perf_counter() - start)


def hnsw(data, n, d, queries, q, k, threads, efs):
    faiss.omp_set_num_threads(threads)
    xb = np.fromfile(data, dtype="<f4", count=n * d).reshape(n, d)
    xq = np.fromfile(queries, dtype="<f4", count=q * d).reshape(q, d)
    flat = faiss.IndexFlatL2(d)
    flat.add(xb)
    _, truth = flat.search(xq, k)
    flat_one = rate(lambda x: flat.search(x, k), xq, 1)
    index = faiss.IndexHNSWFlat(d, 16)
    index.hnsw.efConstruction = 200
    start = time.perf_counter()
    index.add(xb)
    build_s = time.perf_counter() - start
    print(f"{build_s:.6g} {flat_one:.6g}")
    for ef in efs:
        index.hnsw.efSearch = ef
        _, ids = index.search(xq, k)
        hits = sum(len(set(a.tolist()) & set(b.tolist())) for a, b in zip(ids, truth))
        one = rate(lambda x: index.search(x, k), xq, 1)
        batch = rate(lambda x: index.search(x, k), xq, 100)
        print(f"{hits / (k * q):.6g} {one:.6g} {batch:.6g}")
    for row in truth:
        print(" ".join(str(int(i)) for i in row))


def hnswlib_peer(data, n, d, queries, q, k, threads, ef):
    import hnswlib

    xb = np.fromfile(data, dtype="<f4", count=n * d).reshape(n, d)
    xq = np.fromfile(queries, dtype="<f4", count=q * d).reshape(q, d)
    index = hnswlib.Index(space="l2", dim=d)
    index.init_index(max_elements=n, M=16, ef_construction=200, random_seed=100)
    index.set_num_threads(threads)
    start = time.perf_counter()
    index.add_items(xb, np.arange(n), num_threads=threads)
    build_s = time.perf_counter() - start
    index.set_ef(ef)
    ids, _ = index.knn_query(xq, k=k, num_threads=threads)
    one = rate(lambda x: index.knn_query(x, k=k, num_threads=threads), xq, 1)
    print(f"{build_s:.6g} {one:.6g}")
    for row in ids:
        print(" ".join(str(int(i)) for i in row))


def main():
    if sys.argv[1] == "hnswlib":
        data, n, d, queries, q, k, threads, ef = sys.argv[2:10]
        hnswlib_peer(data, int(n), int(d), queries, int(q), int(k), int(threads), int(ef))
        return
    if sys.argv[1] == "hnsw":
        data, n, d, queries, q, k, threads, efs = sys.argv[2:10]
        hnsw(data, int(n), int(d), queries, int(q), int(k), int(threads), [int(e) for e in efs.split(",")])
        return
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
