#!/usr/bin/python3
"""Ingestion of one document through the HTTP API of the real server.

Starts the built tidewell binary in a temporary working folder (the API tests' start-up, from
tests/api/conftest.py), logs in the way the web front end does, and posts the same document under
a new name in each round to /api/v1/kn/add. A round is timed from the start of the request to the
end of the response, so it holds the JSON parse, the split, the cut, the embedding and the write
transaction of the sections. The section count is read back from the section index of the
database (knowledge_bidx). The server's CPU time over each round (from /proc) shows how many
threads actually worked.

The server's memory is read from /proc/PID/status: its resident size (VmRSS) when idle after the
login, after each round, and settled (--settle seconds after the last round), and its peak
(VmHWM, the highest resident size since start); idle and settled are also split into anonymous
memory (the heap) and mapped files (the database is read through a memory map). --malloc default runs the server with glibc's
own malloc settings, as an installation runs it, for these memory figures; --malloc fair (the
default) gives it the tunables of bench/embedder/run.sh, which keep freed memory in the process.

    api_ingest.py --bin BUILD/tidewell --corpus FILE [--vocab FILE] [--doc-bytes N] [--rounds N]
                  [--threads N] [--layers N] [--malloc fair|default] [--settle S] [--env K=V ...]

A document larger than the corpus repeats its paragraphs.

The model has the bge-small-zh shape (hidden 512, 4 layers, 8 heads, intermediate 2048, 512
positions) with random weights from tests/fixtures/make_test_model.py, written straight into the
server's model folder. bench/knowledge/api_ingest.sh makes the corpus and calls this.
"""
import argparse
import os
import pathlib
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

import requests

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "api"))

import conftest  # noqa: E402  (the API tests' server start-up)
from test_dictionary import login  # noqa: E402


def fail(msg):
    sys.exit(f"api ingest bench: {msg}")


def document(corpus: pathlib.Path, limit: int) -> str:
    """Corpus paragraphs, one a line, for as long as the UTF-8 text stays within limit bytes;
    the corpus is repeated when it is shorter."""
    lines = [l for l in corpus.read_text(encoding="utf-8").splitlines() if l]
    if not lines:
        return ""
    parts, size = [], 0
    while True:
        for line in lines:
            n = len(line.encode("utf-8")) + 1
            if size + n > limit:
                return "".join(parts)
            parts.append(line + "\n")
            size += n


def status_kib(pid: int, key: str) -> int:
    """A kB figure of /proc/PID/status (VmRSS, VmHWM)."""
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def mib(kib: int) -> str:
    return f"{kib / 1024:.0f}"


def cpu_seconds(pid: int) -> float:
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def thread_count(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/task"))


def openblas_report(binary: pathlib.Path, env: dict) -> str:
    """OpenBLAS's own thread count and build under the server's environment: the encoder takes
    that count as its team size when it first runs."""
    ldd = subprocess.run(["ldd", str(binary)], capture_output=True, text=True).stdout
    lib = next((l.split("=>")[1].split()[0] for l in ldd.splitlines()
                if "libopenblas" in l and "=>" in l), None)
    if lib is None:
        return "OpenBLAS library of the binary not found by ldd"
    probe = ("import ctypes, sys\n"
             "b = ctypes.CDLL(sys.argv[1])\n"
             "b.openblas_get_config.restype = ctypes.c_char_p\n"
             "print(b.openblas_get_num_threads(), b.openblas_get_config().decode())\n")
    out = subprocess.run([sys.executable, "-c", probe, lib], capture_output=True, text=True, env=env)
    if out.returncode != 0:
        return f"OpenBLAS probe failed: {out.stderr.strip()}"
    n, config = out.stdout.strip().split(" ", 1)
    return f"{n} thread(s) ({lib}: {config})"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--vocab", default=str(REPO / "tests" / "fixtures" / "vocab-zh-21128.txt"))
    ap.add_argument("--corpus", required=True, help="one paragraph a line")
    ap.add_argument("--doc-bytes", type=int, default=1048576)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--layers", type=int, default=4, help="encoder layers of the generated model")
    ap.add_argument("--malloc", choices=("fair", "default"), default="fair")
    ap.add_argument("--settle", type=float, default=5.0, help="seconds before the settled RSS is read")
    ap.add_argument("--env", action="append", default=[], help="KEY=VALUE for the server's environment")
    args = ap.parse_args()

    binary = pathlib.Path(args.bin).resolve()
    if not os.access(binary, os.X_OK):
        fail(f"{binary} is not an executable")
    if not pathlib.Path(args.vocab).is_file():
        fail(f"vocabulary {args.vocab} missing")
    if args.rounds < 1:
        fail("ROUNDS must be at least 1")
    text = document(pathlib.Path(args.corpus), args.doc_bytes)
    size = len(text.encode("utf-8"))
    if size < args.doc_bytes * 0.95:
        fail(f"the corpus gives only {size} bytes of the {args.doc_bytes} asked for")

    # The server's environment, the one bench/embedder/run.sh gives both of its sides: OpenBLAS
    # and OpenMP pools pinned to the thread count, passive OpenMP waiting, the same glibc malloc
    # tunables. OPENBLAS_CORETYPE and the other OPENBLAS_* settings are left as the machine has them.
    fair = {"OMP_NUM_THREADS": str(args.threads), "OPENBLAS_NUM_THREADS": str(args.threads),
            "OMP_WAIT_POLICY": "PASSIVE"}
    if args.malloc == "fair":
        fair["GLIBC_TUNABLES"] = ("glibc.malloc.hugetlb=1:glibc.malloc.mmap_threshold=1073741824:"
                                  "glibc.malloc.trim_threshold=4294967295")
    for kv in args.env:
        if "=" not in kv:
            fail(f"--env {kv}: not KEY=VALUE")
        k, v = kv.split("=", 1)
        fair[k] = v
    env = dict(os.environ, **fair)

    conftest.BIN = binary
    work = pathlib.Path(tempfile.mkdtemp(prefix="tidewell-api-ingest-"))
    server = None
    try:
        target = work / "models" / conftest.MODEL_ID
        subprocess.run([sys.executable, str(REPO / "tests" / "fixtures" / "make_test_model.py"),
                        "--out", str(target), "--seed", "11", "--hidden", "512", "--layers", str(args.layers),
                        "--heads", "8", "--intermediate", "2048", "--max-pos", "512",
                        "--vocab", args.vocab], check=True, stdout=subprocess.DEVNULL)
        # The model is in place: the tests' small one is not wanted, and nothing is fetched (an
        # unreachable hub makes a missing file fail at once).
        conftest.make_model = lambda dest: None
        server = conftest.Server(work)
        server.start({"mode": "test", "chunk_size": 500, "chunk_overlap": 100,
                      "model_hub": "http://127.0.0.1:9"}, env=fair, wait=False)
        server.wait_ready(timeout=300)
        pid = server.proc.pid

        print(f"server: {binary} (pid {pid}) in {work}")
        print("server environment: " + " ".join(f"{k}={v}" for k, v in fair.items())
              + f" OPENBLAS_CORETYPE={os.environ.get('OPENBLAS_CORETYPE', '(unset)')}")
        print(f"embedder threads (OpenBLAS's count under that environment): {openblas_report(binary, env)}")
        print(f"machine: {os.cpu_count()} cores, load average {os.getloadavg()[0]:.2f} at start")
        print(f"document: {size:,} bytes, {len(text):,} characters, {text.count(chr(10)):,} paragraphs; "
              f"chunk 500 / overlap 100; model layers {args.layers}; malloc {args.malloc}")
        threads_before = thread_count(pid)

        token = login(server)
        time.sleep(1)
        idle_kib = status_kib(pid, "VmRSS")
        idle_split = (status_kib(pid, "RssAnon"), status_kib(pid, "RssFile"))
        body = {"name": "", "description": "ingestion benchmark",
                "content": {"txtcontent": text, "txtjsonb": '{"type":"doc"}', "datasize": len(text)}}
        rows = []
        for r in range(1, args.rounds + 1):
            body["name"] = f"ingest-{r}-{time.time_ns()}"
            cpu0 = cpu_seconds(pid)
            t0 = time.perf_counter()
            try:
                resp = server.post("/api/v1/kn/add", body, token=token, timeout=3600)
            except requests.RequestException as e:
                fail(f"round {r}: /kn/add failed: {e}\n{server.stderr()[-2000:]}{server.log_text()[-2000:]}")
            secs = time.perf_counter() - t0
            cpu = cpu_seconds(pid) - cpu0
            if resp.status_code != 200:
                fail(f"round {r}: HTTP {resp.status_code}: {resp.text[:500]}")
            answer = resp.json()
            if answer.get("code") != 1000 or answer.get("status") != 0:
                fail(f"round {r}: /kn/add answered {str(answer)[:500]}")
            hid = answer["data"]["id"]
            conn = sqlite3.connect(f"file:{work / 'tidewell.db'}?mode=ro", uri=True, timeout=30)
            try:
                got = conn.execute("select sections from knowledge_bidx where hid=?", (hid,)).fetchall()
            finally:
                conn.close()
            if len(got) != 1 or got[0][0] <= 0:
                fail(f"round {r}: no sections stored for document {hid} ({got})")
            rss, hwm = status_kib(pid, "VmRSS"), status_kib(pid, "VmHWM")
            rows.append((r, secs, got[0][0], cpu, rss, hwm))
            print(f"round {r}: {secs:.2f} s, {got[0][0]} sections, RSS {mib(rss)} MiB, peak {mib(hwm)} MiB",
                  flush=True)

        body = None
        time.sleep(args.settle)
        settled_kib = status_kib(pid, "VmRSS")
        settled_split = (status_kib(pid, "RssAnon"), status_kib(pid, "RssFile"))
        print(f"server threads: {threads_before} before the first add, {thread_count(pid)} after")
        mb = size / 1e6
        print()
        print("| round | seconds | sections | sections/s | MB/s | server CPU s | CPU / wall | RSS MiB | peak MiB |")
        print("|---|---|---|---|---|---|---|---|---|")
        for r, secs, n, cpu, rss, hwm in rows:
            print(f"| {r} | {secs:.2f} | {n} | {n / secs:.1f} | {mb / secs:.3f} | {cpu:.1f} | {cpu / secs:.2f} | "
                  f"{mib(rss)} | {mib(hwm)} |")
        med = statistics.median(row[1] for row in rows)
        n_med = statistics.median(row[2] for row in rows)
        cpu_med = statistics.median(row[3] for row in rows)
        print(f"| median | {med:.2f} | {n_med:g} | {n_med / med:.1f} | {mb / med:.3f} | {cpu_med:.1f} | "
              f"{cpu_med / med:.2f} | | |")
        print()
        total = sum(row[1] for row in rows)
        print(f"memory: idle {mib(idle_kib)} MiB, peak {mib(rows[-1][5])} MiB (+{mib(rows[-1][5] - idle_kib)}), "
              f"settled {mib(settled_kib)} MiB (+{mib(settled_kib - idle_kib)}) {args.settle:g} s after the last "
              f"round; {len(rows)} rounds in {total:.1f} s")
        print(f"of that heap and other anonymous memory (RssAnon) idle {mib(idle_split[0])} MiB, settled "
              f"{mib(settled_split[0])} MiB; mapped files (RssFile: the executable, libraries and the database, "
              f"which SQLite reads through a memory map) idle {mib(idle_split[1])} MiB, settled {mib(settled_split[1])} MiB")
        print(f"MB = 10^6 bytes of UTF-8 text; load average {os.getloadavg()[0]:.2f} at the end")
        errors = [e for e in server.log_entries() if e.get("L") == "ERROR"]
        if errors:
            fail(f"the server logged errors: {errors[:3]}")
    finally:
        if server is not None and server.proc is not None:
            try:
                server.stop()
            except AssertionError as e:
                print(f"api ingest bench: {e}", file=sys.stderr)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
