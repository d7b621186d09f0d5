"""Login round trips against a running server, by C concurrent clients for a fixed time.

Each client logs in the way the browser does (the password encrypted once with the server's
public key beforehand, as a browser would reuse it) and counts complete answers with status 0.
Prints one JSON line: {"clients":C,"logins":N,"seconds":S,"per_second":R,"p50_ms":..,"p99_ms":..}

    login_client.py --url http://127.0.0.1:PORT --password PW [--clients C] [--seconds S]
"""
import argparse
import base64
import http.client
import json
import statistics
import threading
import time
import urllib.parse

import requests
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--clients", type=int, default=1)
    ap.add_argument("--seconds", type=float, default=10)
    a = ap.parse_args()

    pem = requests.post(a.url + "/api/v1/auth/publickey", timeout=30).json()["data"]
    key = serialization.load_pem_public_key(pem.encode())
    body = {"usercode": "admin",
            "password": base64.b64encode(key.encrypt(a.password.encode(), padding.PKCS1v15())).decode()}
    payload = json.dumps(body).encode()
    headers = {"XClientType": "lumaweb", "Content-Type": "application/json"}
    target = urllib.parse.urlsplit(a.url)
    times, failures = [], []
    lock = threading.Lock()
    start = time.monotonic()
    deadline = start + a.seconds

    def client():
        # http.client sends request line, headers and a bytes body in one write, as a browser
        # does; a client that writes the body separately adds a delayed-ACK wait of its own.
        conn = http.client.HTTPConnection(target.hostname, target.port, timeout=60)
        while time.monotonic() < deadline:
            t0 = time.monotonic()
            conn.request("POST", "/api/v1/auth/login", body=payload, headers=headers)
            r = json.loads(conn.getresponse().read())
            t1 = time.monotonic()
            with lock:
                (times if r["status"] == 0 else failures).append(t1 - t0)

    workers = [threading.Thread(target=client) for _ in range(a.clients)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    elapsed = time.monotonic() - start
    times.sort()
    out = {"clients": a.clients, "logins": len(times), "failures": len(failures), "seconds": round(elapsed, 3),
           "per_second": round(len(times) / elapsed, 3),
           "p50_ms": round(statistics.median(times) * 1000, 1) if times else None,
           "p99_ms": round(times[min(len(times) - 1, int(len(times) * 0.99))] * 1000, 1) if times else None}
    print(json.dumps(out))


if __name__ == "__main__":
    main()
