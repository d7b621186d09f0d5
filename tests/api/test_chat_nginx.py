"""Events of a question arrive one by one through a buffering nginx reverse proxy.

The proxy is configured the way that holds an event stream back: response buffering on and gzip
for text/event-stream (the gzip filter only flushes its buffer when upstream data comes unbuffered).
"""
import json
import shutil
import subprocess
import sys
import time

import pytest
import requests

from conftest import REPO, free_port
from test_chat import ENV, KEY, add_document, save
from test_landing import admin_token

sys.path.insert(0, str(REPO / "tests" / "fixtures"))
from fake_provider import FakeProvider  # noqa: E402

NGINX = shutil.which("nginx") or ("/usr/sbin/nginx" if shutil.os.path.exists("/usr/sbin/nginx") else None)

CONF = """
daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 64; }}
http {{
  access_log off;
  gzip on;
  gzip_types text/event-stream;
  gzip_min_length 1;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  server {{
    listen 127.0.0.1:{port};
    location / {{
      proxy_pass http://127.0.0.1:{upstream};
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering on;
      proxy_buffer_size 64k;
      proxy_buffers 8 64k;
    }}
  }}
}}
"""


@pytest.fixture
def nginx_in_front(tmp_path):
    if NGINX is None:
        pytest.skip("nginx is not installed")
    procs = []

    def start(upstream_port):
        d = tmp_path / "nginx"
        d.mkdir()
        port = free_port()
        conf = d / "nginx.conf"
        conf.write_text(CONF.format(dir=d, port=port, upstream=upstream_port))
        p = subprocess.Popen([NGINX, "-p", str(d), "-c", str(conf), "-e", str(d / "error.log")],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        procs.append(p)
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                requests.post(f"http://127.0.0.1:{port}/ping", timeout=1)
                return f"http://127.0.0.1:{port}"
            except requests.RequestException:
                assert p.poll() is None, p.stderr.read().decode()
                time.sleep(0.05)
        raise AssertionError("nginx did not start")

    yield start
    for p in procs:
        p.terminate()
        p.wait(timeout=10)


def arrivals(url):
    """(seconds since the request, event) for each event as it arrives."""
    t0 = time.time()
    out = []
    with requests.post(url + "/api/v1/chat/qa", data=json.dumps({"question": "经过代理"}), stream=True,
                       timeout=30) as r:
        assert r.status_code == 200
        buf = b""
        for chunk in r.iter_content(chunk_size=None):
            buf += chunk
            while b"\n\n" in buf:
                event, buf = buf.split(b"\n\n", 1)
                out.append((time.time() - t0, json.loads(event[5:])))
    return out


def test_events_pass_nginx_one_by_one(make_server, nginx_in_front):
    fake = FakeProvider().start()
    try:
        s = make_server()
        s.start({"deepseek_base_url": fake.url}, env=ENV)
        assert save(s, admin_token(s), apikey=KEY)["status"] == 0
        add_document(s, "正文")
        proxy = nginx_in_front(s.port)
        fake.set(pieces=["一", "二", "三", "四"], delay=0.6)
        for url in (s.url(""), proxy):
            got = arrivals(url)
            assert [e["content"] for _, e in got] == ["一", "二", "三", "四"], url
            times = [t for t, _ in got]
            # each piece arrives when the provider sends it, not all together at the end
            assert times[-1] - times[0] > 1.2, (url, times)
            assert all(b - a > 0.3 for a, b in zip(times, times[1:])), (url, times)
        s.stop()
    finally:
        fake.stop()
