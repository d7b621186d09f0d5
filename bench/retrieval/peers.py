"""The peers of the vector index bench on the same vectors: numpy (OpenBLAS sgemv + argpartition)
and FAISS's flat index, one query per call, nearest five by inner product (the vectors are of unit
length, so the order is the L2 order). Threads are set by the caller's environment
(OPENBLAS_NUM_THREADS / OMP_NUM_THREADS) and --threads.

    peers.py make FILE ROWS SEED        writes ROWS random unit float32 vectors of 512
    peers.py numpy FILE ROWS THREADS    p50 ms of one search
    peers.py faiss FILE ROWS THREADS
"""
import sys
import time

import numpy as np

DIMS = 512


def questions(x, n=52, seed=17):
    rng = np.random.default_rng(seed)
    q = x[(np.arange(n) * 7919) % len(x)] + 0.05 * rng.standard_normal((n, DIMS)).astype(np.float32)
    return (q / np.linalg.norm(q, axis=1, keepdims=True)).astype(np.float32)


def p50(times):
    times = sorted(times[2:])
    return times[len(times) // 2] * 1000


def main():
    what, path, rows = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if what == "make":
        rng = np.random.default_rng(int(sys.argv[4]))
        with open(path, "wb") as f:
            for start in range(0, rows, 100000):
                x = rng.standard_normal((min(100000, rows - start), DIMS)).astype(np.float32)
                x /= np.linalg.norm(x, axis=1, keepdims=True)
                f.write(x.tobytes())
        return
    x = np.fromfile(path, dtype=np.float32, count=rows * DIMS).reshape(rows, DIMS)
    qs = questions(x)
    times = []
    if what == "numpy":
        for q in qs:
            t = time.perf_counter()
            s = x @ q
            top = np.argpartition(-s, 5)[:5]
            top = top[np.argsort(-s[top])]
            times.append(time.perf_counter() - t)
    elif what == "faiss":
        import faiss
        faiss.omp_set_num_threads(int(sys.argv[4]))
        index = faiss.IndexFlatIP(DIMS)
        index.add(x)
        for q in qs:
            t = time.perf_counter()
            index.search(q.reshape(1, DIMS), 5)
            times.append(time.perf_counter() - t)
    print(f"{p50(times):.2f}")


if __name__ == "__main__":
    main()
