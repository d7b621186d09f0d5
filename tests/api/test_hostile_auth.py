"""Crafted requests against the accounts and dictionary routes: password fields of many RSA
blocks, blocks that do not decrypt, empty or repeated new passwords, over-long dictionary words,
a weak signing key, password guessing, and files readable by others. Each case checks the
answer, that nothing was stored, and that the server goes on serving."""
import base64
import multiprocessing
import os
import stat
import threading
import time

import pytest
import requests
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding

from conftest import ADMIN_PASSWORD, Server, outward_address

BLOCK = 256                 # bytes of one RSA block of the server's 2048-bit key
MAX_BLOCKS = 4              # blocks accepted in one password field
MAX_WORD = 64               # code points of the longest dictionary word
FREE_FAILURES = 5           # wrong passwords answered at once before the back-off starts
FIRST_DELAY = 0.25          # seconds of the first back-off window
WORD_TOO_LONG = {"word": f"word长度不能超过{MAX_WORD}个字符"}


@pytest.fixture(scope="module")
def srv(tmp_path_factory):
    s = Server(tmp_path_factory.mktemp("hostile-auth"))
    s.start({})
    yield s
    if s.proc and s.proc.poll() is None:
        s.stop()


def public_key(s):
    pem = s.post("/api/v1/auth/publickey", client=None).json()["data"]
    return serialization.load_pem_public_key(pem.encode())


def enc_bytes(s, text):
    return public_key(s).encrypt(text.encode(), padding.PKCS1v15())


def enc(s, text):
    return base64.b64encode(enc_bytes(s, text)).decode()


def login(s, usercode, password_field):
    return s.post("/api/v1/auth/login", {"usercode": usercode, "password": password_field}).json()


@pytest.fixture(scope="module")
def token(srv):
    r = login(srv, "admin", enc(srv, ADMIN_PASSWORD))
    assert r["status"] == 0, r
    return r["data"]


def still_serves(s):
    assert s.proc.poll() is None, f"server exited with {s.proc.returncode}"
    assert s.post("/api/v1/pub/ping").json()["code"] == 1000


def envelope(r):
    return (r["code"], r["status"], r["msg"], r["data"])


LONG_WORD = "鑫" * (MAX_WORD + 1)
LONGEST_WORD = "鑫" * MAX_WORD


def cases(s):
    """(name, path, body, needs token, expected (code, status, msg or None for any, data))."""
    ok_block = enc_bytes(s, "ab")
    many = base64.b64encode(ok_block * (MAX_BLOCKS + 1)).decode()
    huge = base64.b64encode(os.urandom(BLOCK) * 150).decode()  # 51 KB of base64: under the body limit
    junk = base64.b64encode(os.urandom(BLOCK)).decode()
    new = enc(s, "N3w-Pass-2")
    pwd = {"id": 10000, "password": enc(s, ADMIN_PASSWORD)}
    return [
        ("login: five blocks", "/api/v1/auth/login", {"usercode": "admin", "password": many}, False,
         (1000, 90902, "success", "")),
        ("login: 150 blocks", "/api/v1/auth/login", {"usercode": "admin", "password": huge}, False,
         (1000, 90902, "success", "")),
        ("login: a block that does not decrypt", "/api/v1/auth/login", {"usercode": "admin", "password": junk},
         False, (1000, 10101, "success", "")),
        ("changepwd: five blocks", "/api/v1/auth/changepwd", dict(pwd, newpwd=many, confirmnewpwd=new), True,
         (1099, 90901, None, None)),
        ("changepwd: the same undecryptable ciphertext twice", "/api/v1/auth/changepwd",
         dict(pwd, newpwd=junk, confirmnewpwd=junk), True, (1099, 90901, None, None)),
        ("changepwd: the same good ciphertext twice", "/api/v1/auth/changepwd",
         dict(pwd, newpwd=new, confirmnewpwd=new), True, (1099, 90901, None, None)),
        ("changepwd: two undecryptable ciphertexts", "/api/v1/auth/changepwd",
         dict(pwd, newpwd=junk, confirmnewpwd=base64.b64encode(os.urandom(BLOCK)).decode()), True,
         (1000, 10102, "success", None)),
        ("changepwd: empty new password", "/api/v1/auth/changepwd",
         dict(pwd, newpwd=enc(s, ""), confirmnewpwd=enc(s, "")), True,
         (1001, 90901, {"newpwd": "newpwd不能为空"}, None)),
        ("udw/add: 65 characters", "/api/v1/udw/add", {"word": LONG_WORD, "freq": 10}, True,
         (1001, 90901, WORD_TOO_LONG, None)),
        ("udw/add: 8000 characters", "/api/v1/udw/add", {"word": "鑫" * 8000, "freq": 10}, True,
         (1001, 90901, WORD_TOO_LONG, None)),
    ]


def test_crafted_requests_get_a_clear_answer_and_change_nothing(srv, token):
    for name, path, body, with_token, (code, status, msg, data) in cases(srv):
        r = srv.post(path, body, token=token if with_token else None).json()
        assert (r["code"], r["status"]) == (code, status), (name, r)
        if msg is not None:
            assert r["msg"] == msg, (name, r)
        assert r["data"] == data, (name, r)
        still_serves(srv)
    # Nothing above changed the password or stored a word.
    assert login(srv, "admin", enc(srv, ADMIN_PASSWORD))["status"] == 0
    assert srv.post("/api/v1/udw/list", token=token).json()["status"] == 90904


def test_a_bad_block_is_logged_as_a_wrong_password(srv):
    lines = len(srv.log_entries())
    assert login(srv, "admin", enc(srv, "wrong-pass"))["status"] == 10101
    assert login(srv, "admin", base64.b64encode(os.urandom(BLOCK)).decode())["status"] == 10101
    new = srv.log_entries()[lines:]
    assert not [e for e in new if e["L"] == "ERROR"], new


@pytest.mark.sqlite_file
def test_over_long_edit_keeps_the_stored_word_and_a_restart_skips_an_old_one(make_server):
    s = make_server().start({})
    r = login(s, "admin", enc(s, ADMIN_PASSWORD))
    tok = r["data"]
    added = s.post("/api/v1/udw/add", {"word": LONGEST_WORD, "freq": 10}, token=tok).json()
    assert (added["code"], added["status"]) == (1000, 0), added
    row = s.post("/api/v1/udw/list", token=tok).json()["data"][0]
    r = s.post("/api/v1/udw/edit", dict(row, word=LONG_WORD), token=tok).json()
    assert envelope(r) == (1001, 90901, WORD_TOO_LONG, None)
    [after] = s.post("/api/v1/udw/list", token=tok).json()["data"]
    assert after["word"] == LONGEST_WORD
    still_serves(s)
    s.stop()

    # A word an older server stored without the check: start-up skips it with a warning.
    import sqlite3
    db = sqlite3.connect(s.dir / "tidewell.db")
    db.execute("update userdefineword set word=? where id=?", (LONG_WORD, row["id"]))
    db.commit()
    db.close()
    s.start()
    still_serves(s)
    s.wait_log(lambda e: e["L"] == "WARN" and "over-long" in e["M"])
    s.stop()


@pytest.mark.parametrize("key", ["k", "x" * 31])
def test_a_weak_signing_key_stops_start_up(make_server, key):
    s = make_server()
    s.start({"token_signing_key": key}, wait=False)
    assert s.wait_exit() != 0
    out = s.stdout()
    assert "ConfigInit settings failed:" in out and "token_signing_key" in out and "32" in out, out


def timed_login(s, usercode, password_field, host="127.0.0.1", headers=None):
    t0 = time.monotonic()
    r = requests.post(f"http://{host}:{s.port}/api/v1/auth/login",
                      json={"usercode": usercode, "password": password_field},
                      headers=dict({"XClientType": "lumaweb"}, **(headers or {})), timeout=30).json()
    return r["status"], time.monotonic() - t0


def test_password_guessing_is_refused_per_account(make_server):
    s = make_server().start({})
    good = enc(s, ADMIN_PASSWORD)
    wrong = enc(s, "guess")
    for _ in range(FREE_FAILURES):
        assert timed_login(s, "admin", wrong)[0] == 10101
    # Inside the back-off window every attempt on the account gets the answer of a wrong
    # password without being checked - the right one too.
    assert timed_login(s, "admin", wrong)[0] == 10101
    assert timed_login(s, "admin", good)[0] == 10101
    # Once the window has passed the right password logs in and clears the account.
    time.sleep(FIRST_DELAY + 0.05)
    assert timed_login(s, "admin", good)[0] == 0
    assert timed_login(s, "admin", good)[0] == 0
    still_serves(s)
    s.stop()


def test_password_guessing_is_refused_per_client_address(make_server):
    host = outward_address()
    if host is None:
        pytest.skip("no non-loopback address on this machine")
    s = make_server().start({})
    good = enc(s, ADMIN_PASSWORD)
    wrong = enc(s, "guess")
    # Unknown users cost no password work: only the address can throttle them.
    for i in range(FREE_FAILURES):
        assert timed_login(s, f"nobody{i}", wrong, host=host)[0] == 10100
    # In the address's window every account is refused from it, with the ordinary answers.
    assert timed_login(s, "nobody", wrong, host=host)[0] == 10100
    assert timed_login(s, "admin", good, host=host)[0] == 10101
    # A forwarding header from a client that is no trusted proxy does not make another client.
    assert timed_login(s, "admin", good, host=host,
                       headers={"X-Forwarded-For": "203.0.113.9", "X-Real-IP": "203.0.113.9"})[0] == 10101
    # The machine itself is not throttled by that address; the address is, once its window ends.
    assert timed_login(s, "admin", good)[0] == 0
    time.sleep(FIRST_DELAY + 0.05)
    assert timed_login(s, "admin", good, host=host)[0] == 0
    still_serves(s)
    s.stop()


def test_behind_a_local_proxy_the_forwarded_client_is_throttled(make_server):
    s = make_server().start({})
    good = enc(s, ADMIN_PASSWORD)
    wrong = enc(s, "guess")
    via = lambda ip: {"X-Forwarded-For": ip}  # noqa: E731  (the proxy is this machine: trusted)
    for i in range(FREE_FAILURES):
        assert timed_login(s, f"nobody{i}", wrong, headers=via("203.0.113.7"))[0] == 10100
    assert timed_login(s, "admin", good, headers=via("203.0.113.7"))[0] == 10101
    # Other users behind the same proxy, and the proxy's own address, go on.
    assert timed_login(s, "admin", good, headers=via("203.0.113.8"))[0] == 0
    assert timed_login(s, "admin", good)[0] == 0
    still_serves(s)
    s.stop()


def guessers(port, plan, started, stop, out):
    """Runs in a process of its own, so that its threads do not hold up the test's own requests:
    for each (usercode, password field, threads) of the plan, that many threads log in again and
    again, each on a new connection, until `stop`; puts the set of answers per usercode in `out`."""
    seen, lock, go = {}, threading.Lock(), threading.Event()

    def one(usercode, field):
        go.wait()  # threads that ran at once would slow the start of the rest
        while not stop.is_set():
            r = requests.post(f"http://127.0.0.1:{port}/api/v1/auth/login",
                              json={"usercode": usercode, "password": field},
                              headers={"XClientType": "lumaweb", "Connection": "close"}, timeout=60).json()
            with lock:
                seen.setdefault(usercode, set()).add((r["code"], r["status"], r["data"]))

    threads = [threading.Thread(target=one, args=(u, f)) for u, f, n in plan for _ in range(n)]
    for t in threads:
        t.start()
    go.set()
    started.set()
    for t in threads:
        t.join()
    out.put(seen)


MAX_DELAY = 4.0             # seconds of the longest back-off window
PING_WHILE_GUESSING = 2.0   # seconds: far above an idle /ping, far below a stalled one


@pytest.mark.parametrize("name,plan", [
    # (usercode, password, threads, the ordinary answer of a wrong password)
    ("60 guessers on one account", [("admin", "guess", 60, 10101)]),
    # More than the server has request threads: a login that slept in its back-off would stall /ping.
    ("300 logins on an account in its back-off, more on unknown names",
     [("admin", "guess", 300, 10101), ("nobody", "guess", 40, 10100)]),
])
def test_parallel_guessers_get_the_ordinary_failure_and_the_server_serves(make_server, name, plan):
    s = make_server().start({})
    good = enc(s, ADMIN_PASSWORD)
    wrong = enc(s, "guess")
    for _ in range(FREE_FAILURES + 3):  # into the back-off
        assert timed_login(s, "admin", wrong)[0] == 10101
    mp = multiprocessing.get_context("fork")
    started, stop, out = mp.Event(), mp.Event(), mp.Queue()
    child = mp.Process(target=guessers, args=(s.port, [(u, enc(s, pw), n) for u, pw, n, _ in plan], started,
                                              stop, out))
    child.start()
    try:
        assert started.wait(60), name
        pings = []
        until = time.monotonic() + 3
        while time.monotonic() < until:
            t0 = time.monotonic()
            assert s.post("/api/v1/pub/ping", timeout=30).json()["code"] == 1000
            pings.append(time.monotonic() - t0)
            time.sleep(0.1)
    finally:
        stop.set()
        seen = out.get(timeout=120)
        child.join(60)
    assert max(pings) < PING_WHILE_GUESSING, (name, sorted(pings)[-5:])
    for user, _, _, status in plan:
        assert seen[user] == {(1000, status, "")}, (name, seen)
    # Once the back-off has passed, the right password logs in.
    time.sleep(MAX_DELAY + 0.1)
    assert timed_login(s, "admin", good)[0] == 0, name
    still_serves(s)
    s.stop()


@pytest.mark.sqlite_file
def test_database_and_log_files_are_for_the_owner_only(make_server):
    s = make_server()
    # An older server's files, readable by everyone.
    s.start({})
    s.stop()
    log_dir = s.dir / "log"
    for p in (s.dir / "tidewell.db", log_dir / "tidewell.log"):
        os.chmod(p, 0o644)
    os.chmod(log_dir, 0o755)
    s.start()
    still_serves(s)
    mode = lambda p: stat.S_IMODE(os.stat(p).st_mode)  # noqa: E731
    assert mode(s.dir / "tidewell.db") == 0o600
    assert mode(log_dir) == 0o700
    assert mode(log_dir / "tidewell.log") == 0o600
    for extra in ("tidewell.db-wal", "tidewell.db-shm"):
        if (s.dir / extra).exists():
            assert mode(s.dir / extra) == 0o600, extra
    s.stop()
