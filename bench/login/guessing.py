"""Password guessing against a real server, for one or more builds side by side.

Three figures per build, each in a fresh server (fresh database, nothing throttled):
  * guessing: G parallel guessers send wrong passwords for the administrator's account, as fast
    as their answers come back, for S seconds. Reported: answers per second and passwords
    actually checked per second, estimated from the server's CPU time divided by the CPU time of
    one login measured beforehand (every check is one PBKDF2 run; a refused attempt costs next to
    nothing), and the cores the server used;
  * the administrator's own login, tried once a second with the right password while the
    guessers run: its latency and how many of those logins succeeded;
  * /ping latency (p50, p99, max; one probe every 50 ms) while H logins on an account in its
    back-off are kept open at once (each client sends its next attempt as soon as it is answered).

Everything runs on loopback, so the client address is the machine itself and only the account
is counted. Prints one JSON line per build, then a side-by-side table.

    guessing.py --bin before/tidewell --bin after/tidewell [--seconds 20] [--guessers 60] [--held 300]
"""
import argparse
import base64
import http.client
import json
import pathlib
import secrets
import shutil
import signal
import statistics
import sys
import tempfile
import threading
import time

import requests
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from compare import start_server  # noqa: E402

TICK = 100.0  # clock ticks per second of /proc/<pid>/stat (Linux's USER_HZ)


def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def login_body(key, password):
    return json.dumps({"usercode": "admin", "password": base64.b64encode(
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


def spin(port, body, deadline, counts, lock):
    """Sends the same login again and again until the deadline; counts answers by status."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    while time.monotonic() < deadline:
        try:
            r, _ = post(conn, "/api/v1/auth/login", body)
        except (OSError, http.client.HTTPException):
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
            with lock:
                counts["errors"] = counts.get("errors", 0) + 1
            continue
        with lock:
            counts[r.get("status")] = counts.get(r.get("status"), 0) + 1


def measure(binary, seconds, guessers, held):
    out = {"bin": str(binary)}
    password = "Bench-" + secrets.token_hex(8)

    # 1. Guessing, with the administrator logging in once a second.
    work = pathlib.Path(tempfile.mkdtemp(prefix="tidewell-guess-bench-"))
    proc, url = start_server(binary, work, password)
    port = int(url.rsplit(":", 1)[1])
    try:
        pem = requests.post(url + "/api/v1/auth/publickey", timeout=30).json()["data"]
        key = serialization.load_pem_public_key(pem.encode())
        good, wrong = login_body(key, password), login_body(key, "wrong-" + secrets.token_hex(4))
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        lat = []
        c0 = cpu_seconds(proc.pid)
        for _ in range(5):
            r, t = post(conn, "/api/v1/auth/login", good)
            assert r["status"] == 0, r
            lat.append(t)
        per_login = (cpu_seconds(proc.pid) - c0) / 5
        out["idle_login_ms"] = round(statistics.median(lat) * 1000, 1)

        counts, lock = {}, threading.Lock()
        c0, t0 = cpu_seconds(proc.pid), time.monotonic()
        deadline = t0 + seconds
        threads = [threading.Thread(target=spin, args=(port, wrong, deadline, counts, lock)) for _ in range(guessers)]
        for th in threads:
            th.start()
        admin = []
        time.sleep(1)
        while time.monotonic() < deadline - 1:
            r, t = post(conn, "/api/v1/auth/login", good)
            admin.append((r.get("status"), t))
            time.sleep(max(0.0, 1 - t))
        for th in threads:
            th.join()
        elapsed = time.monotonic() - t0
        cpu = cpu_seconds(proc.pid) - c0
        answers = sum(v for k, v in counts.items() if k != "errors")
        out["guessing"] = {
            "answers_per_s": round(answers / elapsed, 1),
            "statuses": {str(k): v for k, v in counts.items()},
            "checked_per_s_est": round(cpu / per_login / elapsed, 2),
            "server_cores": round(cpu / elapsed, 2),
            "admin_logins": len(admin),
            "admin_ok": sum(1 for s, _ in admin if s == 0),
            "admin_p50_ms": pct([t for _, t in admin], 0.5),
            "admin_max_ms": pct([t for _, t in admin], 1.0),
        }
    finally:
        stop(proc, work)

    # 2. /ping while `held` throttled logins are open.
    work = pathlib.Path(tempfile.mkdtemp(prefix="tidewell-guess-bench-"))
    proc, url = start_server(binary, work, password)
    port = int(url.rsplit(":", 1)[1])
    try:
        pem = requests.post(url + "/api/v1/auth/publickey", timeout=30).json()["data"]
        wrong = login_body(serialization.load_pem_public_key(pem.encode()), "wrong")
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        for _ in range(8):  # into the back-off
            post(conn, "/api/v1/auth/login", wrong)
        counts, lock = {}, threading.Lock()
        deadline = time.monotonic() + seconds
        threads = [threading.Thread(target=spin, args=(port, wrong, deadline, counts, lock)) for _ in range(held)]
        for th in threads:
            th.start()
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
        for th in threads:
            th.join()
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
    for b in a.bin:
        rows.append(measure(pathlib.Path(b).resolve(), a.seconds, a.guessers, a.held))
        print(json.dumps(rows[-1]), flush=True)
    print(f"\n== {a.guessers} guessers on one account, {a.held} throttled logins held (loopback)")
    names = ["answers/s", "checked/s (est.)", "server cores", "admin ok/tried", "admin p50 ms", "admin max ms",
             "ping p50 ms", "ping p99 ms", "ping max ms", "ping timeouts"]
    cols = []
    for r in rows:
        g, h = r["guessing"], r["held"]
        cols.append([g["answers_per_s"], g["checked_per_s_est"], g["server_cores"],
                     f"{g['admin_ok']}/{g['admin_logins']}", g["admin_p50_ms"], g["admin_max_ms"],
                     h["ping_p50_ms"], h["ping_p99_ms"], h["ping_max_ms"], h["ping_timeouts"]])
    print(f"{'':18}" + "".join(f"{pathlib.Path(r['bin']).parent.name:>16}" for r in rows))
    for i, n in enumerate(names):
        print(f"{n:18}" + "".join(f"{str(c[i]):>16}" for c in cols))


if __name__ == "__main__":
    main()
