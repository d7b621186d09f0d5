"""Question answering against the fake provider: the settings endpoints with the masked and sealed
key, the event stream of a question with every provider failure, the chat log rows, the dashboard
and the statistics."""
import datetime
import json
import socket
import sqlite3
import sys
import threading
import time

import pytest
import requests

from conftest import REPO, SIGNING_KEY
from test_landing import admin_token

sys.path.insert(0, str(REPO / "tests" / "fixtures"))
from fake_provider import FakeProvider  # noqa: E402

# The server runs in a fixed zone without daylight saving (POSIX form: no tz database needed),
# so local days and the chat log's 14-digit times are known to the tests.
TZ = "CST-8"
UTC_OFFSET = datetime.timedelta(hours=8)
KEY = "sk-test-0123456789abcdef"
PROMPT = ("你是公司的办公室主任,负责解释公司的各项制度,你要根据如下公司制度内容回复员工的提问,"
          "如果公司制度内容中没有，请回答不知道.")
ENV = {"TZ": TZ, "NO_PROXY": "*", "no_proxy": "*"}


@pytest.fixture
def fake():
    f = FakeProvider().start()
    yield f
    f.stop()


def start(make_server, fake, **overrides):
    s = make_server()
    cfg = {"deepseek_base_url": fake.url}
    cfg.update(overrides)
    s.start(cfg, env=ENV)
    return s


def detail(s, token):
    r = s.post("/api/v1/ds/detail", token=token).json()
    assert (r["code"], r["status"]) == (1000, 0), r
    return r["data"]


def save(s, token, **fields):
    body = detail(s, token)
    body.update(fields)
    return s.post("/api/v1/ds/modify", body, token=token).json()


@pytest.fixture
def qa(make_server, fake):
    """A running server whose settings hold KEY and point at the fake provider."""
    s = start(make_server, fake)
    token = admin_token(s)
    assert save(s, token, apikey=KEY)["status"] == 0
    s.token = token
    yield s
    s.stop()


def ask(s, question="制度是什么?", **kw):
    r = s.post("/api/v1/chat/qa", {"question": question, "history": []}, client=None, **kw)
    return r


def events(raw: bytes):
    text = raw.decode()
    assert text == "" or text.endswith("\n\n"), repr(text)
    out = []
    for block in text.split("\n\n")[:-1]:
        assert block.startswith("data:"), repr(block)
        out.append(json.loads(block[5:]))
    return out


def chat_rows(s):
    return s.sql("select question, fromip, starttime, endtime, duration, anwser, dr from chatlog order by id")


def wait_rows(s, n, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        rows = chat_rows(s)
        if len(rows) >= n:
            return rows
        time.sleep(0.05)
    return chat_rows(s)


def add_document(s, text, dr=0, name=None):
    s.sql("insert into knowledge_h(name, txtcontent, dr) values(?,?,?)", name or f"doc{time.time_ns()}", text, dr)


def local_stamp(t):
    return (datetime.datetime.fromtimestamp(t, datetime.timezone.utc) + UTC_OFFSET).strftime("%Y%m%d%H%M%S")


# ---- provider settings ----------------------------------------------------------------------

def test_settings_fresh_masked_and_optimistic_lock(make_server, fake):
    s = start(make_server, fake)
    token = admin_token(s)
    env = json.loads(s.post("/api/v1/ds/detail", token=token).text, object_pairs_hook=list)
    data = dict(env[4][1])
    assert [k for k, _ in env[4][1]] == ["url", "apikey", "prompt", "isfinish", "maxtokens", "temperature",
                                         "topp", "topk", "modifydate", "modifyuser", "ts"]
    assert (data["url"], data["apikey"], data["prompt"], data["isfinish"]) == (fake.url, "", PROMPT, False)
    assert (data["maxtokens"], data["temperature"], data["topp"], data["topk"]) == (8192, 0.7, 0.8, 50)
    assert '"temperature":0.7,"topp":0.8' in s.post("/api/v1/ds/detail", token=token).text
    assert s.post("/api/v1/ds/detail").json()["code"] == 1101

    time.sleep(1.1)  # the save's ts must lie in a later second than the seeded one
    read = detail(s, token)
    body = dict(read, apikey=KEY, prompt="新提示", temperature=0.5, maxtokens=100, topp=0.1)
    first = s.post("/api/v1/ds/modify", body, token=token).json()
    assert (first["code"], first["status"]) == (1000, 0)
    assert first["data"]["apikey"] == "********cdef"
    assert (first["data"]["maxtokens"], first["data"]["topp"]) == (100, 0.1)  # echoed as received
    second = s.post("/api/v1/ds/modify", body, token=token).json()
    assert (second["code"], second["status"]) == (1000, 10001)

    now = detail(s, token)
    assert (now["apikey"], now["prompt"], now["temperature"], now["isfinish"]) == ("********cdef", "新提示", 0.5, True)
    assert (now["maxtokens"], now["topp"], now["topk"]) == (8192, 0.8, 50)  # not written
    assert now["modifyuser"]["id"] == 10000 and now["modifyuser"]["code"] == ""

    # The masked key sent back keeps the stored key; the question uses it and the unchanged sampling.
    time.sleep(1.1)
    assert s.post("/api/v1/ds/modify", dict(now, prompt="P2:"), token=token).json()["status"] == 0
    assert [e["ok"] for e in events(ask(s).content)][-1] is True
    sent = fake.chat_requests()[-1]
    assert sent["headers"]["Authorization"] == "Bearer " + KEY
    body_sent = json.loads(sent["body"])
    assert (body_sent["max_tokens"], body_sent["top_p"], body_sent["temperature"]) == (8192, 0.8, 0.5)
    assert body_sent["messages"][1]["content"] == "P2:"

    # An empty key clears it: questions get the missing-key event, the dashboard skips the balance.
    time.sleep(1.1)
    assert save(s, token, apikey="")["status"] == 0
    assert detail(s, token)["apikey"] == ""
    n = len(fake.requests)
    assert events(ask(s).content) == [{"content": "没有设置deepseek API Key", "ok": False, "resStatus": 12300}]
    assert s.post("/api/v1/da/data", token=token).json()["status"] == 0
    assert len(fake.requests) == n
    s.stop()


@pytest.mark.sqlite_file
def test_key_sealed_at_rest_plain_values_read_and_a_changed_signing_key(make_server, fake):
    s = start(make_server, fake)
    token = admin_token(s)
    assert save(s, token, apikey=KEY)["status"] == 0
    s.stop()
    db = s.dir / "tidewell.db"
    for f in [db, db.with_name("tidewell.db-wal"), db.with_name("tidewell.db-shm")]:
        if f.exists():
            assert KEY.encode() not in f.read_bytes(), f.name
    with sqlite3.connect(db) as conn:
        stored = conn.execute("select apikey from dsparams").fetchone()[0]
        assert stored.startswith("enc:v1:")
        # A value stored in the clear by an earlier version is read as it is.
        conn.execute("update dsparams set apikey='sk-plain-old-value-9876'")
    s.start(env=ENV)
    token = admin_token(s)
    assert detail(s, token)["apikey"] == "********9876"
    ask(s)
    assert fake.chat_requests()[-1]["headers"]["Authorization"] == "Bearer sk-plain-old-value-9876"
    assert "sk-plain-old-value" not in s.log_text()
    # The next save seals it.
    time.sleep(1.1)
    assert save(s, token, prompt="x")["status"] == 0
    s.stop()
    with sqlite3.connect(db) as conn:
        assert conn.execute("select apikey from dsparams").fetchone()[0].startswith("enc:v1:")

    # Another signing key cannot open it: WARN, no key, the administrator is asked again.
    cfg = (s.dir / "config.yaml").read_text().replace(SIGNING_KEY, "another-signing-key-for-this-test")
    s.start(raw=cfg, env=ENV)
    s.wait_log(lambda e: e.get("L") == "WARN" and "apikey" in e.get("M", ""))
    assert detail(s, admin_token(s))["apikey"] == ""
    assert events(ask(s).content)[0]["resStatus"] == 12300
    s.stop()


# ---- the event stream -------------------------------------------------------------------------

@pytest.mark.smoke
def test_event_stream_bytes_headers_and_the_exact_provider_request(qa, fake):
    r = ask(qa, "<b>问题</b> & more")
    assert r.status_code == 200
    for name, value in [("Content-Type", "text/event-stream"), ("Cache-Control", "no-cache"),
                        ("Connection", "keep-alive"), ("Transfer-Encoding", "chunked"),
                        ("X-Accel-Buffering", "no")]:
        assert r.headers.get(name, "").startswith(value), (name, r.headers)
    # The knowledge base is empty: the warning first, then the pieces.
    assert r.content.decode() == (
        'data:{"content":"本地知识库为空","ok":false,"resStatus":11301}\n\n'
        'data:{"content":"你好","ok":true,"resStatus":0}\n\n'
        'data:{"content":"，","ok":true,"resStatus":0}\n\n'
        'data:{"content":"世界","ok":true,"resStatus":0}\n\n')
    sent = fake.chat_requests()[-1]
    assert sent["method"] == "POST"
    assert sent["headers"]["Content-Type"] == "application/json"
    assert sent["headers"]["Authorization"] == "Bearer " + KEY
    assert sent["body"] == (
        '{"model":"deepseek-chat","messages":[{"role":"user","content":"\\u003cb\\u003e问题\\u003c/b\\u003e \\u0026 more"},'
        '{"role":"system","content":"' + PROMPT + '"}],"stream":true,"max_tokens":8192,'
        '"temperature":0.7,"top_p":0.8,"top_k":0,"frequency_penalty":0}')
    rows = wait_rows(qa, 1)
    assert [(q, ip, a, dr) for q, ip, _, _, _, a, dr in rows] == [("<b>问题</b> & more", "127.0.0.1", "", 0)]
    # Questions one after another reuse the connection to the provider.
    ask(qa)
    assert fake.chat_requests()[-1]["peer_port"] == sent["peer_port"]

    # A piece with markup is escaped; the history is accepted and not sent; an empty question goes through.
    add_document(qa, "正文")
    fake.set(pieces=["<a>&"])
    body = {"question": "", "history": [{"role": "user", "content": "old"}, {"role": "assistant", "content": "x"}]}
    r = qa.post("/api/v1/chat/qa", json.dumps(body), client=None)  # no Content-Type header
    assert r.content.decode() == 'data:{"content":"\\u003ca\\u003e\\u0026","ok":true,"resStatus":0}\n\n'
    msgs = json.loads(fake.chat_requests()[-1]["body"])["messages"]
    assert msgs == [{"role": "user", "content": ""}, {"role": "system", "content": PROMPT}]


def test_body_not_json_and_missing_key(make_server, fake):
    s = start(make_server, fake)
    r = s.post("/api/v1/chat/qa", "{not json", client=None).json()
    assert (r["code"], r["status"], r["msg"]) == (1001, 90901, "请求参数错误")
    s.wait_log(lambda e: e.get("M") == "ChatHandler invalid param")
    r = ask(s)
    assert r.content.decode() == 'data:{"content":"没有设置deepseek API Key","ok":false,"resStatus":12300}\n\n'
    assert fake.requests == [] and chat_rows(s) == []
    s.stop()


@pytest.mark.parametrize("status,res,msg", [
    (400, 12400, "deepseek格式错误"), (401, 12401, "deepseek认证失败"), (402, 12402, "deepseek余额不足"),
    (422, 12422, "deepseek参数错误"), (429, 12429, "deepseek请求速率达到上限"),
    (500, 12500, "deepseek服务器故障"), (503, 12503, "deepseek服务器繁忙"), (418, 90915, "Deepseek API 错误"),
])
def test_provider_error_status_gives_one_status_event_and_no_row(qa, fake, status, res, msg):
    fake.set(status=status)
    got = events(ask(qa).content)
    assert got[-1] == {"content": msg, "ok": False, "resStatus": res}
    assert [e["resStatus"] for e in got] == [11301, res]
    qa.wait_log(lambda e: e.get("M", "").startswith("ChatHandler resp.StatusCode failed:"))
    time.sleep(0.2)
    assert chat_rows(qa) == []


def test_provider_unreachable_gives_90915_and_no_row(make_server):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        dead = probe.getsockname()[1]  # nothing listens here once the socket is closed

    class Dead:
        url = f"http://127.0.0.1:{dead}"
    s = start(make_server, Dead)
    token = admin_token(s)
    assert save(s, token, apikey=KEY)["status"] == 0
    add_document(s, "正文")
    assert events(ask(s).content) == [{"content": "Deepseek API 错误", "ok": False, "resStatus": 90915}]
    s.wait_log(lambda e: e.get("M") == "ChatHandler client.Do(req) failed:" and e.get("L") == "ERROR")
    assert chat_rows(s) == []
    # The dashboard reports the transport failure as 90915 with the counts filled.
    d = s.post("/api/v1/da/data", token=token).json()
    assert (d["status"], d["data"]["knnumbers"]) == (90915, 1)
    # An address that does not parse: the request cannot be built.
    time.sleep(1.1)
    assert save(s, token, url="127.0.0.1:notaport", apikey=KEY)["status"] == 0
    assert events(ask(s).content) == [{"content": "Deepseek API 错误", "ok": False, "resStatus": 90915}]
    s.wait_log(lambda e: e.get("M") == "ChatHandler http.NewRequest failed:")
    assert s.post("/api/v1/da/data", token=token).json()["status"] == 90902
    s.wait_log(lambda e: e.get("M") == "DashboardInfo.Get http.NewRequest failed:")
    assert chat_rows(s) == []
    s.stop()


def test_provider_certificate_is_verified(make_server, tmp_path):
    import subprocess
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out",
                    str(cert), "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    tls_fake = FakeProvider(tls=(str(cert), str(key))).start()
    try:
        s = start(make_server, tls_fake)
        assert save(s, admin_token(s), apikey=KEY)["status"] == 0
        # A certificate no trusted authority signed: the provider is unreachable.
        assert events(ask(s).content)[-1]["resStatus"] == 90915
        assert tls_fake.chat_requests() == []
        s.stop()
        # Trusted through SSL_CERT_FILE, the same provider answers over HTTPS.
        s.start(env=dict(ENV, SSL_CERT_FILE=str(cert)))
        assert [e["content"] for e in events(ask(s).content)][-3:] == ["你好", "，", "世界"]
        assert len(tls_fake.chat_requests()) == 1
        s.stop()
    finally:
        tls_fake.stop()


def test_stream_shapes_of_the_provider(qa, fake):
    add_document(qa, "正文")
    piece = 'data: {"choices":[{"index":0,"delta":{"content":"%s"}}]}'
    cases = [
        # keep-alive comments and CRLF line ends are handled like plain lines
        (dict(keepalive=True, crlf=True), ["你好", "，", "世界"]),
        # an empty first piece still gives an event
        (dict(pieces=["", "a"]), ["", "a"]),
        # no [DONE]: the body's end ends the answer
        (dict(done=False), ["你好", "，", "世界"]),
        (dict(raw_lines=[
            'data:{"choices":[{"delta":{"content":"no blank"}}]}',  # no blank after the colon: ignored
            ': keep-alive',
            'data: not json',                                       # logged, skipped
            'data: 5',                                              # JSON but not an object
            'data: {"choices":[]}',
            'data: {"choices":[{"delta":{"content":null}}]}',
            'data: {"choices":[{"delta":{"content":7}}]}',
            'data: {"choices":["x"]}',
            'event: message',
            piece % "one",
            'data: [DONE]',
            piece % "after done",                                   # reading goes on to the end
            piece % "no line feed at the end",
        ], crlf=False), ["one", "after done", "no line feed at the end"]),
    ]
    for i, (behaviour, want) in enumerate(cases):
        fake.set(**behaviour)
        got = events(ask(qa).content)
        assert [e["content"] for e in got] == want, behaviour
        assert all(e["ok"] and e["resStatus"] == 0 for e in got)
        assert len(wait_rows(qa, i + 1)) == i + 1
    qa.wait_log(lambda e: e.get("M") == "ChatHandler json.Unmarshal failed:")


def test_long_lines_limit(qa, fake):
    add_document(qa, "正文")
    piece = 'data: {"choices":[{"delta":{"content":"%s"}}]}'
    fits = "x" * 65535          # with its line feed exactly 64 KiB
    too_long = "y" * 65536
    fake.set(raw_lines=[piece % "a", fits, piece % "b", too_long, piece % "never"])
    assert [e["content"] for e in events(ask(qa).content)] == ["a", "b"]
    # A 70,000-byte data line: the stream ends there, and the row is still written.
    fake.set(raw_lines=[piece % "before", piece % ("z" * 70000), piece % "never"])
    assert [e["content"] for e in events(ask(qa).content)] == ["before"]
    assert len(wait_rows(qa, 2)) == 2


def read_answers_noting_first_events(s, fake, questions):
    """Asks the questions one after another on one kept-alive connection (the request-answer
    rhythm in which a peer delays its acknowledgements) and notes ("got", k) in the fake's
    journal as the first event of answer k arrives; returns the events of each answer."""
    answers = []
    with socket.create_connection(("127.0.0.1", s.port), timeout=30) as conn:
        for k, q in enumerate(questions):
            body = json.dumps({"question": q}).encode()
            conn.sendall(b"POST /api/v1/chat/qa HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                         b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
            buf, noted = b"", False
            while not buf.endswith(b"\r\n0\r\n\r\n"):
                data = conn.recv(65536)
                assert data, "connection closed mid-answer"
                buf += data
                if not noted and b"data:" in buf.partition(b"\r\n\r\n")[2]:
                    fake.note(("got", k))
                    noted = True
            head, _, chunked = buf.partition(b"\r\n\r\n")
            assert head.startswith(b"HTTP/1.1 200"), head
            text = b""
            while True:
                size, _, rest = chunked.partition(b"\r\n")
                n = int(size, 16)
                if n == 0:
                    break
                text, chunked = text + rest[:n], rest[n + 2:]
            answers.append([e["content"] for e in events(text)])
    return answers


@pytest.mark.parametrize("nagle", [False, True])
def test_first_event_reaches_the_browser_before_the_provider_sends_its_second_piece(qa, fake, nagle):
    # The fake waits 35 ms after its first piece, less than the 40 ms a delayed acknowledgement
    # takes: a small write held back until acknowledged on either connection (the browser's or
    # the provider's) would deliver the first event after the second piece was sent. nagle=True
    # is a provider that does not set TCP_NODELAY: the server acknowledges each piece at once.
    add_document(qa, "正文")
    fake.set(pieces=["一", "二", "三"], first_gap=0.035, nagle=nagle)
    questions = [f"问题 {k}" for k in range(4)]
    assert read_answers_noting_first_events(qa, fake, questions) == [["一", "二", "三"]] * len(questions)
    journal = fake.journal
    for k in range(len(questions)):
        assert journal.index(("got", k)) < journal.index(("sent", k, 1)), (k, journal)


def test_times_and_whole_second_duration(qa, fake):
    add_document(qa, "正文")
    fake.set(pieces=["a", "b", "c", "d"], delay=0.4)   # about 1.6 s
    t0 = time.time()
    assert len(events(ask(qa).content)) == 4
    t1 = time.time()
    (_, _, start, end, duration, _, _), = wait_rows(qa, 1)
    assert duration == 1
    assert len(start) == 14 and len(end) == 14 and start <= end
    assert local_stamp(t0 - 1) <= start <= local_stamp(t0 + 1)
    assert local_stamp(t1 - 1) <= end <= local_stamp(t1 + 1)


def test_time_limit_cuts_a_stalled_stream_and_the_row_is_written(make_server, fake):
    s = start(make_server, fake, deepseek_timeout=2)
    token = admin_token(s)
    assert save(s, token, apikey=KEY)["status"] == 0
    add_document(s, "正文")
    fake.set(pieces=["a", "b", "c"], stall_after=2, stall=30)
    t0 = time.time()
    got = events(ask(s).content)
    assert [e["content"] for e in got] == ["a", "b"] and all(e["ok"] for e in got)
    assert time.time() - t0 < 10
    (_, _, _, _, duration, _, _), = wait_rows(s, 1)
    assert duration in (2, 3)
    s.stop()


@pytest.mark.sqlite_file
def test_failing_knowledge_check_chat_log_insert_and_a_silent_provider(make_server, fake):
    s = start(make_server, fake, deepseek_timeout=2)
    token = admin_token(s)
    assert save(s, token, apikey=KEY)["status"] == 0
    with sqlite3.connect(s.dir / "tidewell.db") as conn:
        conn.execute("alter table knowledge_h rename to knowledge_h_away")
    # The knowledge check fails: 90902 first, the answer still comes and is logged.
    got = events(ask(s).content)
    assert got[0] == {"content": "服务器内部错误", "ok": False, "resStatus": 90902}
    assert [e["content"] for e in got[1:]] == ["你好", "，", "世界"]
    assert len(wait_rows(s, 1)) == 1
    # The chat log insert fails: the browser sees no difference; the failure is logged.
    with sqlite3.connect(s.dir / "tidewell.db") as conn:
        conn.execute("alter table knowledge_h_away rename to knowledge_h")
        conn.execute("insert into knowledge_h(name, txtcontent) values('d', 't')")
        conn.execute("alter table chatlog rename to chatlog_away")
    assert [e["content"] for e in events(ask(s).content)] == ["你好", "，", "世界"]
    s.wait_log(lambda e: e.get("M") == "ChatLog.Add db.Exec failed:")
    with sqlite3.connect(s.dir / "tidewell.db") as conn:
        conn.execute("alter table chatlog_away rename to chatlog")
    # A provider that does not answer within the time limit: one 90915 event and no row.
    fake.set(header_delay=4)
    t0 = time.time()
    assert events(ask(s).content) == [{"content": "Deepseek API 错误", "ok": False, "resStatus": 90915}]
    assert time.time() - t0 < 4
    assert len(chat_rows(s)) == 1
    # A key with a line break is never sent (it would split the request's headers).
    time.sleep(1.1)
    assert save(s, token, apikey="sk-bad\r\nX-Injected: 1")["status"] == 0
    n = len(fake.requests)
    assert events(ask(s).content) == [{"content": "Deepseek API 错误", "ok": False, "resStatus": 90915}]
    assert len(fake.requests) == n
    s.stop()


def test_browser_leaving_mid_stream_lets_the_answer_run_to_its_end(qa, fake):
    add_document(qa, "正文")
    fake.set(pieces=[f"p{i}" for i in range(8)], delay=0.3)
    with requests.post(qa.url("/api/v1/chat/qa"), json={"question": "走了"}, stream=True, timeout=30) as r:
        first = next(r.iter_lines())
        assert first.startswith(b"data:")
    # the browser is gone; the provider is read to its end and the row appears afterwards
    rec = fake.wait_for(lambda x: x["path"] == "/chat/completions" and x["completed"], timeout=15)
    assert rec["peer_gone"] is False
    rows = wait_rows(qa, 1)
    assert rows[0][0] == "走了" and rows[0][4] >= 2


@pytest.mark.sqlite_file
def test_many_browsers_at_once_each_get_their_own_pieces_and_every_row_is_kept(make_server, fake):
    # The question limits raised so that all of them are answered at once.
    qa = start(make_server, fake, qa_max_in_flight=0, qa_rate_per_minute=0)
    assert save(qa, admin_token(qa), apikey=KEY)["status"] == 0
    add_document(qa, "正文")
    fake.set(echo=True, pieces=["-", "end"], delay=0.05)
    n = 200
    results = [None] * n

    # Another writer holds the database's write lock longer than the 5 s busy time-out while the
    # answers end, as a long document add does: the rows wait for it instead of being lost.
    holder = sqlite3.connect(qa.dir / "tidewell.db", isolation_level=None)
    holder.execute("begin immediate")

    def one(i):
        results[i] = [e["content"] for e in events(ask(qa, f"question {i}", timeout=60).content)]

    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    time.sleep(6)
    assert chat_rows(qa) == [] and all(t.is_alive() for t in threads)
    holder.execute("commit")
    holder.close()
    for t in threads:
        t.join()
    assert results == [[f"question {i}", "-", "end"] for i in range(n)]
    # Each stream ended after its own row was committed.
    assert sorted(r[0] for r in chat_rows(qa)) == sorted(f"question {i}" for i in range(n))
    qa.stop()


# ---- dashboard and statistics -----------------------------------------------------------------

def test_dashboard_counts_and_balance(make_server, fake):
    s = start(make_server, fake)
    token = admin_token(s)
    r = s.post("/api/v1/da/data", token=token)
    env = json.loads(r.text, object_pairs_hook=list)
    assert [k for k, _ in env[4][1]] == ["knnumbers", "knwordsnumber", "deepseekbalance"]
    assert r.json()["status"] == 0
    assert r.json()["data"] == {"knnumbers": 0, "knwordsnumber": 0, "deepseekbalance": {
        "is_available": False, "balance_infos": [{"currency": "CNY", "total_balance": "0.00",
                                                  "granted_balance": "0.00", "topped_up_balance": "0.00"}]}}
    assert fake.requests == []
    assert s.post("/api/v1/da/data").json()["code"] == 1101

    add_document(s, "你好世界!")
    add_document(s, "已删除的文档", dr=1)
    assert save(s, token, apikey=KEY)["status"] == 0
    fake.set(balance_status=401)
    d = s.post("/api/v1/da/data", token=token).json()
    assert (d["status"], d["data"]["knnumbers"], d["data"]["knwordsnumber"]) == (12401, 1, 5)
    assert d["data"]["deepseekbalance"]["is_available"] is False
    s.wait_log(lambda e: e.get("M") == "DashboardInfo.Get DeepSeek API response error:" and e.get("code:") == 401)

    two = {"is_available": True, "balance_infos": [
        {"currency": "USD", "total_balance": "1.50", "granted_balance": "0.50", "topped_up_balance": "1.00"},
        {"currency": "CNY", "total_balance": "10.00", "granted_balance": "0.00", "topped_up_balance": "10.00"}]}
    fake.set(balance=two)
    d = s.post("/api/v1/da/data", token=token).json()
    assert (d["status"], d["data"]["deepseekbalance"]) == (0, two)
    req = [x for x in fake.requests if x["path"] == "/user/balance"][-1]
    assert req["method"] == "GET" and req["headers"]["Authorization"] == "Bearer " + KEY
    assert req["headers"]["Accept"] == "application/json"

    fake.set(balance=["not", "an", "object"])
    assert s.post("/api/v1/da/data", token=token).json()["status"] == 90902
    s.stop()


def test_balance_not_asked_of_a_local_model_server(make_server, fake):
    s = start(make_server, fake, llm_model="qwen2.5-7b-instruct")
    token = admin_token(s)
    assert save(s, token, apikey="local")["status"] == 0
    d = s.post("/api/v1/da/data", token=token).json()
    assert d["status"] == 0 and d["data"]["deepseekbalance"]["is_available"] is False
    assert [x["path"] for x in fake.requests] == []
    ask(s)
    assert json.loads(fake.chat_requests()[-1]["body"])["model"] == "qwen2.5-7b-instruct"
    s.stop()


def test_statistics_by_local_day_and_week(make_server, fake):
    s = start(make_server, fake)
    token = admin_token(s)
    # UTC texts as the database stores them; the server's zone is UTC+8.
    rows = [
        ("2025-03-10 01:00:00", 0),   # 2025-03-10 09:00 local
        ("2025-03-10 08:00:00", 0),
        ("2025-03-10 15:59:30", 0),   # 23:59:30 local, still the 10th
        ("2025-03-10 16:00:10", 0),   # 00:00:10 local on the 11th
        ("2025-03-10 05:00:00", 1),   # deleted
        ("2024-12-31 16:30:00", 0),   # 2025-01-01 00:30 local, a Wednesday: week 00
        ("2025-01-05 15:00:00", 0),   # Sunday 2025-01-05 23:00 local, still week 00
        ("2025-01-05 16:00:00", 0),   # Monday 2025-01-06 00:00 local: week 01
    ]
    for row in rows:
        s.sql("insert into chatlog(operationdate, question, dr) values(?, 'q', ?)", *row)

    def dcd(body):
        return s.post("/api/v1/da/dcd", body, token=token).json()

    r = dcd({"startdate": "20250101", "enddate": "20251231"})
    assert (r["code"], r["status"]) == (1000, 0)
    assert [(x["occyear"], x["occmonth"], x["occweek"], x["occday"], x["source"], x["totalnumber"])
            for x in r["data"]["records"]] == [
        ("2025", "202501", "202500", "20250101", "chat", 1),
        ("2025", "202501", "202500", "20250105", "chat", 1),
        ("2025", "202501", "202501", "20250106", "chat", 1),
        ("2025", "202503", "202510", "20250310", "chat", 3),
        ("2025", "202503", "202510", "20250311", "chat", 1),
    ]
    assert [x["occday"] for x in dcd({"startdate": "20250311", "enddate": "20250311"})["data"]["records"]] == ["20250311"]
    assert dcd({"startdate": "20250310", "enddate": "20250310"})["data"]["records"][0]["totalnumber"] == 3
    empty = dcd({"startdate": "20251231", "enddate": "20250101"})
    assert (empty["status"], empty["data"]["records"]) == (0, [])

    missing = dcd({"startdate": "20250101"})
    assert (missing["code"], missing["msg"]) == (1001, {"enddate": "enddate为必填字段"})
    for bad in ["2025-01-01", "2025011", "202501011", "2025010a", "２０２５０１０１"]:
        r = dcd({"startdate": bad, "enddate": "20250102"})
        assert (r["code"], r["msg"]) == (1001, "请求参数错误"), bad
    r = dcd({"startdate": "20250101", "enddate": "2025' or '1'='1"})
    assert (r["code"], r["msg"]) == (1001, "请求参数错误")
    s.wait_log(lambda e: e.get("M") == "GetDataInRecordDataHandler invaid parms")
    s.stop()
