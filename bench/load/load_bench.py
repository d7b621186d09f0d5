"""Strangers and crowds at once, on loopback, against the real server and the fake provider.

In one go, for --seconds:
  - wrk: --page-conns connections loading the front end's entry page (GET /) and --ping-conns
    connections on POST /ping, each pausing --think-ms between its requests (a crowd, not a
    flood: flat out, two cores are shared by wrk and the server and every p99 measures the queue),
    each request with a 2 s time-out;
  - --questions streamed questions at once (the fake provider, in its own process, sends
    --pieces pieces to each, --piece-delay seconds apart), checked piece by piece;
  - one document of --doc-bytes stored through /api/v1/kn/add with a token;
  - --guessers clients guessing the administrator's password without pause.
Then: errors and time-outs of each part, p99 of /ping and of page loads, questions answered vs
chat-log rows written, refused questions (the busy status), peak resident memory and threads,
and (--settle seconds later) threads and resident memory against the idle server.

    load_bench.py --bin BUILD/tidewell [--seconds 30] [--questions 100] [--settle 60] ...

Question admission is raised for the run (--qa-in-flight, default 128, and no per-address rate):
the crowd of questions comes from one loopback client, and the point is to see them all answered
beside everything else; run with --qa-in-flight 64 to see the default cap refuse the rest.
"""
import argparse
import base64
import json
import pathlib
import re
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

import requests
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "api"))
import conftest  # noqa: E402

KEY = "sk-load-0123456789abcdef"
ENV = {"NO_PROXY": "*", "no_proxy": "*"}
BUSY = 12600


def proc_status(pid):
    out = {}
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        k, _, v = line.partition(":")
        out[k] = v.strip()
    return out


def kib(text):
    return int(text.split()[0])


class Watch(threading.Thread):
    """Samples the server's threads and resident memory every 50 ms."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.stop, self.threads, self.rss = pid, threading.Event(), 0, 0

    def run(self):
        while not self.stop.is_set():
            try:
                st = proc_status(self.pid)
            except OSError:
                return
            self.threads = max(self.threads, int(st["Threads"]))
            self.rss = max(self.rss, kib(st["VmRSS"]))
            time.sleep(0.05)


def wrk(url, conns, seconds, think_ms, method="GET"):
    cmd = ["wrk", "-t", "2", "-c", str(conns), "-d", f"{seconds}s", "--timeout", "2s", "--latency",
           "-s", str(REPO / "bench" / "load" / "paced.lua"), url]
    env = dict(__import__("os").environ, THINK_MS=str(think_ms), METHOD=method)
    return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)


def wrk_result(proc):
    out = proc.communicate()[0]
    r = {"requests": 0, "p99_ms": None, "timeouts": 0, "errors": 0, "non2xx": 0}
    m = re.search(r"(\d+) requests in", out)
    if m:
        r["requests"] = int(m.group(1))
    m = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    if m:
        r["p99_ms"] = float(m.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[m.group(2)]
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        r["errors"] = int(m.group(1)) + int(m.group(2)) + int(m.group(3))
        r["timeouts"] = int(m.group(4))
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        r["non2xx"] = int(m.group(1))
    r["raw"] = out
    return r


def encrypt(s, password):
    pem = s.post("/api/v1/auth/publickey", client=None).json()["data"]
    key = serialization.load_pem_public_key(pem.encode())
    return base64.b64encode(key.encrypt(password.encode(), padding.PKCS1v15())).decode()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--seconds", type=int, default=30)
    ap.add_argument("--page-conns", type=int, default=400)
    ap.add_argument("--ping-conns", type=int, default=100)
    ap.add_argument("--questions", type=int, default=100)
    ap.add_argument("--pieces", type=int, default=200)
    ap.add_argument("--piece-delay", type=float, default=0.05)
    ap.add_argument("--doc-bytes", type=int, default=1_000_000)
    ap.add_argument("--guessers", type=int, default=8)
    ap.add_argument("--qa-in-flight", type=int, default=128)
    ap.add_argument("--think-ms", type=int, default=500,
                    help="pause of each wrk connection between its requests (0: as fast as it can)")
    ap.add_argument("--settle", type=int, default=60)
    args = ap.parse_args()

    conftest.BIN = pathlib.Path(args.bin).resolve()
    fake = subprocess.Popen([sys.executable, str(REPO / "tests" / "fixtures" / "fake_provider.py")],
                            stdout=subprocess.PIPE, text=True)
    fake_url = fake.stdout.readline().strip()
    pieces = [f"{i}," for i in range(args.pieces)]
    requests.post(fake_url + "/_fake/behaviour", json={"pieces": pieces, "delay": args.piece_delay},
                  timeout=10).raise_for_status()
    with tempfile.TemporaryDirectory() as tmp:
        s = conftest.Server(pathlib.Path(tmp))
        overrides = {"deepseek_base_url": fake_url, "log": {"level": "warn"},
                     "qa_max_in_flight": args.qa_in_flight, "qa_rate_per_minute": 0}
        s.start(overrides, env=ENV)
        try:
            pid = s.proc.pid
            token = conftest_admin_token(s)
            body = s.post("/api/v1/ds/detail", token=token).json()["data"]
            body["apikey"] = KEY
            assert s.post("/api/v1/ds/modify", body, token=token).json()["status"] == 0
            idle = proc_status(pid)
            print(f"server: {conftest.BIN} (pid {pid}); machine: {len(__import__('os').sched_getaffinity(0))} cores")
            print(f"idle: {idle['Threads']} threads, {kib(idle['VmRSS']) / 1024:.0f} MiB resident")

            watch = Watch(pid)
            watch.start()
            page = wrk(s.url("/"), args.page_conns, args.seconds, args.think_ms)
            ping = wrk(s.url("/ping"), args.ping_conns, args.seconds, args.think_ms, "POST")
            stop = threading.Event()
            lock = threading.Lock()
            q = {"answered": 0, "busy": 0, "errors": []}

            def question(i):
                want = 0
                try:
                    with requests.post(s.url("/api/v1/chat/qa"), json={"question": f"load {i}"},
                                       stream=True, timeout=300) as r:
                        buf = b""
                        for chunk in r.iter_content(chunk_size=None):
                            buf += chunk
                            while b"\n\n" in buf:
                                ev, buf = buf.split(b"\n\n", 1)
                                e = json.loads(ev[5:])
                                if not e["ok"]:
                                    if e["resStatus"] == BUSY:
                                        with lock:
                                            q["busy"] += 1
                                        return
                                    continue  # e.g. the empty-knowledge warning
                                if e["content"] != f"{want},":
                                    raise AssertionError(f"question {i}: piece {want} is {e!r}")
                                want += 1
                    if want != args.pieces:
                        raise AssertionError(f"question {i}: {want} of {args.pieces} pieces")
                    with lock:
                        q["answered"] += 1
                except Exception as exc:  # noqa: BLE001
                    with lock:
                        q["errors"].append(str(exc))

            ingest = {}

            def add_document():
                paragraph = "本制度适用于公司全体员工,规定了请假、报销和出差的办理程序。" * 40 + "\n"
                text = paragraph * max(1, args.doc_bytes // len(paragraph.encode()))
                t0 = time.monotonic()
                try:
                    r = s.post("/api/v1/kn/add", {"name": "load", "description": "",
                                                  "content": {"txtcontent": text, "txtjsonb": "{}",
                                                              "datasize": len(text)}},
                               token=token, timeout=600).json()
                    ingest["status"] = r.get("status")
                except Exception as exc:  # noqa: BLE001
                    ingest["status"] = f"error: {exc}"
                ingest["seconds"] = time.monotonic() - t0
                ingest["bytes"] = len(text.encode())

            guesses = {"n": 0, "errors": 0}

            def guesser():
                wrong = encrypt(s, "not-the-password")
                while not stop.is_set():
                    try:
                        r = s.post("/api/v1/auth/login", {"usercode": "admin", "password": wrong},
                                   timeout=30).json()
                        with lock:
                            guesses["n"] += 1
                        assert r["status"] != 0
                    except Exception:  # noqa: BLE001
                        with lock:
                            guesses["errors"] += 1

            workers = [threading.Thread(target=question, args=(i,)) for i in range(args.questions)]
            workers.append(threading.Thread(target=add_document))
            guessers = [threading.Thread(target=guesser) for _ in range(args.guessers)]
            for t in workers + guessers:
                t.start()
            page_r, ping_r = wrk_result(page), wrk_result(ping)
            stop.set()
            for t in workers + guessers:
                t.join()
            watch.stop.set()
            watch.join()

            with sqlite3.connect(f"file:{pathlib.Path(tmp) / 'tidewell.db'}?mode=ro", uri=True, timeout=30) as db:
                rows = db.execute("select count(*) from chatlog where question like 'load %'").fetchone()[0]

            print(f"wrk connections pause {args.think_ms} ms between requests")
            print(f"page loads (GET /, {args.page_conns} connections): {page_r['requests']} in {args.seconds} s, "
                  f"p99 {page_r['p99_ms']} ms, time-outs {page_r['timeouts']}, errors {page_r['errors']}, "
                  f"non-2xx {page_r['non2xx']}")
            print(f"/ping ({args.ping_conns} connections): {ping_r['requests']} in {args.seconds} s, "
                  f"p99 {ping_r['p99_ms']} ms, time-outs {ping_r['timeouts']}, errors {ping_r['errors']}, "
                  f"non-2xx {ping_r['non2xx']}")
            print(f"questions: {args.questions} asked, {q['answered']} answered in full, {q['busy']} refused busy, "
                  f"{len(q['errors'])} errors{(': ' + q['errors'][0]) if q['errors'] else ''}; "
                  f"chat-log rows {rows} (lost: {q['answered'] - rows})")
            print(f"ingestion: {ingest.get('bytes', 0):,} bytes, status {ingest.get('status')}, "
                  f"{ingest.get('seconds', 0):.1f} s")
            print(f"guessing: {guesses['n']} wrong logins answered, {guesses['errors']} errors "
                  f"({args.guessers} clients)")
            print(f"peak: {watch.threads} threads, {watch.rss / 1024:.0f} MiB resident")
            if args.settle > 0:
                time.sleep(args.settle)
                after = proc_status(pid)
                print(f"{args.settle} s after the load: {after['Threads']} threads "
                      f"(idle {idle['Threads']}), {kib(after['VmRSS']) / 1024:.0f} MiB resident "
                      f"(idle {kib(idle['VmRSS']) / 1024:.0f}); of it heap and stacks "
                      f"{kib(after['RssAnon']) / 1024:.0f} MiB (idle {kib(idle['RssAnon']) / 1024:.0f}), "
                      f"mapped files {kib(after['RssFile']) / 1024:.0f} MiB (idle {kib(idle['RssFile']) / 1024:.0f})")
                # What the data stored during the load costs by itself (the vector index of the
                # ingested document above all): the same database, freshly started.
                s.stop()
                s.start(overrides, env=ENV)
                time.sleep(5)
                fresh = proc_status(s.proc.pid)
                print(f"restarted on the same database, {5} s idle: {kib(fresh['VmRSS']) / 1024:.0f} MiB resident "
                      f"(heap and stacks {kib(fresh['RssAnon']) / 1024:.0f} MiB, "
                      f"mapped files {kib(fresh['RssFile']) / 1024:.0f} MiB)")
        finally:
            s.stop()
            fake.terminate()
            fake.wait()


def conftest_admin_token(s):
    r = s.post("/api/v1/auth/login",
               {"usercode": "admin", "password": encrypt(s, conftest.ADMIN_PASSWORD)}).json()
    assert r["status"] == 0, r
    return r["data"]


if __name__ == "__main__":
    main()
