#!/usr/bin/env python3
"""python3-jieba (Debian) as a benchmark peer: accurate mode with the HMM, one call per line.
Prints one JSON line like segmenter_bench. Run with Debian's /usr/bin/python3."""
import json
import logging
import sys
import time


def peak_rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def main():
    corpus, repeat = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 1
    with open(corpus, encoding="utf-8") as f:
        lines = [l.rstrip("\n") for l in f]
    nbytes = sum(len(l.encode("utf-8")) for l in lines)
    t0 = time.perf_counter()
    import jieba
    jieba.setLogLevel(logging.WARNING)
    jieba.initialize()  # the cache file of the prefix dictionary is used when present
    load_ms = (time.perf_counter() - t0) * 1000
    words = 0
    c1 = time.process_time()
    t1 = time.perf_counter()
    for _ in range(repeat):
        for line in lines:
            words += len(jieba.lcut(line, HMM=True))
    secs = time.perf_counter() - t1
    cpu = time.process_time() - c1
    print(json.dumps({"name": "python3-jieba", "load_ms": round(load_ms, 2), "bytes": nbytes * repeat,
                      "seconds": round(secs, 4), "mb_per_s": round(nbytes * repeat / 1e6 / secs, 3),
                      "cpu_mb_per_s": round(nbytes * repeat / 1e6 / cpu, 3),
                      "words": words, "peak_rss_kb": peak_rss_kb()}))


if __name__ == "__main__":
    main()
