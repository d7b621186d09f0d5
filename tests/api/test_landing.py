"""The landing page texts (public read, saves under the optimistic lock) and the ping."""
import base64
import json
import time

import pytest

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding

from conftest import ADMIN_PASSWORD


def admin_token(s):
    pem = s.post("/api/v1/auth/publickey", client=None).json()["data"]
    key = serialization.load_pem_public_key(pem.encode())
    password = base64.b64encode(key.encrypt(ADMIN_PASSWORD.encode(), padding.PKCS1v15())).decode()
    r = s.post("/api/v1/auth/login", {"usercode": "admin", "password": password}).json()
    assert r["status"] == 0, r
    return r["data"]


def land_get(s):
    return s.post("/api/v1/land/get", client=None).json()


def stored_row(s):
    return s.sql("select sysnamedisp, introtext, defaultflag, modifyuserid, ts from landingpage")


def test_public_read_of_the_seeded_page(server):
    r = server.post("/api/v1/land/get", client=None)
    env = json.loads(r.text, object_pairs_hook=list)
    data = env[4][1]
    assert [k for k, _ in data] == ["sysnamedisp", "introtext", "defaultflag", "modifydate", "modifyuser", "ts"]
    page = r.json()
    assert (page["code"], page["status"]) == (1000, 0)
    d = page["data"]
    assert (d["sysnamedisp"], d["introtext"], d["defaultflag"]) == ("溪岚AI知识库", "让AI为您所用...", 1)
    assert d["modifyuser"]["id"] == 10000 and d["modifyuser"]["code"] == "admin"
    assert d["ts"] and d["modifydate"]


@pytest.mark.smoke
def test_saves_under_the_optimistic_lock(server):
    s = server
    time.sleep(1.1)  # the seeded ts must lie in an earlier second than the first save
    token = admin_token(s)
    read = land_get(s)["data"]
    body = {"sysnamedisp": "Name'); drop table landingpage; --", "introtext": "<intro> & more", "ts": read["ts"]}

    assert s.post("/api/v1/land/modify", body).json()["code"] == 1101
    first = s.post("/api/v1/land/modify", body, token=token).json()
    assert (first["code"], first["status"]) == (1000, 0)
    assert first["data"]["ts"] != read["ts"]
    assert first["data"]["modifyuser"]["code"] == "admin"
    after = land_get(s)["data"]
    assert (after["sysnamedisp"], after["introtext"], after["defaultflag"], after["ts"]) == \
        (body["sysnamedisp"], body["introtext"], 0, first["data"]["ts"])
    row = stored_row(s)

    # A second save from the same read version loses and changes nothing.
    second = s.post("/api/v1/land/modify", dict(body, introtext="late"), token=token).json()
    assert (second["code"], second["status"], second["statusMsg"]) == (1000, 10001, "其他用户正在修改数据")
    assert second["data"]["introtext"] == "late" and second["data"]["ts"] == read["ts"]
    assert stored_row(s) == row

    bad = s.post("/api/v1/land/modify", "{", token=token).json()
    assert (bad["code"], bad["msg"]) == (1001, "请求参数错误")
    assert stored_row(s) == row


def test_read_when_the_last_editor_is_gone(make_server):
    s = make_server().start({})
    s.stop()
    s.sql("update landingpage set modifyuserid=424242")
    s.start()
    r = land_get(s)
    assert (r["code"], r["status"]) == (1000, 10100)
    assert r["data"]["sysnamedisp"] == "溪岚AI知识库" and r["data"]["modifyuser"]["id"] == 424242
    s.stop()


def test_ping_without_a_configured_name(make_server):
    s = make_server().start({"name": None})
    for path in ("/ping", "/api/v1/pub/ping"):
        r = s.post(path, client=None).json()
        assert (r["code"], r["status"], r["data"]) == (1000, 0, {"globalpath": "/api/v1", "name": ""})
    s.stop()
