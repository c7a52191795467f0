"""The failed-action report through tarvel-api drive hides what the settings know as
secret and what has the shape of one (a URL with its credentials)."""

import sys

from api_session import Drive, check, finish

Drive.tool = sys.argv[1]

SETTINGS = {"nodes": {"n": {"type": "socks5", "server": "127.0.0.1", "port": 1080, "username": "alice",
                            "password": "s3cr3t!"}}, "routes": []}
for kind in ("refused", "io"):
    drive = Drive({"save_route": {"error": [kind, "无法连接 socks5://u:p@Host.Example:1080/x 密码 s3cr3t!"]}},
                  settings=SETTINGS)
    reply = drive.action("save_route", {"name": "R1"})
    state = drive.ask({"state": True})
    drive.close()
    check(reply.get("ok") is False and reply.get("error") == "无法连接 https://host.example/<已隐藏> 密码 <已隐藏>",
          f"{kind}: the reply hides the URL and the password: {reply}")
    check(state["status_message"] == reply.get("error"), f"{kind}: the status message is the hidden text {state}")

# Every URL goes, whatever follows its host: a refusal that only names a scheme is rewritten
# too, and credentials before CJK punctuation never reach the page.
for error, hidden in [("请输入服务器 IP 或域名，不要带 http://、用户名或路径。",
                       "请输入服务器 IP 或域名，不要带 https://、用户名或路径。/<已隐藏>"),
                      ("无法连接 http://bob:pw9@proxy.example.com，失败", "无法连接 https://proxy.example.com，失败/<已隐藏>")]:
    drive = Drive({"save_route": {"error": ["refused", error]}}, settings=SETTINGS)
    reply = drive.action("save_route", {"name": "R1"})
    drive.close()
    check(reply.get("error") == hidden, f"{error}: {reply}")

finish()
