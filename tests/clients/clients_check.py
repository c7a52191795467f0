"""tarvel-clients session: the client table's answers and the line protocol itself."""

import os
import sys
import tempfile

from clients_session import check, finish, session

CLIENTS = sys.argv[1]

with tempfile.TemporaryDirectory() as home:
    data = os.path.join(home, "data")
    env = dict(os.environ, HOME=home, TARVEL_HOME=data)
    replies, _ = session(CLIENTS, [
        {"op": "managed_cli_path", "client": "chatgpt"},
        {"op": "is_chrome_web_app_id", "id": "chrome-abc-Default.desktop"},
        {"op": "is_chrome_web_app_id", "id": "Claude.desktop"},
        "{not json",
        {"op": "no_such_op"},
    ], env)
    check(replies[0] == {"ok": True, "value": os.path.join(data, "clients/codex-0.173.0/codex.exe")}, replies[0])
    check(replies[1]["value"] is True and replies[2]["value"] is False, replies[1:3])
    check(replies[3]["ok"] is False and replies[3]["code"] == "invalid_json", replies[3])
    check(replies[4] == {"ok": False, "code": "internal_error", "error": "unknown op: no_such_op"}, replies[4])

finish()
