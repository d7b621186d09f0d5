#!/usr/bin/python3
"""Time to the first answer event, idle and while a large document is being added.

Starts the built tidewell (the API tests' start-up, tests/api/conftest.py) with a model of the
bge-small-zh shape (hidden 512, 4 layers, 8 heads, intermediate 2048; random weights from
tests/fixtures/make_test_model.py and the vocabulary of tests/fixtures) and the fake provider on
loopback, stores one small document, and asks questions one after another on one kept-alive
connection, as a browser does. For each question it takes:

  first event   from sending the question to the first answer event arriving (the figure a
                user feels: cut, embed, search, neighbours, the provider call, the relay);
  own part      from sending the question to the fake provider having the whole request (the
                server's own work before the call).

Phase 1 (idle): --questions questions. Phase 2: a document of --doc-bytes bytes (paragraphs of
--corpus) is posted to /api/v1/kn/add, and questions are asked for as long as it runs. p50 and
p99 of both phases, their ratios, and the add's own time are printed. --nagle makes the fake
hold each small write back until acknowledged (a provider without TCP_NODELAY).

    first_event.py --bin BUILD/tidewell --corpus FILE [--doc-bytes N] [--questions N]
                   [--threads N] [--layers N] [--nagle]

bench/chat/first_event.sh makes the corpus and calls this.
"""
import argparse
import json
import os
import pathlib
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "api"))
sys.path.insert(0, str(REPO / "tests" / "fixtures"))

import conftest  # noqa: E402
from fake_provider import FakeProvider  # noqa: E402
from test_chat import ENV, KEY, save  # noqa: E402
from test_dictionary import login  # noqa: E402


def percentile(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100 * (len(xs) - 1))))]


def document(corpus: pathlib.Path, limit: int) -> str:
    lines = [l for l in corpus.read_text(encoding="utf-8").splitlines() if l]
    parts, size = [], 0
    while True:
        for line in lines:
            n = len(line.encode("utf-8")) + 1
            if size + n > limit:
                return "\n".join(parts)
            parts.append(line)
            size += n


class Asker:
    """Questions on one kept-alive connection; each answer read to its end."""

    def __init__(self, port):
        self.port = port
        self.conn = socket.create_connection(("127.0.0.1", port), timeout=120)
        self.asked = 0

    def ask(self, question):
        # The server closes a kept-alive connection after 100 requests: a new one before that.
        if self.asked == 90:
            self.conn.close()
            self.conn = socket.create_connection(("127.0.0.1", self.port), timeout=120)
            self.asked = 0
        self.asked += 1
        body = json.dumps({"question": question}).encode()
        t0 = time.perf_counter()
        self.conn.sendall(b"POST /api/v1/chat/qa HTTP/1.1\r\nHost: b\r\nContent-Type: application/json\r\n"
                          b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
        buf, first = b"", None
        while not buf.endswith(b"\r\n0\r\n\r\n"):
            data = self.conn.recv(65536)
            if not data:
                raise RuntimeError("connection closed mid-answer")
            buf += data
            if first is None and b"data:" in buf.partition(b"\r\n\r\n")[2]:
                first = time.perf_counter()
        return t0, first

    def close(self):
        self.conn.close()


def measure(asker, fake, label, keep_going, limit):
    first, own = [], []
    i = 0
    while keep_going() and i < limit:
        q = f"{label} {i} 制度"
        wall0 = time.time()
        t0, t1 = asker.ask(q)
        rec = fake.wait_for(lambda r, q=q: q in r["body"])
        first.append((t1 - t0) * 1000)
        own.append((rec["time"] - wall0) * 1000)
        i += 1
    return first, own


def row(name, first, own):
    return (f"| {name} | {len(first)} | {statistics.median(first):.1f} | {percentile(first, 99):.1f} | "
            f"{statistics.median(own):.1f} | {percentile(own, 99):.1f} |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--vocab", default=str(REPO / "tests" / "fixtures" / "vocab-zh-21128.txt"))
    ap.add_argument("--doc-bytes", type=int, default=1048576)
    ap.add_argument("--questions", type=int, default=200)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--layers", type=int, default=4)
    ap.add_argument("--nagle", action="store_true")
    args = ap.parse_args()

    binary = pathlib.Path(args.bin).resolve()
    text = document(pathlib.Path(args.corpus), args.doc_bytes)
    env = dict(ENV, OMP_NUM_THREADS=str(args.threads), OPENBLAS_NUM_THREADS=str(args.threads),
               OMP_WAIT_POLICY="PASSIVE",
               GLIBC_TUNABLES="glibc.malloc.hugetlb=1:glibc.malloc.mmap_threshold=1073741824:"
                              "glibc.malloc.trim_threshold=4294967295")
    conftest.BIN = binary
    fake = FakeProvider().start()
    fake.set(pieces=["一", "二"], nagle=args.nagle)
    with tempfile.TemporaryDirectory(prefix="tidewell-first-event-") as tmp:
        work = pathlib.Path(tmp)
        target = work / "models" / conftest.MODEL_ID
        subprocess.run([sys.executable, str(REPO / "tests" / "fixtures" / "make_test_model.py"),
                        "--out", str(target), "--seed", "11", "--hidden", "512", "--layers", str(args.layers),
                        "--heads", "8", "--intermediate", "2048", "--max-pos", "512",
                        "--vocab", args.vocab], check=True, stdout=subprocess.DEVNULL)
        conftest.make_model = lambda dest: None
        server = conftest.Server(work)
        server.start({"deepseek_base_url": fake.url, "log": {"level": "warn"}, "chunk_size": 500,
                      "chunk_overlap": 100, "model_hub": "http://127.0.0.1:9", "qa_rate_per_minute": 100000},
                     env=env, wait=False)
        server.wait_ready(timeout=300)
        try:
            token = login(server)
            save(server, token, apikey=KEY)
            small = {"name": "small", "description": "", "content": {
                "txtcontent": "公司制度:每天九点上班。", "txtjsonb": "{}", "datasize": 12}}
            assert server.post("/api/v1/kn/add", small, token=token).json()["status"] == 0
            print(f"server: {binary}; fake provider {'without' if args.nagle else 'with'} TCP_NODELAY; "
                  f"model layers {args.layers}; load average {os.getloadavg()[0]:.2f}")
            asker = Asker(server.port)
            measure(asker, fake, "warm", lambda: True, 10)
            idle = measure(asker, fake, "idle", lambda: True, args.questions)

            added = {}

            def add():
                body = {"name": "large", "description": "", "content": {
                    "txtcontent": text, "txtjsonb": "{}", "datasize": len(text)}}
                t0 = time.perf_counter()
                added["answer"] = server.post("/api/v1/kn/add", body, token=token, timeout=3600).json()
                added["secs"] = time.perf_counter() - t0

            adder = threading.Thread(target=add)
            adder.start()
            time.sleep(1.0)  # the add's JSON parse and split are done; its sections are being embedded
            busy = measure(asker, fake, "busy", adder.is_alive, 1 << 30)
            adder.join()
            asker.close()
            assert added["answer"]["status"] == 0, added["answer"]
        finally:
            server.stop()
            fake.stop()
    print(f"add of {len(text.encode()):,} bytes: {added['secs']:.1f} s")
    print()
    print("| phase | questions | first event p50 ms | p99 ms | own part p50 ms | p99 ms |")
    print("|---|---|---|---|---|---|")
    print(row("idle", *idle))
    print(row("during the add", *busy))
    print()
    print(f"during / idle: p50 {statistics.median(busy[0]) / statistics.median(idle[0]):.2f}x, "
          f"p99 {percentile(busy[0], 99) / percentile(idle[0], 99):.2f}x; "
          f"idle first event - own part (p50): {statistics.median(idle[0]) - statistics.median(idle[1]):.1f} ms")


if __name__ == "__main__":
    main()
