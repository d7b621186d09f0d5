"""Question answering under load, against the fake provider (tests/fixtures/fake_provider.py).

1. Added latency: questions one after another; for each, the time from the client sending the
   question to the fake provider having the whole provider request (server work before the call:
   settings snapshot, knowledge check, retrieval, request building, connecting). p50 and p99.
2. Streaming: N clients ask at once, the provider streams P pieces to each (numbered, so order and
   completeness are checked per client). Reports wall time, events per second, errors, and the
   server's thread count and peak resident memory (VmHWM) from /proc.
"""
import argparse
import json
import pathlib
import statistics
import sys
import tempfile
import threading
import time

import requests

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "api"))
sys.path.insert(0, str(REPO / "tests" / "fixtures"))
from conftest import Server  # noqa: E402
from fake_provider import FakeProvider  # noqa: E402
from test_chat import ENV, KEY, add_document, save  # noqa: E402
from test_landing import admin_token  # noqa: E402


def proc_status(pid):
    out = {}
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        k, _, v = line.partition(":")
        out[k] = v.strip()
    return out


def percentile(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100 * (len(xs) - 1))))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--questions", type=int, default=300)
    ap.add_argument("--clients", type=int, default=100)
    ap.add_argument("--pieces", type=int, default=2000)
    args = ap.parse_args()

    import conftest
    conftest.BIN = pathlib.Path(args.bin).resolve()
    fake = FakeProvider().start()
    with tempfile.TemporaryDirectory() as tmp:
        s = Server(pathlib.Path(tmp))
        s.start({"deepseek_base_url": fake.url, "log": {"level": "warn"}}, env=ENV)
        try:
            save(s, admin_token(s), apikey=KEY)
            add_document(s, "正文")
            pid = s.proc.pid

            # 1. added latency
            fake.set(pieces=["a"])
            lat = []
            for i in range(args.questions):
                q = f"latency {i}"
                t0 = time.time()
                requests.post(s.url("/api/v1/chat/qa"), json={"question": q}, timeout=30).content
                rec = fake.wait_for(lambda r, q=q: q in r["body"])
                lat.append((rec["time"] - t0) * 1000)
            print(f"added latency before the provider call, {len(lat)} questions: "
                  f"p50 {statistics.median(lat):.2f} ms, p99 {percentile(lat, 99):.2f} ms")

            # 2. many long streams at once
            fake.set(pieces=[f"{i}," for i in range(args.pieces)])
            base = proc_status(pid)
            errors = []
            peak_threads = [int(base["Threads"])]
            done = threading.Event()

            def watch():
                while not done.is_set():
                    try:
                        peak_threads.append(int(proc_status(pid)["Threads"]))
                    except OSError:
                        return
                    time.sleep(0.05)

            def client(c):
                want = 0
                try:
                    with requests.post(s.url("/api/v1/chat/qa"), json={"question": f"stream {c}"},
                                       stream=True, timeout=300) as r:
                        buf = b""
                        for chunk in r.iter_content(chunk_size=None):
                            buf += chunk
                            while b"\n\n" in buf:
                                ev, buf = buf.split(b"\n\n", 1)
                                e = json.loads(ev[5:])
                                if e["content"] != f"{want},":
                                    raise AssertionError(f"client {c}: piece {want} is {e!r}")
                                want += 1
                    if want != args.pieces:
                        raise AssertionError(f"client {c}: {want} of {args.pieces} pieces")
                except Exception as exc:  # noqa: BLE001
                    errors.append(str(exc))

            w = threading.Thread(target=watch)
            w.start()
            t0 = time.time()
            threads = [threading.Thread(target=client, args=(c,)) for c in range(args.clients)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            wall = time.time() - t0
            done.set()
            w.join()
            end = proc_status(pid)
            total = args.clients * args.pieces
            print(f"{args.clients} clients x {args.pieces} pieces: {wall:.1f} s, {total / wall:.0f} events/s, "
                  f"errors {len(errors)}{(': ' + errors[0]) if errors else ''}")
            print(f"server threads: {base['Threads']} idle, peak {max(peak_threads)}; "
                  f"resident memory: {base['VmRSS']} before, peak {end['VmHWM']}")
        finally:
            s.stop()
            fake.stop()


if __name__ == "__main__":
    main()
