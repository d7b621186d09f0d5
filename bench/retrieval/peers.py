"""The peers of the vector index bench on the same vectors: numpy (OpenBLAS sgemv + argpartition)
and FAISS's flat index, one query per call, nearest five by inner product (the vectors are of unit
length, so the order is the L2 order). Threads are set by the caller's environment
(OPENBLAS_NUM_THREADS / OMP_NUM_THREADS) and --threads.

    peers.py make FILE ROWS SEED        writes ROWS random unit float32 vectors of 512
    peers.py numpy FILE ROWS THREADS    p50 ms of one search
    peers.py faiss FILE ROWS THREADS
    peers.py clustered FILE ROWS SEED   writes ROWS clustered unit vectors (see below) and 52 more
                                        of the same kind, not stored, to FILE.questions
    peers.py hnsw FILE ROWS THREADS [M EFC EF]   hnswlib's own index (python3-hnswlib): build
                                        seconds, p50 ms of one search, recall@5 against the exact
                                        five (as near as the exact fifth counts as found: equal
                                        vectors tie); questions from FILE.questions

Clustered vectors: random unit vectors give an approximate index nothing to find (every point is
about as far as every other); embeddings of text lie near a surface of few dimensions, in groups.
So: 1000 group centres in a 64-dimensional space (standard normal), each vector a centre plus
normal noise of 0.5 per dimension there, mapped to 512 dimensions by one fixed random matrix,
plus normal noise of 0.1 of the vector's spread per dimension in 512, and scaled to unit length.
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


def clustered(path, rows, seed):
    rng = np.random.default_rng(seed)
    latent, groups = 64, 1000
    centres = rng.standard_normal((groups, latent)).astype(np.float32)
    lift = (rng.standard_normal((latent, DIMS)) / np.sqrt(latent)).astype(np.float32)

    def draw(n):
        z = centres[rng.integers(0, groups, n)] + 0.5 * rng.standard_normal((n, latent)).astype(np.float32)
        x = z @ lift
        x += 0.1 * x.std() * rng.standard_normal((n, DIMS)).astype(np.float32)
        return (x / np.linalg.norm(x, axis=1, keepdims=True)).astype(np.float32)

    with open(path, "wb") as f:
        for start in range(0, rows, 100000):
            f.write(draw(min(100000, rows - start)).tobytes())
    with open(path + ".questions", "wb") as f:
        f.write(draw(52).tobytes())


def distances(x, q):
    return np.concatenate([((x[i:i + 200000] - q) ** 2).sum(axis=1) for i in range(0, len(x), 200000)])


def hnsw(x, path, threads, m, efc, ef):
    import hnswlib
    qs = np.fromfile(path + ".questions", dtype=np.float32).reshape(-1, DIMS)
    index = hnswlib.Index(space="l2", dim=DIMS)
    index.init_index(max_elements=len(x), M=m, ef_construction=efc, random_seed=100)
    index.set_num_threads(threads)
    t = time.perf_counter()
    for start in range(0, len(x), 100000):
        index.add_items(x[start:start + 100000], np.arange(start, min(start + 100000, len(x))))
    build = time.perf_counter() - t
    index.set_ef(ef)
    index.set_num_threads(1)
    times, found = [], 0
    for q in qs:
        t = time.perf_counter()
        labels, _ = index.knn_query(q.reshape(1, DIMS), k=5)
        times.append(time.perf_counter() - t)
        # As near as the exact fifth counts as found (equal vectors tie).
        d = distances(x, q)
        fifth = np.partition(d, 4)[4]
        found += int((d[labels[0]] <= fifth).sum())
    print(f"| {len(x)} | M={m} efC={efc} ef={ef} | hnswlib from Python ({threads} build threads) | build {build:.0f} s "
          f"| {p50(times):.3f} ms | {found / (5 * len(qs)):.3f} | | |")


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
    if what == "clustered":
        clustered(path, rows, int(sys.argv[4]))
        return
    x = np.fromfile(path, dtype=np.float32, count=rows * DIMS).reshape(rows, DIMS)
    if what == "hnsw":
        m, efc, ef = (int(a) for a in (sys.argv[5:8] if len(sys.argv) > 7 else (16, 200, 64)))
        hnsw(x, path, int(sys.argv[4]), m, efc, ef)
        return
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
