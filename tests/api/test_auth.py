"""Accounts seen from outside: the database a first start leaves, login exactly as a browser does
it, tokens, account states, user info, profile and password changes."""
import base64
import hashlib
import json
import os
import time

import jwt
import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

from conftest import ADMIN_PASSWORD, SIGNING_KEY

SEED_COUNTS = {"sysinfo": 1, "sysrole": 2, "sysuser": 1, "sysloginfault": 0, "sysmenu": 9,
               "sysuserrole": 2, "sysrolemenu": 11, "dsparams": 1, "knowledge_h": 0,
               "knowledge_b": 0, "userdefineword": 0, "userdefinestopword": 0, "landingpage": 1,
               "chatlog": 0}
MENU_IDS = [1, 30, 400, 401, 402, 9100, 9110, 9130, 9920]


# --- helpers ----------------------------------------------------------------------------------
def query(s, sql, *args):
    return s.sql(sql, *args)


def execute(s, sql, *args):
    """Changes the database; only while the server is stopped."""
    assert s.proc is None or s.proc.poll() is not None
    s.sql(sql, *args)


def public_key(s):
    r = s.post("/api/v1/auth/publickey", client=None).json()
    assert r["code"] == 1000 and r["status"] == 0
    return r["data"]


def encrypt(pem, password):
    """What the browser does: PKCS#1 v1.5 with the server's public key, then base64."""
    key = serialization.load_pem_public_key(pem.encode())
    return base64.b64encode(key.encrypt(password.encode(), padding.PKCS1v15())).decode()


def login(s, user, password, client="lumaweb", pem=None):
    body = {"usercode": user, "password": encrypt(pem or public_key(s), password)}
    return s.post("/api/v1/auth/login", body, client=client).json()


def admin_token(s):
    r = login(s, "admin", ADMIN_PASSWORD)
    assert r["status"] == 0, r
    return r["data"]


def current_hash(password, iterations=600000):
    salt = os.urandom(16)
    key = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, iterations)
    return f"pbkdf2-sha256${iterations}${salt.hex()}${key.hex()}"


def counts(s):
    """Rows per table; the vector table (whose module this client lacks) counts as present."""
    out = {t: query(s, f"select count(*) from {t}")[0][0] for t in SEED_COUNTS if t != "knowledge_b"}
    if s.pg_dsn is not None:
        out["knowledge_b"] = query(s, "select count(*) from knowledge_b")[0][0]
    else:
        out["knowledge_b"] = query(s, "select count(*) from sqlite_master where name='knowledge_b' and type='table'")[0][0] - 1
    return out


# --- database a first start leaves ------------------------------------------------------------
def test_fresh_database_and_a_second_start_that_changes_nothing(make_server):
    s = make_server().start({})
    pem = public_key(s)
    s.stop()
    assert counts(s) == SEED_COUNTS
    assert query(s, "select isFinish, endtime is not null, dbversion, publickey from sysinfo") == \
        [(1, 1, "1.0.0", pem)]
    assert query(s, "select id from sysmenu order by autoid") == [(i,) for i in MENU_IDS]
    assert query(s, "select role_id, count(*) from sysrolemenu group by role_id") == [(10000, 9), (10001, 2)]
    assert query(s, "select usercode, isoperator, status, locked, dr from sysuser") == [("admin", 1, 0, 0, 0)]
    before = {t: query(s, f"select * from {t}") for t in SEED_COUNTS if t != "knowledge_b"}
    lines = len(s.log_entries())
    assert sum(e["M"].startswith("Create table ") for e in s.log_entries()) == 14

    s.start()
    assert public_key(s) == pem
    s.stop()
    later = s.log_entries()[lines:]
    assert not [e for e in later if e["M"].startswith("Create table ") or e["M"].endswith(" init success")]
    assert {t: query(s, f"select * from {t}") for t in before} == before


def test_an_interrupted_first_start_is_resumed(make_server):
    s = make_server().start({})
    old_pem = public_key(s)
    s.stop()
    execute(s, "update sysinfo set isFinish=false")
    lines = len(s.log_entries())
    s.start()
    later = [e["M"] for e in s.log_entries()[lines:]]
    assert sum(m.endswith("has already exists.") for m in later) == 14
    assert "db table init success..." in later
    # The guarded seed steps add nothing twice; the system row gets a new key pair.
    pem = public_key(s)
    assert pem != old_pem
    assert login(s, "admin", ADMIN_PASSWORD, pem=pem)["status"] == 0
    s.stop()
    assert counts(s) == SEED_COUNTS
    assert query(s, "select isFinish, publickey from sysinfo") == [(1, pem)]


# --- login --------------------------------------------------------------------------------------
@pytest.mark.smoke
def test_admin_logs_in_like_a_browser(server):
    s = server
    pem = public_key(s)
    assert pem == query(s, "select publickey from sysinfo")[0][0]
    assert pem.startswith("-----BEGIN PUBLIC KEY-----\n") and pem.endswith("-----END PUBLIC KEY-----\n")
    t0 = int(time.time())
    r = login(s, "admin", ADMIN_PASSWORD, pem=pem)
    assert (r["code"], r["status"], r["statusMsg"], r["msg"]) == (1000, 0, "success", "success")
    token = r["data"]

    header = jwt.get_unverified_header(token)
    assert list(header) == ["alg", "typ"] and header == {"alg": "HS256", "typ": "JWT"}
    claims = jwt.decode(token, SIGNING_KEY, algorithms=["HS256"])
    assert claims["userid"] == 10000 and claims["usercode"] == "admin" and claims["iss"] == "tidewell"
    assert t0 + 7200 <= claims["exp"] <= int(time.time()) + 7200
    payload = json.loads(base64.urlsafe_b64decode(token.split(".")[1] + "=="), object_pairs_hook=list)
    assert [k for k, _ in payload] == ["userid", "usercode", "exp", "jti", "iss"]
    assert claims["jti"].isdigit()
    with pytest.raises(jwt.InvalidSignatureError):
        jwt.decode(token, "another-key", algorithms=["HS256"])

    # The stored value is PBKDF2-HMAC-SHA256 of the configured password.
    tag, iterations, salt, key = query(s, "select password from sysuser where id=10000")[0][0].split("$")
    assert (tag, iterations) == ("pbkdf2-sha256", "600000")
    assert hashlib.pbkdf2_hmac("sha256", ADMIN_PASSWORD.encode(), bytes.fromhex(salt), 600000).hex() == key

    # The mobile client may log in too; each login gets its own token identifier.
    r2 = login(s, "admin", ADMIN_PASSWORD, client="lumamob", pem=pem)
    assert r2["status"] == 0 and jwt.decode(r2["data"], SIGNING_KEY, algorithms=["HS256"])["jti"] != claims["jti"]
    assert s.wait_log(lambda e: e["M"] == "login Success" and e.get("user:") == "admin")


def test_login_refusals(server):
    s = server
    pem = public_key(s)
    other_key = rsa.generate_private_key(public_exponent=65537, key_size=2048).public_key()
    foreign = base64.b64encode(other_key.encrypt(ADMIN_PASSWORD.encode(), padding.PKCS1v15())).decode()
    garbage = base64.b64encode(os.urandom(256)).decode()
    good = encrypt(pem, ADMIN_PASSWORD)
    cases = [
        # (what, body, client, code, status, msg)
        ("no client type", {"usercode": "admin", "password": good}, None, 1103, 90901, "客户端类型为空"),
        ("client type in capitals", {"usercode": "admin", "password": good}, "LUMAWEB", 1102, 90901, "未知客户端"),
        ("client checked before the body", "not json", "other", 1102, 90901, "未知客户端"),
        ("no usercode", {"password": good}, "lumaweb", 1001, 90901, {"usercode": "usercode为必填字段"}),
        ("empty password", {"usercode": "admin", "password": ""}, "lumaweb", 1001, 90901,
         {"password": "password为必填字段"}),
        ("not JSON", "{usercode", "lumaweb", 1001, 90901, "请求参数错误"),
        ("unknown user", {"usercode": "nobody", "password": good}, "lumaweb", 1000, 10100, "success"),
        ("login name is case-sensitive", {"usercode": "ADMIN", "password": good}, "lumaweb", 1000, 10100, "success"),
        ("password in other case", {"usercode": "admin", "password": encrypt(pem, ADMIN_PASSWORD.upper())},
         "lumaweb", 1000, 10101, "success"),
        ("not base64", {"usercode": "admin", "password": "%%%"}, "lumaweb", 1000, 90902, "success"),
        # A ciphertext that does not decrypt is a wrong password, whatever its padding.
        ("encrypted with another key", {"usercode": "admin", "password": foreign}, "lumaweb", 1000, 10101, "success"),
        ("random ciphertext", {"usercode": "admin", "password": garbage}, "lumaweb", 1000, 10101, "success"),
        ("random ciphertext, unknown user", {"usercode": "nobody", "password": garbage}, "lumaweb", 1000, 10100,
         "success"),
        ("SQL in the login name", {"usercode": "admin' or '1'='1", "password": good}, "lumaweb", 1000, 10100,
         "success"),
    ]
    for what, body, client, code, status, msg in cases:
        r = s.post("/api/v1/auth/login", body, client=client).json()
        assert (r["code"], r["status"], r["msg"]) == (code, status, msg), what
        assert r["data"] in (None, ""), what
    errors = [e for e in s.log_entries() if e["L"] == "ERROR"]
    # A block with bad padding is logged as any wrong password is: not at all.
    assert not [e for e in errors if e["M"] == "Login Rsa.Decrypt failed"]
    assert any(e["M"] == "Login base64.StdEncoding.DecodeString failed" for e in errors)
    assert any(e["M"] == "Login with invalid param" for e in errors)


def test_account_states_and_legacy_passwords(make_server):
    s = make_server().start({})
    s.stop()
    pw = "Right-Pass-1"
    legacy_pw = "Old Pässword"
    legacy = legacy_pw.encode().hex().upper() + "0123456789ABCDEF0123456789abcdef"
    for code, status, locked, dr, operator, stored in [
            ("disabled", 1, 0, 0, 1, current_hash(pw)), ("locked", 0, 1, 0, 1, current_hash(pw)),
            ("gone", 0, 0, 1, 1, current_hash(pw)), ("viewer", 0, 0, 0, 0, current_hash(pw)),
            ("legacy", 0, 0, 0, 1, legacy)]:
        execute(s, "insert into sysuser(usercode,username,password,status,locked,dr,isoperator) values(?,?,?,?,?,?,?)",
                code, code, stored, status, locked, dr, operator)
    s.start()
    pem = public_key(s)
    for user, password, status in [
            ("disabled", pw, 10103), ("disabled", "wrong", 10101),
            ("locked", pw, 10104), ("locked", "wrong", 10101),
            ("gone", pw, 10100), ("viewer", pw, 10100),
            ("legacy", legacy_pw.lower(), 10101)]:
        r = login(s, user, password, pem=pem)
        assert (r["code"], r["status"], r["data"]) == (1000, status, ""), (user, password)

    # A right legacy password logs in and is rewritten in the current form.
    assert login(s, "legacy", legacy_pw, pem=pem)["status"] == 0
    stored = query(s, "select password from sysuser where usercode='legacy'")[0][0]
    tag, iterations, salt, key = stored.split("$")
    assert hashlib.pbkdf2_hmac("sha256", legacy_pw.encode(), bytes.fromhex(salt), int(iterations)).hex() == key
    assert login(s, "legacy", legacy_pw, pem=pem)["status"] == 0
    assert query(s, "select password from sysuser where usercode='legacy'")[0][0] == stored
    s.stop()


# --- tokens on protected routes -----------------------------------------------------------------
def test_token_check_on_protected_routes(server):
    s = server
    token = admin_token(s)
    now = int(time.time())
    claims = {"userid": 10000, "usercode": "admin", "exp": now + 600, "iss": "tidewell"}
    expired = jwt.encode(dict(claims, exp=now - 5), SIGNING_KEY, algorithm="HS256")
    hs512 = jwt.encode(claims, SIGNING_KEY, algorithm="HS512")
    other_key = jwt.encode(claims, "some-other-key-0123456789abcdef", algorithm="HS256")
    unsigned = jwt.encode(claims, None, algorithm="none")
    path = "/api/v1/user/getmenu"
    cases = [
        ("no token", {}, "lumaweb", 1101),
        ("no token, no client", {}, None, 1101),
        ("client in capitals", {"Authorization": f"Bearer {token}"}, "LUMAWEB", 1102),
        ("no client", {"Authorization": f"Bearer {token}"}, None, 1102),
        ("two spaces", {"Authorization": f"Bearer  {token}"}, "lumaweb", 1100),
        ("lower-case bearer", {"Authorization": f"bearer {token}"}, "lumaweb", 1100),
        ("other key", {"Authorization": f"Bearer {other_key}"}, "lumaweb", 1100),
        ("alg none", {"Authorization": f"Bearer {unsigned}"}, "lumaweb", 1100),
        ("expired", {"Authorization": f"Bearer {expired}"}, "lumaweb", 1100),
        ("HS512 under the key", {"Authorization": f"Bearer {hs512}"}, "lumaweb", 1000),
        ("issued token", {"Authorization": f"Bearer {token}"}, "lumaweb", 1000),
    ]
    for what, headers, client, code in cases:
        r = s.post(path, {}, client=client, headers=headers).json()
        assert r["code"] == code, what
        if code != 1000:
            assert r["status"] == 90901 and r["data"] is None, what

    # Logout confirms and revokes nothing.
    for client, code in [(None, 1102), ("lumaweb", 1000)]:
        r = s.post("/api/v1/auth/logout", token=token, client=client).json()
        assert r["code"] == code
    assert r["status"] == 0 and r["data"] is None
    assert s.post(path, token=token).json()["code"] == 1000
    assert s.post("/api/v1/auth/logout", client="lumaweb").json()["code"] == 1101


# --- user info, menus, profile, password ---------------------------------------------------------
def test_user_info_and_menus(server):
    s = server
    token = admin_token(s)
    r = s.post("/api/v1/user/userInfo", token=token)
    env = r.json()
    assert env["code"] == 1000 and env["status"] == 0
    user = json.loads(r.text, object_pairs_hook=list)[4][1]
    assert [k for k, _ in user] == ["id", "code", "name", "password", "mobile", "email", "isoperator",
                                    "description", "gender", "locked", "status", "systemflag", "menulist",
                                    "roles", "person", "createdate", "createuser", "modifydate", "modifyuser",
                                    "dr", "ts"]
    u = env["data"]
    assert (u["id"], u["code"], u["password"], u["status"], u["systemflag"]) == (10000, "admin", "", 0, 1)
    assert [m["id"] for m in u["menulist"]] == MENU_IDS
    assert [(x["id"], x["name"]) for x in u["roles"]] == [(10000, "systemadmin"), (10001, "public")]
    assert u["person"]["code"] == "admin" and u["person"]["description"] == "系统预置"
    assert list(u["person"]) == ["id", "code", "name", "deptid", "deptcode", "deptname", "isoperator", "op_id",
                                 "opname", "description", "mobile", "email", "gender", "systemflag", "status",
                                 "createdate", "ts", "dr"]
    assert u["createuser"]["id"] == 10000

    menus = s.post("/api/v1/user/getmenu", token=token).json()["data"]
    assert [m["id"] for m in menus] == MENU_IDS
    assert menus[2] == {"id": 400, "fatherid": 0, "title": "自然语言处理", "path": "/private/nlp",
                        "icon": "NLPIcon", "component": "", "selected": False, "indeterminate": False,
                        "AddFromVersion": "1.0.0"}


def test_profile_change_under_its_lock_and_only_for_oneself(make_server):
    s = make_server().start({})
    s.stop()
    execute(s, "insert into sysuser(id,usercode,username,password,mobile) values(20000,'other','Other','x','111')")
    s.start()
    time.sleep(1.1)  # the seeded ts must lie in an earlier second than the change
    token = admin_token(s)
    info = s.post("/api/v1/user/userInfo", token=token).json()["data"]
    profile = dict(info, mobile="13800000000", email="x'); drop table sysuser; --", description="<b>&\"")

    r = s.post("/api/v1/user/modifyprofile", dict(profile, id=20000, ts=""), token=token).json()
    assert (r["code"], r["status"], r["statusMsg"]) == (1000, 10304, "用户只能修改自己的信息")
    r = s.post("/api/v1/user/modifyprofile", dict(profile, ts="2000-01-01 00:00:00"), token=token).json()
    assert (r["code"], r["status"]) == (1000, 10001)

    r = s.post("/api/v1/user/modifyprofile", dict(profile, name="Renamed"), token=token).json()
    assert (r["code"], r["status"]) == (1000, 0)
    assert r["data"]["ts"] != info["ts"] and r["data"]["modifyuser"]["id"] == 10000
    row = query(s, "select mobile,email,description,username,ts,modify_time from sysuser where id=10000")[0]
    assert row == ("13800000000", "x'); drop table sysuser; --", "<b>&\"", "admin", r["data"]["ts"],
                   r["data"]["modifydate"])
    # The same read version a second time loses against the change just made.
    r = s.post("/api/v1/user/modifyprofile", dict(profile, mobile="1"), token=token).json()
    assert r["status"] == 10001
    assert query(s, "select mobile from sysuser where id=20000") == [("111",)]

    r = s.post("/api/v1/user/modifyprofile", "not json", token=token).json()
    assert (r["code"], r["msg"]) == (1001, "请求参数错误")
    assert s.post("/api/v1/user/modifyprofile", profile).json()["code"] == 1101
    s.stop()


def test_password_change(make_server):
    s = make_server().start({})
    s.stop()
    other_hash = current_hash("other-pass")
    execute(s, "insert into sysuser(id,usercode,username,password) values(20000,'other','Other',?)", other_hash)
    s.start()
    pem = public_key(s)
    token = admin_token(s)
    enc = lambda p: encrypt(pem, p)  # noqa: E731

    def change(body):
        return s.post("/api/v1/auth/changepwd", body, token=token).json()

    new = "N3w-Pass-2"
    base = {"id": 10000, "password": enc(ADMIN_PASSWORD), "newpwd": enc(new), "confirmnewpwd": enc(new)}
    lines = len(s.log_entries())
    for body in (dict(base, id=20000, password=enc("other-pass")),
                 dict(base, id=20000, password="%%", newpwd="%%")):
        r = change(body)
        assert (r["code"], r["status"], r["statusMsg"]) == (1000, 10304, "用户只能修改自己的信息")
    # Refused before anything was decrypted or read: no decoding failure was logged.
    assert not [e for e in s.log_entries()[lines:] if e["L"] == "ERROR"]
    cases = [
        ("no id", {k: v for k, v in base.items() if k != "id"}, 1001, 90901),
        ("id 0", dict(base, id=0), 1001, 90901),
        ("wrong old password", dict(base, password=enc("wrong")), 1000, 10101),
        ("old password does not decrypt", dict(base, password=base64.b64encode(os.urandom(256)).decode()),
         1000, 10101),
        ("new passwords differ", dict(base, confirmnewpwd=enc(new + "x")), 1000, 10102),
        ("empty confirmation", dict(base, confirmnewpwd=""), 1099, 90901),
        ("not base64", dict(base, newpwd="%%"), 1099, 90901),
    ]
    for what, body, code, status in cases:
        r = change(body)
        assert (r["code"], r["status"], r["data"]) == (code, status, None), what
    assert query(s, "select password from sysuser where id=20000") == [(other_hash,)]
    assert login(s, "admin", ADMIN_PASSWORD, pem=pem)["status"] == 0

    ts_before = query(s, "select ts, modify_time from sysuser where id=10000")
    assert change(base)["status"] == 0
    assert login(s, "admin", ADMIN_PASSWORD, pem=pem)["status"] == 10101
    assert login(s, "admin", new, pem=pem)["status"] == 0
    tag, iterations, salt, key = query(s, "select password from sysuser where id=10000")[0][0].split("$")
    assert hashlib.pbkdf2_hmac("sha256", new.encode(), bytes.fromhex(salt), int(iterations)).hex() == key
    assert query(s, "select ts, modify_time from sysuser where id=10000") == ts_before
    assert s.post("/api/v1/auth/changepwd", base).json()["code"] == 1101
    s.stop()
