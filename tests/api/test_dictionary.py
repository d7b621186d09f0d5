"""The users' own segmentation words (/api/v1/udw/...) and stop words (/api/v1/udsw/...).

Every endpoint against the real binary, the effect of each change on the cut preview, the
optimistic lock on `ts`, all-or-nothing batch deletes, and the replay at start-up.
"""
import base64

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding

import conftest

STALE_TS = "2000-01-01 00:00:00"
TERM = "云栖数智"
TERM_TEXT = "云栖数智平台上线了"


def login(server, usercode="admin", password=conftest.ADMIN_PASSWORD):
    """Logs in the way the web front end does and returns the token."""
    pem = server.post("/api/v1/auth/publickey").json()["data"]
    key = serialization.load_pem_public_key(pem.encode())
    cipher = key.encrypt(password.encode(), padding.PKCS1v15())
    env = server.post("/api/v1/auth/login",
                      {"usercode": usercode, "password": base64.b64encode(cipher).decode()}).json()
    assert env["code"] == 1000 and env["status"] == 0, env
    return env["data"]


class Api:
    """Posts to the dictionary endpoints with a token and returns the envelope."""

    def __init__(self, server):
        self.server = server
        self.token = login(server)

    def __call__(self, path, body=None):
        r = self.server.post("/api/v1" + path, body, token=self.token)
        assert r.status_code == 200, r.text
        return r.json()

    def ok(self, path, body=None, status=0):
        env = self(path, body)
        assert env["code"] == 1000 and env["status"] == status, env
        return env["data"]

    def cut(self, text):
        return self.ok("/udw/cut", {"text": text})

    def rows(self, kind):
        env = self(f"/{kind}/list")
        assert env["code"] == 1000 and env["status"] in (0, 90904), env
        return env["data"]


@pytest.fixture
def api(server):
    return Api(server)


def error_messages(server):
    return [e["M"] for e in server.log_entries() if e["L"] == "ERROR"]


def test_words_add_check_edit_delete_change_the_cut(server, api):
    env = api("/udw/list")
    assert (env["status"], env["statusMsg"], env["data"]) == (90904, "没有数据", [])

    before = api.cut(TERM_TEXT)
    assert TERM not in before["words"]
    assert "了" in before["words"] and not before["cut"].endswith("了")  # stop words only in "words"

    added = api.ok("/udw/add", {"id": 0, "word": TERM, "freq": 1000, "pos": "nz"})
    assert added["id"] > 0 and added["word"] == TERM and added["createuser"]["id"] == 10000
    after = api.cut(TERM_TEXT)
    assert TERM in after["words"] and after["cut"].split(" ")[0] == TERM

    env = api("/udw/add", {"word": TERM, "freq": 5, "pos": "n"})
    assert (env["code"], env["status"], env["statusMsg"]) == (1000, 12100, "自定义分词已存在")
    for body, status in [({"word": TERM, "id": added["id"]}, 0), ({"word": TERM}, 12100),
                         ({"word": TERM.lower() + "x"}, 0)]:
        env = api("/udw/check", body)
        assert env["status"] == status, (body, env)
        assert env["data"]["word"] == body["word"]

    [row] = api.rows("udw")
    assert row["word"] == TERM and row["freq"] == 1000 and row["pos"] == "nz" and row["dr"] == 0
    assert row["createuser"]["id"] == 10000 and row["createuser"]["code"] == "admin"
    assert row["modifyuser"]["id"] == 0
    assert list(row) == ["id", "word", "freq", "pos", "createdate", "createuser", "modifydate",
                         "modifyuser", "ts", "dr"]

    # A stale version is the ordinary optimistic-lock outcome, not a server error.
    env = api("/udw/edit", dict(row, freq=0, ts=STALE_TS))
    assert (env["status"], env["statusMsg"]) == (10001, "其他用户正在修改数据")
    assert TERM in api.cut(TERM_TEXT)["words"]
    assert not error_messages(server)

    # Only the frequency changes: 0 never wins a cut.
    edited = api.ok("/udw/edit", dict(row, freq=0))
    assert edited["ts"] == row["ts"]  # the record as received
    assert TERM not in api.cut(TERM_TEXT)["words"]
    [row] = api.rows("udw")
    assert row["freq"] == 0 and row["modifyuser"]["id"] == 10000

    assert api("/udw/del", dict(row, ts=STALE_TS))["status"] == 10001
    api.ok("/udw/edit", dict(row, freq=1000))
    [row] = api.rows("udw")
    assert TERM in api.cut(TERM_TEXT)["words"]
    # The stored text leaves the dictionary, whatever text the client sends.
    api.ok("/udw/del", dict(row, word="平台"))
    assert TERM not in api.cut(TERM_TEXT)["words"]
    assert "平台" in api.cut(TERM_TEXT)["words"]
    assert api("/udw/list")["status"] == 90904


def test_words_batch_delete_is_all_or_nothing(server, api):
    text = "紫檀木舟和银杏石桥还有枫叶水车"
    words = ["紫檀木舟", "银杏石桥", "枫叶水车"]
    for w in words:
        api.ok("/udw/add", {"word": w, "freq": 1000, "pos": "nz"})
    rows = sorted(api.rows("udw"), key=lambda r: r["id"])
    assert all(w in api.cut(text)["words"] for w in words)

    # The third was changed by someone else meanwhile: nothing of the batch is kept.
    stale = rows[:2] + [dict(rows[2], ts=STALE_TS)]
    env = api("/udw/deludws", stale)
    assert (env["code"], env["status"]) == (1000, 10001)
    assert len(api.rows("udw")) == 3
    assert all(w in api.cut(text)["words"] for w in words)

    assert api.ok("/udw/deludws", []) == []
    data = api.ok("/udw/deludws", rows[:2])
    assert [d["id"] for d in data] == [r["id"] for r in rows[:2]]
    assert [r["word"] for r in api.rows("udw")] == ["枫叶水车"]
    cut = api.cut(text)["words"]
    assert "紫檀木舟" not in cut and "银杏石桥" not in cut and "枫叶水车" in cut


def test_stop_words_add_check_edit_delete_change_the_cut(server, api):
    text = "公司制度适用于全体员工"
    assert api("/udsw/list")["status"] == 90904
    assert "员工" in api.cut(text)["cut"].split(" ")

    added = api.ok("/udsw/add", {"stopword": "员工"})
    assert added["id"] > 0 and added["createuser"]["id"] == 10000
    preview = api.cut(text)
    assert "员工" in preview["words"] and "员工" not in preview["cut"].split(" ")

    env = api("/udsw/add", {"stopword": "员工"})
    assert (env["status"], env["statusMsg"]) == (12200, "自定义停用词已存在")
    for body, status in [({"stopword": "员工", "id": added["id"]}, 0), ({"stopword": "员工"}, 12200),
                         ({"stopword": "员工 "}, 0)]:
        assert api("/udsw/check", body)["status"] == status, body

    [row] = api.rows("udsw")
    assert list(row) == ["id", "stopword", "createdate", "createuser", "modifydate", "modifyuser",
                         "ts", "dr"]
    assert row["createuser"]["code"] == "admin"

    assert api("/udsw/edit", dict(row, stopword="公司", ts=STALE_TS))["status"] == 10001
    assert not error_messages(server)
    api.ok("/udsw/edit", dict(row, stopword="公司"))
    cut = api.cut(text)["cut"].split(" ")
    assert "员工" in cut and "公司" not in cut

    [row] = api.rows("udsw")
    assert api("/udsw/del", dict(row, ts=STALE_TS))["status"] == 10001
    api.ok("/udsw/del", dict(row, stopword="的"))  # the stored text leaves the set
    cut = api.cut("公司的制度")["cut"].split(" ")
    assert "公司" in cut and "的" not in cut


def test_stop_words_batch_delete_is_all_or_nothing(server, api):
    text = "合同模板和采购订单以及供应商名录"
    for w in ["合同", "采购", "供应商"]:
        api.ok("/udsw/add", {"stopword": w})
    rows = sorted(api.rows("udsw"), key=lambda r: r["id"])
    api.ok("/udsw/del", rows[1])  # someone else deletes the second meanwhile

    assert api("/udsw/deludsws", rows)["status"] == 10001
    cut = api.cut(text)["cut"].split(" ")
    assert "合同" not in cut and "供应商" not in cut and len(api.rows("udsw")) == 2

    api.ok("/udsw/deludsws", [rows[0], rows[2]])
    cut = api.cut(text)["cut"].split(" ")
    assert "合同" in cut and "供应商" in cut
    assert api("/udsw/list")["status"] == 90904


ROUTES = ["/udw/add", "/udw/list", "/udw/edit", "/udw/del", "/udw/deludws", "/udw/check", "/udw/cut",
          "/udsw/add", "/udsw/list", "/udsw/edit", "/udsw/del", "/udsw/deludsws", "/udsw/check"]


def test_every_route_needs_a_token(server):
    for path in ROUTES:
        env = server.post("/api/v1" + path, {}).json()
        assert env["code"] == 1101, (path, env)


@pytest.mark.parametrize("path,body,log", [
    ("/udw/add", "{not json", "AddUDWHandler invalid param"),
    ("/udw/edit", {"id": "seven"}, "EditUDWHandler invalid param"),
    ("/udw/del", [1, 2], "DeleteUDWHandler invalid param"),
    ("/udw/deludws", {"id": 1}, "DeleteUDWsHandler invaid parms"),
    ("/udw/deludws", [{"id": 1, "freq": "high"}], "DeleteUDWsHandler invaid parms"),
    ("/udw/check", {"word": 5}, "CheckUDWNameExistHandler invalid param"),
    ("/udw/cut", {"text": ["a"]}, "CutUDWHandler invalid param"),
    ("/udsw/add", {"stopword": 1}, "AddUDSWHandler invalid param"),
    ("/udsw/edit", "[", "EditUDSWHandler invalid param"),
    ("/udsw/del", {"ts": 3}, "DeleteUDSWHandler invalid param"),
    ("/udsw/deludsws", "7", "DeleteUDSWsHandler invaid parms"),
    ("/udsw/check", {"id": 1.5}, "CheckUDSWNameExistHandler invalid param"),
])
def test_bodies_that_do_not_bind(server, path, body, log):
    api = Api(server)
    env = api(path, body)
    assert (env["code"], env["status"], env["msg"], env["data"]) == (1001, 90901, "请求参数错误", None)
    server.wait_log(lambda e: e["L"] == "ERROR" and e["M"] == log)
    assert api("/udw/list")["status"] == 90904 and api("/udsw/list")["status"] == 90904


def test_cut_preview_shapes(server, api):
    for text, words, cut in [
        ("", [], ""),
        ("啊，", ["啊", "，"], ""),
        ("Hello World", ["hello", " ", "world"], "hello  world"),
    ]:
        data = api.cut(text)
        assert list(data) == ["words", "cut"]
        assert (data["words"], data["cut"]) == (words, cut), text


def test_restart_replays_the_live_rows(make_server):
    s = make_server()
    s.start({})
    api = Api(s)
    api.ok("/udw/add", {"word": "雪松云梯", "freq": 1000, "pos": "nz"})
    api.ok("/udw/add", {"word": "冰川邮局", "freq": 1000, "pos": "nz"})
    api.ok("/udsw/add", {"stopword": "旁边"})
    deleted = [r for r in api.rows("udw") if r["word"] == "冰川邮局"][0]
    api.ok("/udw/del", deleted)
    s.stop()

    s.start()
    api = Api(s)
    preview = api.cut("雪松云梯旁边的冰川邮局")
    assert "雪松云梯" in preview["words"] and "冰川邮局" not in preview["words"]
    assert "旁边" in preview["words"] and "旁边" not in preview["cut"].split(" ")
    infos = [e["M"] for e in s.log_entries() if e["L"] == "INFO"]
    assert "userdefineword init success..." in infos and "userdefinestopword init success..." in infos
