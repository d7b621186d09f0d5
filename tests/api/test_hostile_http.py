"""Crafted requests against the HTTP layer: deep JSON, bodies over their route's limit, framing
conflicts, a stranger's large document body, slowly trickling request heads and bodies, idle
kept-alive connections, more connections from one address than allowed, cross-origin reads,
forged forwarding headers, the security headers and folder listings.
Each case checks the answer and that the server goes on serving."""
import base64
import json
import re
import select
import socket
import sqlite3
import sys
import time

import pytest
import requests
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding

from conftest import ADMIN_PASSWORD, REPO, Server, outward_address

sys.path.insert(0, str(REPO / "tests" / "fixtures"))
from fake_provider import FakeProvider  # noqa: E402

BODY_LIMIT = 64 * 1024          # every API route without a larger limit of its own
PER_ADDRESS_CONNECTIONS = 64    # open connections allowed from one non-loopback address
HEAD_DEADLINE = 10              # seconds for a whole request head
BAD_PARAM = (1001, "请求参数错误")


@pytest.fixture(scope="module")
def srv(tmp_path_factory):
    s = Server(tmp_path_factory.mktemp("hostile"))
    s.start({})
    yield s
    if s.proc and s.proc.poll() is None:
        s.stop()


def admin_login(s):
    """The administrator's token, logged in as a browser does it."""
    pem = s.post("/api/v1/auth/publickey", client=None).json()["data"]
    key = serialization.load_pem_public_key(pem.encode())
    password = base64.b64encode(key.encrypt(ADMIN_PASSWORD.encode(), padding.PKCS1v15())).decode()
    r = s.post("/api/v1/auth/login", {"usercode": "admin", "password": password}).json()
    assert r["status"] == 0, r
    return r["data"]


@pytest.fixture(scope="module")
def token(srv):
    return admin_login(srv)


def nested(depth):
    return "[" * depth + "]" * depth


def still_serves(s):
    assert s.proc.poll() is None, f"server exited with {s.proc.returncode}"
    assert s.post("/api/v1/pub/ping").json()["code"] == 1000


def connect(s, timeout=15, host="127.0.0.1"):
    return socket.create_connection((host, s.port), timeout=timeout)


def read_all(c):
    """Everything until the server closes (or the socket's time-out passes)."""
    out = b""
    try:
        while True:
            piece = c.recv(65536)
            if not piece:
                break
            out += piece
    except (socket.timeout, ConnectionResetError):
        pass
    return out


def read_answer(c):
    """One answer with a Content-Length, leaving the connection open."""
    out = b""
    while b"\r\n\r\n" not in out:
        piece = c.recv(65536)
        assert piece, out
        out += piece
    head, _, body = out.partition(b"\r\n\r\n")
    length = int(next(line.split(b":", 1)[1] for line in head.split(b"\r\n")
                      if line.lower().startswith(b"content-length:")))
    while len(body) < length:
        piece = c.recv(65536)
        assert piece, out
        body += piece
    return head + b"\r\n\r\n" + body


def exchange(s, raw):
    with connect(s) as c:
        try:
            c.sendall(raw)
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused before everything was sent: the answer is still there to read
        return read_all(c)


# --- deep JSON ---------------------------------------------------------------------------------
DEEP = nested(30000)  # 60,000 bytes: within the body limit, far beyond any record's nesting


# Each body would bind without the deep value (unknown keys are ignored), so only the nesting
# check gives the 1001 answer.
@pytest.mark.smoke
@pytest.mark.parametrize("path,body,with_token", [
    ("/api/v1/auth/login", '{"usercode":"admin","password":"x","pad":' + DEEP + '}', False),
    ("/api/v1/auth/login", '{"usercode":"admin","password":"x","pad":' + nested(65) + '}', False),
    ("/api/v1/auth/login", '{"usercode":' + DEEP + ',"password":"x"}', False),
    ("/api/v1/user/modifyprofile", '{"id":1,"username":"admin","pad":' + DEEP + '}', True),
    ("/api/v1/udw/add", '{"word":"深层","pad":' + DEEP + '}', True),
    ("/api/v1/land/modify", '{"pad":' + DEEP + '}', True),
], ids=["login", "login-65-levels", "login-usercode", "modifyprofile", "udw-add", "land-modify"])
def test_deep_json_fails_to_bind(srv, token, path, body, with_token):
    r = srv.post(path, body.encode(), token=token if with_token else None)
    assert r.status_code == 200
    env = r.json()
    assert (env["code"], env["msg"]) == BAD_PARAM, env
    still_serves(srv)


@pytest.mark.smoke
def test_the_crafted_login_no_longer_kills_the_server(srv):
    # The request of the review: 400 KB of brackets, over the login route's body limit.
    body = '{"usercode":' + nested(200000) + ',"password":"x"}'
    try:
        r = srv.post("/api/v1/auth/login", body.encode())
        assert r.status_code == 413
    except Exception as e:  # the server may close while the body is still being sent
        assert "Connection" in type(e).__name__ or "Connection" in str(e), e
    still_serves(srv)


# --- bodies over the limit, framing conflicts --------------------------------------------------
PING = b"POST /api/v1/pub/ping HTTP/1.1\r\nHost: t\r\n"
SMUGGLED = b"GET /api/v1/smuggled HTTP/1.1\r\nHost: t\r\n\r\n"


def chunked(total, size=8192):
    out = b""
    while total > 0:
        n = min(size, total)
        out += b"%x\r\n" % n + b"a" * n + b"\r\n"
        total -= n
    return out + b"0\r\n\r\n"


@pytest.mark.smoke
@pytest.mark.parametrize("raw,status", [
    # declared above the limit: refused before the body is sent at all
    (b"POST /api/v1/auth/login HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n" % (BODY_LIMIT + 1), 413),
    (b"POST /api/v1/auth/login HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999999999999999\r\n\r\n", 413),
    # chunked: cut where it passes the limit
    (b"POST /api/v1/auth/login HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
     + chunked(BODY_LIMIT + 8192), 413),
    # a chunk-size line that never ends
    (b"POST /api/v1/auth/login HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;"
     + b"x" * (4 * BODY_LIMIT), 413),
    # the body's length stated two ways: the smuggled request behind it is never answered
    (PING + b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + SMUGGLED, 400),
    (PING + b"Transfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n0\r\n\r\n" + SMUGGLED, 400),
    (PING + b"Content-Length: 0\r\nContent-Length: 44\r\n\r\n" + SMUGGLED, 400),
    (PING + b"Content-Length: 44, 0\r\n\r\n" + SMUGGLED, 400),
    (PING + b"Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n" + SMUGGLED, 400),
    # lengths that are not plain digits, header names with a blank before the colon
    (PING + b"Content-Length: +5\r\n\r\nabcde" + SMUGGLED, 400),
    (PING + b"Content-Length: -1\r\n\r\n" + SMUGGLED, 400),
    (PING + b"Content-Length:  5x\r\n\r\nabcde" + SMUGGLED, 400),
    (PING + b"Content-Length: 0x10\r\n\r\n" + SMUGGLED, 400),
    (PING + b"Content-Length:\r\n\r\n" + SMUGGLED, 400),
    (PING + b"Content-Length: 5 5\r\n\r\nabcde" + SMUGGLED, 400),
    (PING + b"Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n" + SMUGGLED, 400),
    (PING + b"Content-Length : 44\r\n\r\n" + SMUGGLED, 400),
    (PING + b"X-A: 1\r\n Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + SMUGGLED, 400),
], ids=["declared", "declared-huge", "chunked", "endless-chunk-line", "cl-te", "te-cl", "two-cl",
        "cl-list", "te-list", "cl-plus", "cl-minus", "cl-trailing-x", "cl-hex", "cl-empty", "cl-two-numbers",
        "te-blank-before-colon", "cl-blank-before-colon", "te-folded"])
def test_refused_bodies_close_the_connection(srv, raw, status):
    answer = exchange(srv, raw)
    assert answer.startswith(b"HTTP/1.1 %d " % status), answer[:200]
    assert b"Connection: close" in answer.split(b"\r\n\r\n")[0], answer[:200]
    assert answer.count(b"HTTP/1.1 ") == 1, answer  # the connection closed after one answer
    still_serves(srv)


@pytest.mark.smoke
def test_bodies_within_the_limit_are_read(srv):
    body = b'{"pad":"' + b"a" * (BODY_LIMIT - 10) + b'"}'
    assert len(body) == BODY_LIMIT
    raw = PING + b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body
    answer = exchange(srv, raw)
    assert answer.startswith(b"HTTP/1.1 200 "), answer[:200]
    raw = PING + b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunked(BODY_LIMIT)
    answer = exchange(srv, raw)
    assert answer.startswith(b"HTTP/1.1 200 "), answer[:200]


@pytest.mark.smoke
def test_heads_with_too_many_lines_are_refused(srv):
    raw = PING + b"a:b\r\n" * 200 + b"Content-Length: 0\r\n\r\n"
    answer = exchange(srv, raw)
    assert answer.startswith(b"HTTP/1.1 431 "), answer[:200]
    still_serves(srv)


# --- large bodies only with a token --------------------------------------------------------------
DOCUMENT_LIMIT = 48 * 1024 * 1024   # the document routes' limit, for token holders
BODY_FLOOR = 10                     # seconds any body may take; more at 64 KiB/s for large ones
KN_ADD = b"POST /api/v1/kn/add HTTP/1.1\r\nHost: t\r\nXClientType: lumaweb\r\nContent-Type: application/json\r\n"


@pytest.mark.smoke
@pytest.mark.parametrize("authorization", [None, b"Bearer not.a.token", b"Bearer", b"Basic YWRtaW46eA=="],
                         ids=["no-token", "bad-token", "bearer-alone", "basic"])
def test_a_strangers_large_body_is_refused_before_it_is_read(srv, authorization):
    head = KN_ADD + (b"Authorization: " + authorization + b"\r\n" if authorization else b"")
    with connect(srv, timeout=5) as c:
        # Only the head is sent: the answer must come without any of the 48 MB.
        c.sendall(head + b"Content-Length: %d\r\n\r\n" % DOCUMENT_LIMIT)
        answer = read_all(c)
    assert answer.startswith(b"HTTP/1.1 413 "), answer[:200]
    assert b"Connection: close" in answer.split(b"\r\n\r\n")[0], answer[:200]
    still_serves(srv)


@pytest.mark.smoke
def test_bodies_on_the_document_routes_with_and_without_a_token(srv, token):
    # A small body without a token reaches the route's own token check, as before.
    env = srv.post("/api/v1/kn/add", {"name": "x"}).json()
    assert env["code"] == 1101, env
    env = srv.post("/api/v1/kn/add", {"name": "x"}, token="not.a.token").json()
    assert env["code"] == 1100, env
    # With a valid token a body far above the small limit is read and reaches the handler.
    for path in ("/api/v1/kn/add", "/api/v1/kn/edit"):
        r = srv.post(path, {"pad": "a" * (2 * 1024 * 1024)}, token=token)
        assert r.status_code == 200, (path, r.status_code)
        assert "code" in r.json()
    still_serves(srv)


# --- slow bodies ---------------------------------------------------------------------------------
@pytest.mark.parametrize("head,piece", [
    (b"Content-Length: 100\r\n\r\n", b"a"),
    (b"Transfer-Encoding: chunked\r\n\r\n", b"1\r\na\r\n"),
], ids=["declared", "chunked"])
def test_a_slow_body_is_cut_at_its_deadline(srv, head, piece):
    # A piece of the body every 2 s: each read is quick, the body never ends.
    c = connect(srv, timeout=30)
    start = time.monotonic()
    c.sendall(PING + head)
    answer = b""
    for _ in range(20):
        ready, _, _ = select.select([c], [], [], 2)
        if ready:
            answer = read_all(c)
            break
        try:
            c.sendall(piece)
        except (BrokenPipeError, ConnectionResetError):
            break
    took = time.monotonic() - start
    c.close()
    assert answer.startswith(b"HTTP/1.1 408 "), answer[:200]
    assert b"Connection: close" in answer.split(b"\r\n\r\n")[0], answer[:200]
    assert BODY_FLOOR - 1 <= took < BODY_FLOOR + 5, took
    still_serves(srv)


# --- idle connections --------------------------------------------------------------------------
WORKERS = 256  # the server's most worker threads


def test_idle_kept_alive_connections_do_not_block_new_requests(srv):
    ping = PING + b"Content-Length: 0\r\n\r\n"
    idle = []
    try:
        # More idle kept-alive connections than workers, each after one request.
        for _ in range(WORKERS + 44):
            c = connect(srv, timeout=10)
            idle.append(c)
            c.sendall(ping)
            answer = read_answer(c)
            assert answer.startswith(b"HTTP/1.1 200 "), answer[:200]
        start = time.monotonic()
        still_serves(srv)
        # Well short of the 5 s an idle connection would hold a worker for.
        assert time.monotonic() - start < 3
        # An idle one is served again.
        idle[0].sendall(PING + b"Content-Length: 0\r\nConnection: close\r\n\r\n")
        assert read_all(idle[0]).startswith(b"HTTP/1.1 200 ")
    finally:
        for c in idle:
            c.close()


# --- slow heads, connections per address -------------------------------------------------------
def test_a_slow_head_is_cut_at_the_deadline(srv):
    # One header line every 3 s: each read is quick, but the head never ends.
    c = connect(srv, timeout=30)
    start = time.monotonic()
    c.sendall(PING)
    answer = b""
    for i in range(20):
        ready, _, _ = select.select([c], [], [], 3)
        if ready:
            answer = read_all(c)
            break
        try:
            c.sendall(b"X-Slow-%d: 1\r\n" % i)
        except (BrokenPipeError, ConnectionResetError):
            break
    took = time.monotonic() - start
    c.close()
    assert answer.startswith(b"HTTP/1.1 408 "), answer[:200]
    assert HEAD_DEADLINE - 1 <= took < HEAD_DEADLINE + 10, took
    still_serves(srv)


@pytest.mark.smoke
def test_connections_over_the_per_address_cap_are_refused(srv):
    host = outward_address()
    if host is None:
        pytest.skip("this machine has no non-loopback IPv4 address")
    # Loopback is not capped: more than the cap from there are all served.
    local = [connect(srv) for _ in range(PER_ADDRESS_CONNECTIONS + 8)]
    try:
        local[-1].sendall(PING + b"Content-Length: 0\r\nConnection: close\r\n\r\n")
        assert read_all(local[-1]).startswith(b"HTTP/1.1 200 ")
    finally:
        for c in local:
            c.close()
    held = [connect(srv, host=host) for _ in range(PER_ADDRESS_CONNECTIONS)]
    try:
        # Each held connection is open at the server (accepted in order) before the next try.
        for _ in range(3):
            with connect(srv, timeout=5, host=host) as extra:
                start = time.monotonic()
                answer = read_all(extra)
                assert time.monotonic() - start < 3
            assert answer.startswith(b"HTTP/1.1 429 "), answer[:200]
        # A held connection is still served.
        held[0].sendall(PING + b"Content-Length: 0\r\nConnection: close\r\n\r\n")
        assert read_all(held[0]).startswith(b"HTTP/1.1 200 ")
    finally:
        for c in held:
            c.close()
    deadline = time.monotonic() + 10
    while True:  # the slots come free as the server sees the connections close
        try:
            still_serves(srv)
            break
        except Exception:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


# --- cross-origin reads ------------------------------------------------------------------------
LISTED_ORIGIN = "http://portal.example"
CORS_HEADERS = ("Access-Control-Allow-Origin", "Access-Control-Allow-Methods", "Access-Control-Allow-Headers",
                "Access-Control-Expose-Headers", "Access-Control-Max-Age", "Access-Control-Allow-Credentials")


@pytest.fixture(scope="module")
def cors_srv(tmp_path_factory):
    s = Server(tmp_path_factory.mktemp("cors"))
    s.start({"cors_origins": [LISTED_ORIGIN, "https://kb.example:8443"]})
    yield s
    if s.proc and s.proc.poll() is None:
        s.stop()


@pytest.mark.smoke
@pytest.mark.parametrize("listing,method,path,origin,allowed", [
    # nothing listed (the default): no page of another origin reads anything
    ("none", "OPTIONS", "/api/v1/kn/list", "http://evil.example", False),
    ("none", "POST", "/api/v1/land/get", "http://evil.example", False),
    ("none", "POST", "/api/v1/land/get", LISTED_ORIGIN, False),
    ("none", "GET", "/", "http://evil.example", False),
    # listed origins only, compared as scheme://host[:port]
    ("listed", "OPTIONS", "/api/v1/kn/list", LISTED_ORIGIN, True),
    ("listed", "POST", "/api/v1/land/get", LISTED_ORIGIN, True),
    ("listed", "POST", "/api/v1/land/get", "HTTP://PORTAL.example", True),
    ("listed", "POST", "/api/v1/land/get", "https://kb.example:8443", True),
    ("listed", "OPTIONS", "/api/v1/kn/list", "http://evil.example", False),
    ("listed", "POST", "/api/v1/land/get", "http://evil.example", False),
    ("listed", "POST", "/api/v1/land/get", "https://portal.example", False),
    ("listed", "POST", "/api/v1/land/get", "http://portal.example:8080", False),
    ("listed", "POST", "/api/v1/land/get", "http://portal.example.evil.example", False),
    ("listed", "POST", "/api/v1/land/get", "https://kb.example", False),
    ("listed", "POST", "/api/v1/land/get", "null", False),
], ids=lambda v: v if isinstance(v, str) and len(v) < 24 else None)
def test_cors_answers_listed_origins_only(srv, cors_srv, listing, method, path, origin, allowed):
    s = cors_srv if listing == "listed" else srv
    r = requests.request(method, s.url(path), headers={"Origin": origin, "XClientType": "lumaweb"}, timeout=30)
    assert r.status_code == 200
    if method == "OPTIONS":
        assert r.content == b""  # a preflight ends at once, listed or not
    elif path.startswith("/api/"):
        assert r.json()["code"] == 1000
    if allowed:
        assert r.headers["Access-Control-Allow-Origin"] == origin
        assert r.headers["Access-Control-Allow-Credentials"] == "true"
    else:
        assert not [h for h in CORS_HEADERS if h in r.headers], dict(r.headers)
    assert (r.headers.get("Vary") == "Origin") == (listing == "listed")
    still_serves(s)


# --- the client address behind proxies ---------------------------------------------------------
def ping_from(s, host, extra_headers, tag):
    """A ping sent from host with the given header lines; the request log entry it made."""
    raw = (b"POST /api/v1/pub/ping?probe=%s HTTP/1.1\r\nHost: t\r\n" % tag.encode()
           + b"".join(b"%s: %s\r\n" % (k.encode(), v.encode()) for k, v in extra_headers)
           + b"Content-Length: 0\r\nConnection: close\r\n\r\n")
    with connect(s, host=host) as c:
        c.sendall(raw)
        answer = read_all(c)
    assert answer.startswith(b"HTTP/1.1 200 "), answer[:200]
    assert b'"code":1000' in answer
    return s.wait_log(lambda e: e.get("M") == "/api/v1/pub/ping" and e.get("query") == f"probe={tag}")


FORGED = "203.0.113.7"


@pytest.mark.smoke
@pytest.mark.parametrize("peer,headers,client", [
    # a stranger's forwarding headers are not believed: the socket's address is the client
    ("outward", [("X-Forwarded-For", FORGED)], "peer"),
    ("outward", [("X-Real-IP", FORGED)], "peer"),
    ("outward", [("X-Forwarded-For", f"{FORGED}, 127.0.0.1")], "peer"),
    ("outward", [("X-Forwarded-For", "127.0.0.1")], "peer"),
    # from a trusted proxy (loopback by default) the address it saw is the client
    ("loopback", [("X-Forwarded-For", FORGED)], FORGED),
    ("loopback", [("X-Real-IP", FORGED)], FORGED),
    # what the client itself put in front of the proxy's entry is not believed
    ("loopback", [("X-Forwarded-For", f"198.51.100.1, {FORGED}")], FORGED),
    ("loopback", [("X-Forwarded-For", "198.51.100.1"), ("X-Forwarded-For", FORGED)], FORGED),
    # trusted hops are skipped from the right
    ("loopback", [("X-Forwarded-For", f"{FORGED}, 127.0.0.1, ::1")], FORGED),
    # a list that cannot be read is no evidence at all
    ("loopback", [("X-Forwarded-For", f"{FORGED}:4000")], "peer"),
    ("loopback", [("X-Forwarded-For", f"unknown, {FORGED}"), ("X-Real-IP", FORGED)], "peer"),
], ids=["xff", "x-real-ip", "xff-via-loopback", "xff-loopback", "proxied", "proxied-real-ip",
        "proxied-forged-left", "proxied-two-lines", "proxied-trusted-hops", "proxied-port", "proxied-garbage"])
def test_forwarding_headers_are_believed_from_trusted_proxies_only(srv, peer, headers, client):
    host = "127.0.0.1"
    if peer == "outward":
        host = outward_address()
        if host is None:
            pytest.skip("this machine has no non-loopback IPv4 address")
    tag = f"{peer}-{abs(hash(repr(headers)))}"
    entry = ping_from(srv, host, headers, tag)
    assert entry["ip"] == (host if client == "peer" else client), entry
    still_serves(srv)


@pytest.mark.sqlite_file
def test_the_chat_log_records_the_address_behind_trusted_proxies_only(make_server):
    host = outward_address()
    if host is None:
        pytest.skip("this machine has no non-loopback IPv4 address")
    fake = FakeProvider().start()
    s = make_server()
    try:
        s.start({"deepseek_base_url": fake.url}, env={"NO_PROXY": "*", "no_proxy": "*"})
        token = admin_login(s)
        settings = s.post("/api/v1/ds/detail", token=token).json()["data"]
        settings["apikey"] = "sk-test-0123456789abcdef"
        assert s.post("/api/v1/ds/modify", settings, token=token).json()["status"] == 0
        asked = [(host, "from a stranger"), ("127.0.0.1", "through the proxy")]
        for peer, question in asked:
            body = json.dumps({"question": question, "history": []}).encode()
            raw = (b"POST /api/v1/chat/qa HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                   b"X-Forwarded-For: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                   % (FORGED.encode(), len(body)) + body)
            with connect(s, host=peer) as c:
                c.sendall(raw)
                answer = read_all(c)
            assert answer.startswith(b"HTTP/1.1 200 ") and b"data:" in answer, answer[:300]
        deadline = time.monotonic() + 10
        rows = []
        while len(rows) < len(asked) and time.monotonic() < deadline:
            with sqlite3.connect(s.dir / "tidewell.db") as conn:
                rows = conn.execute("select question, fromip from chatlog order by id").fetchall()
            time.sleep(0.05)
        assert rows == [("from a stranger", host), ("through the proxy", FORGED)], rows
        still_serves(s)
    finally:
        s.stop()
        fake.stop()


@pytest.mark.smoke
def test_a_listed_proxy_elsewhere_is_believed(make_server):
    host = outward_address()
    if host is None:
        pytest.skip("this machine has no non-loopback IPv4 address")
    s = make_server()
    s.start({"trusted_proxies": [f"{host}/32"]})
    assert ping_from(s, host, [("X-Forwarded-For", FORGED)], "listed")["ip"] == FORGED
    # loopback is no longer trusted once the list names only the other proxy
    assert ping_from(s, "127.0.0.1", [("X-Forwarded-For", FORGED)], "unlisted")["ip"] == "127.0.0.1"
    still_serves(s)
    s.stop()


@pytest.mark.parametrize("setting,value,named", [
    ("trusted_proxies", ["127.0.0.0/8", "10.0.0.0/33"], "10.0.0.0/33"),
    ("trusted_proxies", ["proxy.local"], "proxy.local"),
    ("cors_origins", ["https://portal.example/"], "https://portal.example/"),
    ("cors_origins", ["*"], '"*"'),
])
def test_bad_exposure_settings_stop_the_start(make_server, setting, value, named):
    s = make_server()
    s.start({setting: value}, wait=False)
    assert s.wait_exit(timeout=60) is not None
    entry = s.wait_log(lambda e: e.get("M") == "init router failed:")
    assert entry["L"] == "ERROR" and setting in entry["error"] and named in entry["error"], entry


# --- security headers, folders -----------------------------------------------------------------
@pytest.mark.smoke
@pytest.mark.parametrize("method,path,status", [
    ("POST", "/api/v1/pub/ping", 200),
    ("POST", "/api/v1/kn/list", 200),           # refused for want of a token
    ("POST", "/api/v1/chat/qa", 200),           # a streamed answer
    ("OPTIONS", "/api/v1/kn/list", 200),
    ("POST", "/ping", 200),
    ("GET", "/", 200),
    ("GET", "/private/dashboard", 200),        # a client route: the entry page
    ("GET", "/robots.txt", 200),
    ("GET", "/index.html", 301),
    ("POST", "/api/v1/pub/ping/", 307),
    ("GET", "/static/js/", 404),
    ("POST", "/api/v1/land/get", 413),          # refused by the transport before routing
])
def test_every_answer_carries_the_security_headers(srv, method, path, status):
    body = {"json": {"question": "?"}} if method == "POST" else {}
    if status == 413:
        body = {"data": b"x" * (80 * 1024)}
    r = requests.request(method, srv.url(path), headers={"XClientType": "lumaweb"}, allow_redirects=False,
                         timeout=30, **body)
    assert r.status_code == status
    csp = r.headers["Content-Security-Policy"]
    assert "script-src 'self';" in csp and "frame-ancestors 'none'" in csp and "'unsafe-eval'" not in csp, csp
    assert r.headers["X-Content-Type-Options"] == "nosniff"
    assert r.headers["X-Frame-Options"] == "DENY"
    assert r.headers["Referrer-Policy"] == "same-origin"
    still_serves(srv)


@pytest.mark.smoke
def test_folders_of_the_front_end_do_not_list_their_files(srv):
    page = srv.get("/").text
    scripts = re.findall(r'src="(/static/js/[^"]+)"', page)
    assert scripts, page
    name = scripts[0].rsplit("/", 1)[1]
    for folder in ("/static/js/", "/static/js", "/static/", "/static", "/static/css/", "/static/img/"):
        for method in ("GET", "HEAD"):
            r = requests.request(method, srv.url(folder), allow_redirects=False, timeout=30)
            assert r.status_code == 404, (method, folder)
            assert "Location" not in r.headers
            assert name.encode() not in r.content and b"<a href" not in r.content, (folder, r.content[:200])
    assert srv.get(scripts[0]).status_code == 200
    still_serves(srv)
