"""The service shell and HTTP frame seen from outside: start-up, failures, logging, CORS,
redirects, the front-end fallback, TLS and shutdown."""
import json
import signal
import socket
import subprocess
from urllib.parse import urljoin

import pytest
import requests
import urllib3

urllib3.disable_warnings()

ENVELOPE_KEYS = ["code", "status", "statusMsg", "msg", "data"]


@pytest.mark.smoke
def test_start_ping_and_clean_stop(make_server):
    s = make_server()
    s.start({})
    for path in ("/ping", "/api/v1/pub/ping"):
        r = s.post(path, client=None)
        assert r.status_code == 200
        assert r.headers["Content-Type"] == "application/json; charset=utf-8"
        body = json.loads(r.text, object_pairs_hook=list)
        assert [k for k, _ in body] == ENVELOPE_KEYS
        env = dict(body)
        assert env["code"] == 1000 and env["status"] == 0
        assert env["statusMsg"] == "success" and env["msg"] == "success"
        assert env["data"] == [("globalpath", "/api/v1"), ("name", "tidewell-test")]
    assert s.stop(signal.SIGINT) == 0
    msgs = [e["M"] for e in s.log_entries()]
    assert "logger init success..." in msgs
    assert "snowflake init success..." in msgs
    assert msgs.index("Shutdown Server...") < msgs.index("Server exiting")
    assert not [e for e in s.log_entries() if e["L"] == "ERROR"]
    # Nothing of the log reaches the console outside debug mode.
    assert "logger init success" not in s.stdout()


def test_sigterm_stops_and_second_signal_does_not_cut_short(make_server):
    s = make_server()
    s.start({})
    s.proc.send_signal(signal.SIGTERM)
    s.proc.send_signal(signal.SIGINT)
    assert s.wait_exit(15) == 0
    msgs = [e["M"] for e in s.log_entries()]
    assert msgs.count("Shutdown Server...") == 1 and "Server exiting" in msgs


def test_log_line_shape_and_request_entry(make_server):
    s = make_server()
    s.start({})
    s.post("/api/v1/pub/ping?a=1&b=2", client=None, headers={"User-Agent": "probe/1.0",
                                                               "X-Forwarded-For": "10.1.2.3, 10.0.0.1"})
    e = s.wait_log(lambda e: e.get("M") == "/api/v1/pub/ping")
    assert list(e.keys()) == ["L", "time", "C", "M", "status", "method", "path", "query", "ip",
                              "user-agent", "errors", "cost", "size"]
    assert e["L"] == "INFO" and e["status"] == 200 and e["method"] == "POST"
    assert e["query"] == "a=1&b=2" and e["ip"] == "10.0.0.1" and e["user-agent"] == "probe/1.0"
    assert e["errors"] == "" and isinstance(e["cost"], float) and e["size"] > 0
    # time: local time with milliseconds and zone; caller: folder/file:line
    import re
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4})", e["time"])
    assert re.fullmatch(r"[^/]+/[^/]+:\d+", e["C"])
    s.stop()


def test_debug_mode_logs_to_console(make_server):
    s = make_server()
    s.start({"mode": "debug"})
    s.stop()
    lines = [l for l in s.stdout().splitlines() if "\tINFO\t" in l]
    assert any(l.split("\t")[3] == "logger init success..." for l in lines)


def test_release_banner(make_server):
    s = make_server()
    s.start({"mode": "release"})
    out = s.stdout()
    s.stop()
    lines = out.splitlines()
    rule = "." * 63
    i = lines.index(rule)
    assert lines[i + 1:i + 4] == [" ", "溪岚AI知识库", "在浏览器中输入以下地址访问系统:"]
    assert f"http://127.0.0.1:{s.port}" in lines
    assert "溪岚Ai知识库系统服务正在运行,请勿关闭此窗口..." in lines
    assert "Tidewell Ai Knowledge System Backend Services running, Don't close this window..." in lines


BAD_CONFIGS = [
    # (name, overrides or raw text, expected stdout text, expected log text or None)
    ("no config file", None, "ConfigInit settings failed:", None),
    ("not yaml", "port: [1, 2\n", "ConfigInit settings failed:", None),
    ("port of letters", {"port": "abc"}, "ConfigInit settings failed:", None),
    ("no signing key", {"token_signing_key": None}, "ConfigInit settings failed:", None),
    ("unknown level", {"log": {"level": "verbose"}}, 'init logger failed: unrecognized level: "verbose"', None),
    ("one-digit month", {"start_time": "2024-5-01"}, None, "雪花算法初始化失败"),
    ("machine id 1024", {"machine_id": 1024}, None, "Node number must be between 0 and 1023"),
    ("machine id -1", {"machine_id": -1}, None, "Node number must be between 0 and 1023"),
    ("unknown mode", {"mode": "prod"}, None, "prod"),
]


@pytest.mark.parametrize("name,config,stdout_text,log_text", BAD_CONFIGS, ids=[c[0] for c in BAD_CONFIGS])
def test_start_up_failures_exit_non_zero(make_server, name, config, stdout_text, log_text):
    s = make_server()
    if config is None:
        (s.dir / "conf").mkdir()
        s.write_config({})
        (s.dir / "config.yaml").rename(s.dir / "conf" / "config.yaml")
        s.start(wait=False, write_config=False)
    elif isinstance(config, str):
        s.start(raw=config, wait=False)
    else:
        s.start(config, wait=False)
    code = s.wait_exit(30)
    assert code != 0, name
    if stdout_text:
        assert stdout_text in s.stdout()
    if log_text:
        assert log_text in s.log_text()
        assert "Server exiting" not in s.log_text()


def test_config_keys_any_case_and_quoted_numbers(make_server):
    s = make_server()
    port = __import__("conftest").free_port()
    raw = (s.dir / "config.yaml")
    s.write_config({})
    text = raw.read_text(encoding="utf-8").replace(f"port: {s.port}", f'PORT: "{port}"')
    text += "unknown_key: 5\nName: \"Mixed\"\n"
    text = text.replace('name: "tidewell-test"\n', "")
    s.port = port
    s.start(raw=text)
    assert s.post("/ping").json()["data"]["name"] == "Mixed"
    s.stop()


def test_port_in_use_fails_start_up(make_server):
    with socket.socket() as blocker:
        blocker.bind(("0.0.0.0", 0))
        blocker.listen(1)
        port = blocker.getsockname()[1]
        s = make_server()
        s.start({"port": port}, wait=False)
        assert s.wait_exit(30) != 0
    assert any(e["L"] == "ERROR" for e in s.log_entries())


def test_tls_missing_files_serves_http(make_server):
    s = make_server()
    (s.dir / "only.key").write_text("x")
    s.start({"tls": True, "certificatefile": "missing.pem", "privatekeyfile": "only.key"}, wait=False)
    assert s.scheme == "https"
    s.scheme = "http"
    s.wait_ready()
    s.stop()
    msgs = [(e["L"], e["M"]) for e in s.log_entries()]
    assert ("ERROR", "get CertificateFile failed") in msgs
    assert ("ERROR", "get PrivateKeyFile failed") not in msgs
    assert ("INFO", "没有找到证书文件或私钥文件,系统将以http方式提供服务!") in msgs


def test_tls_serves_https(make_server):
    s = make_server()
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    str(s.dir / "k.pem"), "-out", str(s.dir / "c.pem"), "-days", "2",
                    "-subj", "/CN=127.0.0.1"], check=True, capture_output=True)
    s.start({"tls": True, "certificatefile": "c.pem", "privatekeyfile": "k.pem"})
    r = s.post("/ping")
    assert r.status_code == 200 and r.json()["code"] == 1000
    s.stop()


def test_tls_bad_certificate_fails_start_up(make_server):
    s = make_server()
    (s.dir / "c.pem").write_text("not a certificate")
    (s.dir / "k.pem").write_text("not a key")
    s.start({"tls": True, "certificatefile": "c.pem", "privatekeyfile": "k.pem"}, wait=False)
    assert s.wait_exit(30) != 0


@pytest.mark.smoke
def test_cors_redirects_and_front_end(server):
    s = server
    r = requests.options(s.url("/api/v1/kn/list"), headers={"Origin": "http://example.test"})
    assert r.status_code == 200 and r.content == b""
    # No origin is listed in cors_origins by default: no page of another origin reads answers.
    assert not [h for h in r.headers if h.startswith("Access-Control-")], dict(r.headers)
    assert "Access-Control-Allow-Origin" not in s.post("/ping").headers

    r = s.post("/api/v1/pub/ping/", allow_redirects=False)
    assert r.status_code == 307 and r.headers["Location"] == "/api/v1/pub/ping"
    r = s.post("/api/v1/pub/ping/", allow_redirects=False, headers={"X-Forwarded-Prefix": "/kb"})
    assert r.headers["Location"] == "/kb/api/v1/pub/ping"

    index = s.get("/")
    assert index.status_code == 200 and index.headers["Content-Type"].startswith("text/html")
    assert "Last-Modified" not in index.headers
    for path in ("/some/client/route", "/api/v1/kn/list", "/static/../../etc/passwd", "/%2e%2e/x"):
        r = s.get(path)
        assert r.status_code == 200, path
        assert r.content == index.content, path
        assert r.headers["Content-Type"] == "text/html; charset=utf-8"
    r = s.get("/index.html", allow_redirects=False)
    assert r.status_code == 301 and r.headers["Location"] == "./"
    r = s.get("/client/route/?q=1", allow_redirects=False)
    assert r.status_code == 301
    assert urljoin(s.url("/client/route/"), r.headers["Location"]) == s.url("/client/route?q=1")
    head = requests.head(s.url("/"))
    assert head.status_code == 200 and head.content == b""
    assert int(head.headers["Content-Length"]) == len(index.content)
    r = s.get("/", headers={"Range": "bytes=0-9"})
    assert r.status_code == 206 and r.content == index.content[:10]


def test_bad_requests_keep_the_server_serving(server):
    s = server
    # not JSON, wrong method, odd methods, huge header, huge body
    assert s.post("/api/v1/pub/ping", body=b"{not json").status_code == 200
    r = requests.request("BREW", s.url("/ping"))
    assert r.status_code in (200, 400, 404, 405, 501)
    with pytest.raises(requests.RequestException):
        raise_if_ok(requests.get(s.url("/"), headers={"X-Big": "a" * 200_000}))
    big = b"x" * (64 * 1024 * 1024 + 1)
    try:
        r = requests.post(s.url("/ping"), data=big, timeout=60)
        assert r.status_code == 413
    except requests.ConnectionError:
        pass  # the server may close the connection after answering 413 before the upload ends
    assert s.post("/ping").json()["code"] == 1000


def raise_if_ok(r):
    if r.status_code >= 400:
        raise requests.RequestException(str(r.status_code))
    return r
