"""Crafted requests against the HTTP layer: deep JSON, bodies over their route's limit, framing
conflicts, a stranger's large document body, slowly trickling request heads and bodies, idle
kept-alive connections and more connections from one address than allowed.
Each case checks the answer and that the server goes on serving."""
import base64
import select
import socket
import time

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding

from conftest import ADMIN_PASSWORD, Server, outward_address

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


@pytest.fixture(scope="module")
def token(srv):
    """The administrator's token, logged in as a browser does it."""
    pem = srv.post("/api/v1/auth/publickey", client=None).json()["data"]
    key = serialization.load_pem_public_key(pem.encode())
    password = base64.b64encode(key.encrypt(ADMIN_PASSWORD.encode(), padding.PKCS1v15())).decode()
    r = srv.post("/api/v1/auth/login", {"usercode": "admin", "password": password}).json()
    assert r["status"] == 0, r
    return r["data"]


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
        assert time.monotonic() - start < 1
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
