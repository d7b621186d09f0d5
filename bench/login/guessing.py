"""Password guessing against a real server, for one or more builds side by side.

Three figures per build, each in a fresh server (fresh database, nothing throttled):
  * guessing: G parallel guessers send wrong passwords for the administrator's account, as fast
    as their answers come back, for S seconds. Reported: answers per second, passwords actually
    checked per second (PBKDF2 runs, counted by count_pbkdf2.c preloaded into the server), and
    the cores the server used;
  * the administrator's own login, tried once a second with the right password while the
    guessers run: its latency and how many of those logins succeeded; then all of that again with
    the guessers on another account ("clerk", added to the database for the bench);
  * /ping latency (p50, p99, max; one probe every 50 ms) while H logins on an account in its
    back-off are kept open at once (each client sends its next attempt as soon as it is answered).

The clients open a new connection per attempt (an idle kept-alive connection is the transport's
matter, not the login's) and run in a process of their own, so that the measuring requests do not
wait behind hundreds of client threads.

Everything runs on loopback, so the client address is the machine itself and only the account
is counted. Prints one JSON line per build, then a side-by-side table.

    guessing.py --bin before/tidewell --bin after/tidewell [--seconds 20] [--guessers 60] [--held 300]
"""
import argparse
import base64
import http.client
import json
import multiprocessing
import os
import pathlib
import secrets
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import requests
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from compare import start_server  # noqa: E402

TICK = 100.0  # clock ticks per second of /proc/<pid>/stat (Linux's USER_HZ)


def counter_library():
    """Builds count_pbkdf2.so into a temporary folder; returns its path."""
    out = pathlib.Path(tempfile.mkdtemp(prefix="tidewell-guess-bench-")) / "count_pbkdf2.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", str(out), str(HERE / "count_pbkdf2.c"), "-ldl"],
                   check=True)
    return out


def hashes(workdir):
    try:
        return int((workdir / "pbkdf2.count").read_text().strip() or 0)
    except FileNotFoundError:
        return 0


def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def login_body(key, password, usercode="admin"):
    return json.dumps({"usercode": usercode, "password": base64.b64encode(
        key.encrypt(password.encode(), padding.PKCS1v15())).decode()}).encode()


HEADERS = {"XClientType": "lumaweb", "Content-Type": "application/json"}


def post(conn, path, body=b"{}"):
    t0 = time.monotonic()
    conn.request("POST", path, body=body, headers=HEADERS)
    r = conn.getresponse()
    data = r.read()
    return json.loads(data) if data else {}, time.monotonic() - t0


def pct(values, q):
    if not values:
        return None
    values = sorted(values)
    return round(values[min(len(values) - 1, int(len(values) * q))] * 1000, 1)


def spin(port, body, stop, counts, lock):
    """Sends the same login again and again, each on a new connection, until `stop`; counts
    answers by status."""
    while not stop.is_set():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        try:
            conn.request("POST", "/api/v1/auth/login", body=body, headers=dict(HEADERS, Connection="close"))
            status = json.loads(conn.getresponse().read()).get("status")
        except (OSError, http.client.HTTPException, ValueError):
            status = "errors"
        finally:
            conn.close()
        with lock:
            counts[status] = counts.get(status, 0) + 1


def load(port, body, clients, started, stop, out):
    """The clients, in a process of their own so that they do not hold up the measuring
    requests of this one: `clients` threads running spin; puts the counts in `out`."""
    counts, lock, go = {}, threading.Lock(), threading.Event()

    def client():
        go.wait()  # threads that ran at once would slow the start of the rest
        spin(port, body, stop, counts, lock)

    threads = [threading.Thread(target=client) for _ in range(clients)]
    for th in threads:
        th.start()
    go.set()
    started.set()
    for th in threads:
        th.join()
    out.put(counts)


class Load:
    def __init__(self, port, body, clients):
        mp = multiprocessing.get_context("fork")
        self.started, self.stop, self.out = mp.Event(), mp.Event(), mp.Queue()
        self.proc = mp.Process(target=load, args=(port, body, clients, self.started, self.stop, self.out))
        self.proc.start()
        assert self.started.wait(120)
        self.t0 = time.monotonic()

    def finish(self):
        self.stop.set()
        counts = self.out.get(timeout=300)
        self.proc.join(60)
        return counts, time.monotonic() - self.t0


def guess_phase(proc, work, port, wrong, good, guessers, seconds):
    """`guessers` clients send `wrong` for `seconds` while the administrator logs in with `good`
    once a second."""
    c0, h0 = cpu_seconds(proc.pid), hashes(work)
    crowd = Load(port, wrong, guessers)
    deadline = crowd.t0 + seconds
    admin = []
    time.sleep(1)
    while time.monotonic() < deadline - 1:
        one = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        r, t = post(one, "/api/v1/auth/login", good)
        one.close()
        admin.append((r.get("status"), t))
        time.sleep(max(0.0, 1 - t))
    while time.monotonic() < deadline:
        time.sleep(0.05)
    counts, elapsed = crowd.finish()
    cpu = cpu_seconds(proc.pid) - c0
    checked = hashes(work) - h0 - sum(1 for s, _ in admin if s == 0)
    answers = sum(v for k, v in counts.items() if k != "errors")
    return {
        "answers_per_s": round(answers / elapsed, 1),
        "statuses": {str(k): v for k, v in counts.items()},
        "checked_per_s": round(checked / elapsed, 2),
        "server_cores": round(cpu / elapsed, 2),
        "admin_logins": len(admin),
        "admin_ok": sum(1 for s, _ in admin if s == 0),
        "admin_p50_ms": pct([t for _, t in admin], 0.5),
        "admin_max_ms": pct([t for _, t in admin], 1.0),
    }


def start(binary, work, password, preload):
    saved = {k: os.environ.get(k) for k in ("LD_PRELOAD", "TIDEWELL_PBKDF2_COUNT_FILE")}
    os.environ["LD_PRELOAD"] = str(preload)
    os.environ["TIDEWELL_PBKDF2_COUNT_FILE"] = str(work / "pbkdf2.count")
    try:
        return start_server(binary, work, password)
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


def measure(binary, seconds, guessers, held, preload):
    out = {"bin": str(binary)}
    password = "Bench-" + secrets.token_hex(8)

    # 1. Guessing, with the administrator logging in once a second.
    work = pathlib.Path(tempfile.mkdtemp(prefix="tidewell-guess-bench-"))
    proc, url = start(binary, work, password, preload)
    port = int(url.rsplit(":", 1)[1])
    try:
        pem = requests.post(url + "/api/v1/auth/publickey", timeout=30).json()["data"]
        key = serialization.load_pem_public_key(pem.encode())
        good, wrong = login_body(key, password), login_body(key, "wrong-" + secrets.token_hex(4))
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        lat = []
        c0 = cpu_seconds(proc.pid)
        for _ in range(5):
            r, t = post(conn, "/api/v1/auth/login", good)  # also warms the server up
            assert r["status"] == 0, r
            lat.append(t)
        out["idle_login_ms"] = round(statistics.median(lat) * 1000, 1)

        out["guessing"] = guess_phase(proc, work, port, wrong, good, guessers, seconds)
        # The same crowd on another account: the administrator's own account is not throttled.
        db = sqlite3.connect(work / "tidewell.db", timeout=30)
        db.executescript("create temp table t as select * from sysuser where usercode='admin';"
                         "update t set id=10001, usercode='clerk'; insert into sysuser select * from t;")
        db.close()
        time.sleep(5)  # the administrator's back-off window passes
        clerk = login_body(key, "wrong-" + secrets.token_hex(4), "clerk")
        out["other_account"] = guess_phase(proc, work, port, clerk, good, guessers, seconds)
    finally:
        stop(proc, work)

    # 2. /ping while `held` throttled logins are open.
    work = pathlib.Path(tempfile.mkdtemp(prefix="tidewell-guess-bench-"))
    proc, url = start(binary, work, password, preload)
    port = int(url.rsplit(":", 1)[1])
    try:
        pem = requests.post(url + "/api/v1/auth/publickey", timeout=30).json()["data"]
        wrong = login_body(serialization.load_pem_public_key(pem.encode()), "wrong")
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        for _ in range(8):  # into the back-off
            post(conn, "/api/v1/auth/login", wrong)
        held_load = Load(port, wrong, held)
        deadline = held_load.t0 + seconds
        time.sleep(1)
        pings, timeouts = [], 0
        while time.monotonic() < deadline - 1:
            try:
                p = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                pings.append(post(p, "/ping")[1])
                p.close()
            except OSError:
                timeouts += 1
            time.sleep(0.05)
        while time.monotonic() < deadline:
            time.sleep(0.05)
        counts, _ = held_load.finish()
        out["held"] = {"logins": held, "pings": len(pings), "ping_timeouts": timeouts,
                       "ping_p50_ms": pct(pings, 0.5), "ping_p99_ms": pct(pings, 0.99),
                       "ping_max_ms": pct(pings, 1.0), "statuses": {str(k): v for k, v in counts.items()}}
    finally:
        stop(proc, work)
    return out


def stop(proc, work):
    proc.send_signal(signal.SIGINT)
    try:
        proc.wait(timeout=30)
    except Exception:  # noqa: BLE001
        proc.kill()
    shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", action="append", required=True)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--guessers", type=int, default=60)
    ap.add_argument("--held", type=int, default=300)
    a = ap.parse_args()
    rows = []
    preload = counter_library()
    for b in a.bin:
        rows.append(measure(pathlib.Path(b).resolve(), a.seconds, a.guessers, a.held, preload))
        print(json.dumps(rows[-1]), flush=True)
    print(f"\n== {a.guessers} guessers, {a.held} throttled logins held (loopback)")
    names = []
    cols = [[] for _ in rows]
    for phase, title in (("guessing", "on admin"), ("other_account", "on clerk")):
        for key, label in (("answers_per_s", "answers/s"), ("checked_per_s", "checked/s"),
                           ("server_cores", "server cores"), ("admin_ok", "admin ok"),
                           ("admin_logins", "admin tried"), ("admin_p50_ms", "admin p50 ms"),
                           ("admin_max_ms", "admin max ms")):
            names.append(f"{title}: {label}")
            for c, r in zip(cols, rows):
                c.append(r[phase][key])
    for key, label in (("ping_p50_ms", "ping p50 ms"), ("ping_p99_ms", "ping p99 ms"), ("ping_max_ms", "ping max ms"),
                       ("ping_timeouts", "ping timeouts")):
        names.append(f"held: {label}")
        for c, r in zip(cols, rows):
            c.append(r["held"][key])
    print(f"{'':26}" + "".join(f"{pathlib.Path(r['bin']).parent.parent.name + '/' + pathlib.Path(r['bin']).parent.name:>22}" for r in rows))
    for i, n in enumerate(names):
        print(f"{n:26}" + "".join(f"{str(c[i]):>22}" for c in cols))


if __name__ == "__main__":
    main()
