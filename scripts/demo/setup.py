#!/usr/bin/env python3
"""Points a freshly started demo server at the fake provider, turns hybrid retrieval on and stores
the sample document.

Usage: setup.py <server base address> <config.yaml> <provider base address> <sample text file>

Logs in as the administrator with the initial password from the configuration (encrypted with the
server's public key, as the browser does), saves the provider settings, sets the retrieval mode to
hybrid (the stand-in model's random vectors find nothing sensible alone; the keyword leg finds the
sections that hold the question's words) and, when the knowledge base is empty, adds the sample
document. Uses Debian's python3 with python3-requests and
python3-cryptography.
"""
import base64
import re
import sys
import time

import requests
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding

HEADERS = {"XClientType": "lumaweb"}


def api(base, path, body=None, token=None):
    headers = dict(HEADERS)
    if token:
        headers["Authorization"] = "Bearer " + token
    r = requests.post(base + "/api/v1" + path, json=body if body is not None else {}, headers=headers, timeout=600)
    r.raise_for_status()
    env = r.json()
    if env.get("code") != 1000:
        raise RuntimeError(f"{path}: {env.get('msg')}")
    return env


def main():
    base, config, provider, sample = sys.argv[1:5]
    password = re.search(r'^initial_admin_password:\s*"?([^"\n]*)"?', open(config, encoding="utf-8").read(), re.M).group(1)
    for _ in range(600):
        try:
            if requests.post(base + "/ping", timeout=2).ok:
                break
        except requests.RequestException:
            pass
        time.sleep(0.1)
    pem = api(base, "/auth/publickey")["data"]
    key = serialization.load_pem_public_key(pem.encode())
    secret = base64.b64encode(key.encrypt(password.encode(), padding.PKCS1v15())).decode()
    login = api(base, "/auth/login", {"usercode": "admin", "password": secret})
    if login["status"] != 0:
        print(f"demo: could not log in as admin ({login['statusMsg']}); settings left as they are")
        return 0
    token = login["data"]
    ds = api(base, "/ds/detail", token=token)["data"]
    ds.update(url=provider, apikey="demo-key-0000")
    api(base, "/ds/modify", ds, token=token)
    rs = api(base, "/rs/detail", token=token)["data"]
    if rs["mode"] != "hybrid":
        rs.update(mode="hybrid")
        api(base, "/rs/modify", rs, token=token)
    if not api(base, "/kn/list", token=token)["data"]:
        text = open(sample, encoding="utf-8").read()
        doc = {"name": "员工考勤与休假制度(示例)", "description": "演示用的示例文档",
               "content": {"txtcontent": text, "txtjsonb": "", "datasize": len(text.encode())}}
        api(base, "/kn/add", doc, token=token)
    return 0


if __name__ == "__main__":
    sys.exit(main())
