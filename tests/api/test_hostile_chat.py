"""Strangers and crowds against question answering: questions over the cap in flight, over the
rate of one address, too long, or sent by a provider client of this program; provider addresses
that lead back to this server or would carry the stored key to another host; an endless balance
answer. Each case checks the answer, that the provider was not called where it must not be, that
no chat log row was written, and that the server goes on serving."""
import json
import sqlite3
import threading
import time

import pytest
import requests

from conftest import outward_address
from test_chat import ENV, KEY, FakeProvider, ask, chat_rows, detail, events, save, start, wait_rows
from test_landing import admin_token

BUSY = {"content": "问答繁忙,请稍后再试", "ok": False, "resStatus": 12600}
TOO_LONG = {"content": "问题太长,请缩短后再试", "ok": False, "resStatus": 12601}
ANSWER = ["你好", "，", "世界"]


@pytest.fixture
def fake():
    f = FakeProvider().start()
    yield f
    f.stop()


def qa_server(make_server, fake, **overrides):
    s = start(make_server, fake, **overrides)
    s.token = admin_token(s)
    assert save(s, s.token, apikey=KEY)["status"] == 0
    with sqlite3.connect(s.dir / "tidewell.db") as conn:
        conn.execute("insert into knowledge_h(name, txtcontent) values('d', '正文')")
    return s


def still_serves(s, fake):
    assert s.proc.poll() is None, f"server exited with {s.proc.returncode}"
    assert s.post("/api/v1/pub/ping").json()["code"] == 1000
    fake.set()
    assert [e["content"] for e in events(ask(s).content)] == ANSWER


def ask_from(s, host, question="制度是什么?", headers=None):
    return requests.post(f"http://{host}:{s.port}/api/v1/chat/qa", json={"question": question, "history": []},
                         headers=headers or {}, timeout=30)


def hold_questions(s, fake, n, seconds):
    """Opens n questions whose provider answers stall for `seconds` after their first piece;
    returns once each has its first event (so each is admitted and in flight)."""
    fake.set(pieces=["a", "b"], stall_after=1, stall=seconds)
    opened, threads = [], []

    def one(i):
        with requests.post(s.url("/api/v1/chat/qa"), json={"question": f"held {i}"}, stream=True, timeout=60) as r:
            lines = r.iter_lines()
            opened.append(next(lines))
            for _ in lines:
                pass

    for i in range(n):
        t = threading.Thread(target=one, args=(i,))
        t.start()
        threads.append(t)
    deadline = time.time() + 10
    while len(opened) < n and time.time() < deadline:
        time.sleep(0.02)
    assert len(opened) == n
    fake.set()
    return threads


# ---- refused questions ------------------------------------------------------------------------

OUTWARD = outward_address()
LONGEST = 10


@pytest.mark.sqlite_file
@pytest.mark.parametrize("case", [
    # name, settings, held questions, asked from, question, extra headers, expected events (None: 508)
    dict(name="question one character too long", cfg={"qa_max_question_chars": LONGEST},
         question="问" * (LONGEST + 1), want=[TOO_LONG]),
    dict(name="ascii question one character too long", cfg={"qa_max_question_chars": LONGEST},
         question="a" * (LONGEST + 1), want=[TOO_LONG]),
    dict(name="over the cap in flight", cfg={"qa_max_in_flight": 2}, held=2, want=[BUSY]),
    dict(name="over the rate of an outward address", cfg={"qa_rate_per_minute": 2}, before=2,
         host=OUTWARD, want=[BUSY]),
    dict(name="sent by a provider client of this program", headers={"X-Tidewell-Hop": "1"}, want=None),
], ids=lambda c: c["name"])
def test_refused_question_calls_no_provider_and_writes_no_row(make_server, fake, case):
    host = case.get("host", "127.0.0.1")
    if host is None:
        pytest.skip("this machine has no outward address")
    s = qa_server(make_server, fake, **case.get("cfg", {}))
    for _ in range(case.get("before", 0)):
        assert [e["content"] for e in events(ask_from(s, host).content)] == ANSWER
    held = hold_questions(s, fake, case["held"], seconds=3) if case.get("held") else []
    calls, rows = len(fake.chat_requests()), len(wait_rows(s, case.get("before", 0)))

    r = ask_from(s, host, case.get("question", "制度是什么?"), case.get("headers"))
    if case["want"] is None:
        assert r.status_code == 508 and "text/plain" in r.headers["Content-Type"]
    else:
        assert r.status_code == 200 and r.headers["Content-Type"].startswith("text/event-stream")
        assert r.headers["X-Accel-Buffering"] == "no"
        assert events(r.content) == case["want"]
    assert len(fake.chat_requests()) == calls
    s.wait_log(lambda e: e.get("M") == "ChatHandler question refused" and e.get("L") == "INFO"
               and e.get("address") == host)
    for t in held:
        t.join()
    assert len(wait_rows(s, rows + len(held))) == rows + len(held)
    time.sleep(0.2)
    assert not any(q == case.get("question") for q, *_ in chat_rows(s))
    still_serves(s, fake)
    s.stop()


@pytest.mark.sqlite_file
def test_limits_that_let_questions_through(make_server, fake):
    s = qa_server(make_server, fake, qa_max_question_chars=LONGEST, qa_rate_per_minute=1, qa_max_in_flight=1)
    # The longest question allowed, and the empty question, go through.
    for q in ["问" * LONGEST, ""]:
        assert [e["content"] for e in events(ask(s, q).content)] == ANSWER
    # Loopback clients are not held to the rate.
    for _ in range(3):
        assert [e["content"] for e in events(ask(s).content)] == ANSWER
    # A place in flight comes back however a question ends: a provider error, a line too long,
    # a provider that cannot be asked (a key that would split the request's headers)...
    for behaviour, want in [(dict(status=401), [12401]), (dict(status=418), [90915]),
                            (dict(raw_lines=["data: " + "x" * 70000]), [])]:
        fake.set(**behaviour)
        assert [e["resStatus"] for e in events(ask(s).content)] == want, behaviour
    fake.set()
    time.sleep(1.1)
    assert save(s, s.token, apikey="sk-bad\r\nX: 1")["status"] == 0
    assert [e["resStatus"] for e in events(ask(s).content)] == [90915]
    time.sleep(1.1)
    assert save(s, s.token, apikey=KEY)["status"] == 0
    wait_rows(s, 6)
    # ...and when its browser left mid-answer.
    fake.set(pieces=[f"p{i}" for i in range(6)], delay=0.2)
    with requests.post(s.url("/api/v1/chat/qa"), json={"question": "走了"}, stream=True, timeout=30) as r:
        next(r.iter_lines())
    fake.wait_for(lambda x: x["path"] == "/chat/completions" and x["completed"], timeout=15)
    wait_rows(s, 7)
    time.sleep(0.5)  # the place is given back just after the row's commit
    fake.set()
    assert [e["content"] for e in events(ask(s).content)] == ANSWER
    assert len(wait_rows(s, 8)) == 8
    s.stop()


# ---- provider address --------------------------------------------------------------------------

@pytest.mark.sqlite_file
def test_saves_that_would_send_the_key_elsewhere_or_loop_are_refused(make_server, fake):
    s = qa_server(make_server, fake)
    before = detail(s, s.token)
    port = s.port
    rows = [
        # fields changed over the detail answer, expected field messages
        ({"url": "https://elsewhere.example"}, {"apikey": "修改服务地址时请重新输入API Key"}),
        ({"url": f"http://127.0.0.1:{port}", "apikey": KEY}, {"url": "服务地址不能指向本服务器"}),
        ({"url": f"http://localhost:{port}/v1", "apikey": KEY}, {"url": "服务地址不能指向本服务器"}),
        ({"url": f"http://[::1]:{port}", "apikey": KEY}, {"url": "服务地址不能指向本服务器"}),
        ({"url": f"http://127.0.0.1:{port}/api/v1/chat/qa?x=", "apikey": KEY}, {"url": "服务地址不能指向本服务器"}),
        ({"url": f"http://127.0.0.1:{port}"}, {"url": "服务地址不能指向本服务器",
                                                "apikey": "修改服务地址时请重新输入API Key"}),
    ]
    if OUTWARD:
        rows.append(({"url": f"http://{OUTWARD}:{port}", "apikey": KEY}, {"url": "服务地址不能指向本服务器"}))
    for fields, want in rows:
        r = s.post("/api/v1/ds/modify", dict(before, **fields), token=s.token).json()
        assert (r["code"], r["msg"]) == (1001, want), fields
        assert detail(s, s.token) == before, fields
    s.wait_log(lambda e: e.get("M") == "ModifyDsStatusHandler invalid param")
    # Nothing was changed: questions still go to the fake provider with the stored key.
    still_serves(s, fake)
    assert fake.chat_requests()[-1]["headers"]["Authorization"] == "Bearer " + KEY
    # With the key entered again, a new address is saved.
    time.sleep(1.1)
    r = save(s, s.token, url=fake.url + "/v1", apikey=KEY + "x")
    assert (r["code"], r["status"]) == (1000, 0)
    assert detail(s, s.token)["url"] == fake.url + "/v1"
    s.stop()


@pytest.mark.sqlite_file
def test_a_provider_address_leading_back_here_is_stopped_by_the_hop_header(make_server, fake):
    s = qa_server(make_server, fake)
    s.stop()
    # Written past the save's check, as by an earlier version; the query mark turns the appended
    # "/chat/completions" into a query, so the provider call lands on this server's question route.
    with sqlite3.connect(s.dir / "tidewell.db") as conn:
        conn.execute("update dsparams set url=?", (f"http://127.0.0.1:{s.port}/api/v1/chat/qa?x=",))
    s.start(env=ENV)
    assert events(ask(s).content) == [{"content": "Deepseek API 错误", "ok": False, "resStatus": 90915}]
    s.wait_log(lambda e: e.get("M", "").startswith("ChatHandler resp.StatusCode failed:"))
    s.wait_log(lambda e: e.get("M") == "ChatHandler question refused")
    # The question asked itself once, and was refused there: no row, the provider never called.
    time.sleep(0.3)
    assert chat_rows(s) == [] and fake.chat_requests() == []
    assert s.post("/api/v1/pub/ping").json()["code"] == 1000
    s.stop()


# ---- the dashboard's balance -------------------------------------------------------------------

def rss_kib(s):
    for line in open(f"/proc/{s.proc.pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


@pytest.mark.sqlite_file
@pytest.mark.parametrize("behaviour,within", [
    (dict(balance_endless=True), 5),                              # cut at 64 KiB
    (dict(balance_endless=True, balance_chunk_delay=0.5), 14),    # cut by the 10 s limit
], ids=["endless", "endless and slow"])
def test_endless_balance_answer_is_cut_and_reported(make_server, fake, behaviour, within):
    s = qa_server(make_server, fake)
    rss = rss_kib(s)
    fake.set(**behaviour)
    t0 = time.time()
    d = s.post("/api/v1/da/data", token=s.token, timeout=30).json()
    assert time.time() - t0 < within
    assert (d["code"], d["status"], d["data"]["knnumbers"]) == (1000, 90902, 1)
    assert d["data"]["deepseekbalance"] == {"is_available": False, "balance_infos": [
        {"currency": "CNY", "total_balance": "0.00", "granted_balance": "0.00", "topped_up_balance": "0.00"}]}
    s.wait_log(lambda e: e.get("M") == "DashboardInfo.Get  io.ReadAll(res.Body) failed:")
    assert rss_kib(s) - rss < 50 * 1024
    assert all(x["headers"].get("X-Tidewell-Hop") == "1" for x in fake.requests)
    still_serves(s, fake)
    s.stop()
