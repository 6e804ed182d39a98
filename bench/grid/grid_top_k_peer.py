# The peer side of bench/grid/grid_top_k_bench.exs.
#   gen PATH N D SEED          writes N x D random f32 (little-endian) to PATH
#   faiss PATH N D QPATH Q K R  IndexFlatL2 over KORVEL_WIDTH_THREADS threads (all
#                               cores when unset): Q queries, R timed
#                               searches; prints the median seconds, then the ids
#   check PATH N D QPATH Q K ANSWERS
#                               ANSWERS holds our ids (u64) and distances (f32
#                               bits) per query; prints "ok" when the ids are a
#                               brute force's and every distance is the scalar
#                               fused multiply-add loop's, else what differs
import os
import sys
import time

import numpy as np


def load(path, n, d):
    return np.fromfile(path, dtype="<f4", count=n * d).reshape(n, d)


def brute_ids(x, q, k):
    # float64 squared distances: ordering only, ties to the smaller id.
    out = []
    x64 = x.astype(np.float64)
    norms = (x64 * x64).sum(axis=1)
    for row in q.astype(np.float64):
        d2 = norms - 2.0 * (x64 @ row) + (row * row).sum()
        idx = np.lexsort((np.arange(len(d2)), d2))[:k]
        out.append(idx)
    return out


def fma_loop(qrows, xrows):
    # One f32 accumulator fed by a fused multiply-add per component: the
    # product is exact in long double and the sum rounds once to f32.
    acc = np.zeros(len(qrows), dtype=np.float32)
    for i in range(qrows.shape[1]):
        t = (qrows[:, i] - xrows[:, i]).astype(np.float32)
        acc = (acc.astype(np.longdouble) + t.astype(np.longdouble) * t.astype(np.longdouble)).astype(np.float32)
    return acc


def main():
    cmd = sys.argv[1]
    if cmd == "gen":
        path, n, d, seed = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
        rng = np.random.default_rng(seed)
        with open(path, "wb") as f:
            for start in range(0, n, 10000):
                rng.standard_normal((min(10000, n - start), d), dtype=np.float32).astype("<f4").tofile(f)
        return
    path, n, d, qpath, q, k = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], int(sys.argv[6]), int(sys.argv[7])
    x = load(path, n, d)
    qs = load(qpath, q, d)
    if cmd == "faiss":
        import faiss

        reps = int(sys.argv[8])
        # As many threads as our search fans over (the script sets both).
        faiss.omp_set_num_threads(int(os.environ.get("KORVEL_WIDTH_THREADS", os.cpu_count())))
        index = faiss.IndexFlatL2(d)
        index.add(x)
        index.search(qs, k)
        times = []
        for _ in range(reps):
            t = time.perf_counter()
            _, ids = index.search(qs, k)
            times.append(time.perf_counter() - t)
        times.sort()
        print(times[len(times) // 2])
        print(" ".join(str(i) for i in ids.reshape(-1)))
        return
    answers = np.fromfile(sys.argv[8], dtype="<u8").reshape(q, k, 2)
    want = brute_ids(x, qs, k)
    for j in range(q):
        ids = answers[j, :, 0].astype(np.int64) - 1  # our ids count from 1
        if not np.array_equal(ids, want[j]):
            print(f"query {j}: ids {list(ids)} but the brute force has {list(want[j])}")
            return
        bits = answers[j, :, 1].astype(np.uint32)
        ref = fma_loop(np.repeat(qs[j : j + 1], k, axis=0), x[ids]).view(np.uint32)
        if not np.array_equal(bits, ref):
            print(f"query {j}: distance bits {list(bits)} but the fma loop gives {list(ref)}")
            return
    print("ok")


main()
