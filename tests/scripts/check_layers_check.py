"""scripts/check-layers on trees made here: an include that runs up the tree's layers or up
desktop/api's rooms fails with its file, line and the two layers; includes down and sideways
where a rank allows it, the test files' own includes and headers outside the tree pass; a
folder the tables do not place fails."""

import sys

from script_trees import check, finish
from script_trees import run as run_script

SCRIPT = sys.argv[1]


def run(files):
    return run_script(SCRIPT, files)


def includes(*paths):
    return "".join(f'#include "{path}"\n' for path in paths)


# Every layer with a file, each including what it may: down the ranks, sideways in the
# subsystem rank, common's folders among themselves, desktop/api's rooms down their order.
CLEAN = {
    "common/log/log.h": includes("common/sys/clock.h"),
    "common/sys/clock.h": includes("common/text/py_str.h"),
    "common/text/py_str.h": includes("common/log/log.h"),
    "coreconfig/build.h": includes("common/log/log.h"),
    "probe/probe.cpp": includes("coreconfig/build.h", "common/sys/clock.h"),
    "service/service.cpp": includes("coreconfig/build.h"),
    "desktop/settings/store.h": includes("common/sys/clock.h", "coreconfig/build.h"),
    "desktop/platform/link.h": includes("desktop/settings/store.h"),
    "desktop/core/engine.h": includes("desktop/platform/link.h"),
    "desktop/checks/transport/check.h": includes("desktop/core/engine.h", "desktop/checks/route_check.h"),
    "desktop/checks/route_check.h": includes("desktop/settings/store.h"),
    "desktop/clients/clients.h": includes("desktop/browser/browser.h", "desktop/service_client/client.h"),
    "desktop/browser/browser.h": includes("desktop/core/engine.h"),
    "desktop/service_client/client.h": includes("desktop/platform/link.h"),
    "desktop/api/state/desktop_api.h": includes("desktop/core/engine.h", "desktop/api/state/slots.h"),
    "desktop/api/state/slots.h": "",
    "desktop/api/checks/route_actions.h": includes("desktop/api/state/desktop_api.h",
                                                     "desktop/api/snapshot/snapshot.h", "desktop/checks/route_check.h"),
    "desktop/api/snapshot/snapshot.h": includes("desktop/api/state/desktop_api.h"),
    "desktop/api/door/dispatch.h": includes("desktop/api/checks/route_actions.h", "desktop/api/jobs/jobs.h"),
    "desktop/api/jobs/jobs.h": includes("desktop/api/system/system.h"),
    "desktop/api/system/system.h": includes("desktop/api/import/import.h"),
    "desktop/api/import/import.h": "",
    "desktop/api/testing/stand_ins.h": includes("desktop/api/door/dispatch.h", "desktop/api/state/slots.h"),
    "desktop/shell/window.h": includes("desktop/api/door/dispatch.h", "desktop/clients/clients.h"),
    # Test files reach the shared helpers and the stand-ins from anywhere.
    "desktop/api/state/desktop_api_test.cpp": includes("desktop/api/state/desktop_api.h",
                                                       "desktop/api/testing/stand_ins.h", "tests/helpers/env.h"),
    "desktop/core/engine_test.cpp": includes("desktop/api/testing/stand_ins.h"),
    "desktop/updater/test_feed.h": includes("tests/helpers/env.h"),
    "desktop/clients/client_test_support.h": includes("tests/helpers/env.h"),
    # System and generated headers, and quoted names of no file here.
    "desktop/checks/uses_outside.cpp": includes("tarvel/build_values.h", "desktop/shell/gone.h", "openssl/ssl.h")
                                       + "#include <gtk/gtk.h>\n",
    # Folders that may include anything.
    "tests/helpers/env.h": includes("desktop/shell/window.h"),
    "tools/tarvel-api/main.cpp": includes("desktop/api/testing/stand_ins.h", "desktop/shell/window.h"),
    "testcore/core.cpp": includes("desktop/api/door/dispatch.h"),
    "fuzz/parse.cpp": includes("desktop/shell/window.h"),
    "bench/shell/bench.cpp": includes("desktop/shell/window.h", "tests/helpers/env.h"),
    # Build trees are not read at all.
    "build/gen/odd.cpp": includes("desktop/shell/window.h"),
    "build-release/unplaced/x.cpp": "",
}

code, out, err = run(CLEAN)
check(code == 0 and out.startswith("check-layers: ") and out.count("\n") == 1, f"a clean tree passes: {code} {out!r} {err!r}")

# (what, the files added or replaced, the one line expected)
REFUSED = [
    ("a role room's header in the ground",
     {"desktop/api/state/commit.cpp": "int a;\n" + includes("desktop/api/state/slots.h", "desktop/api/checks/route_actions.h")},
     "desktop/api/state/commit.cpp:3: desktop/api/state includes desktop/api/checks (desktop/api/checks/route_actions.h)"),
    ("a ground test reaching a role room",
     {"desktop/api/state/commit_test.cpp": includes("desktop/api/testing/stand_ins.h", "desktop/api/jobs/jobs.h")},
     "desktop/api/state/commit_test.cpp:2: desktop/api/state includes desktop/api/jobs (desktop/api/jobs/jobs.h)"),
    ("the door in a role room",
     {"desktop/api/snapshot/snapshot.h": includes("desktop/api/door/dispatch.h")},
     "desktop/api/snapshot/snapshot.h:1: desktop/api/snapshot includes desktop/api/door (desktop/api/door/dispatch.h)"),
    ("a higher role room",
     {"desktop/api/import/import.h": includes("desktop/api/system/system.h")},
     "desktop/api/import/import.h:1: desktop/api/import includes desktop/api/system (desktop/api/system/system.h)"),
    ("the stand-ins in production",
     {"desktop/api/door/wiring.cpp": includes("desktop/api/testing/stand_ins.h")},
     "desktop/api/door/wiring.cpp:1: desktop/api/door includes desktop/api/testing (desktop/api/testing/stand_ins.h)"),
    ("the shell from the engine",
     {"desktop/core/engine.h": "\n" + includes("desktop/platform/link.h", "desktop/shell/window.h")},
     "desktop/core/engine.h:3: desktop/core includes desktop/shell (desktop/shell/window.h)"),
    ("one neighbour in a rank that allows none",
     {"probe/probe.cpp": includes("service/service.cpp")},
     "probe/probe.cpp:1: probe includes service (service/service.cpp)"),
    ("a layer up from common",
     {"common/sys/clock.h": includes("desktop/settings/store.h")},
     "common/sys/clock.h:1: common includes desktop/settings (desktop/settings/store.h)"),
    ("the api from a subsystem folder",
     {"desktop/checks/route_check.h": includes("desktop/api/state/slots.h")},
     "desktop/checks/route_check.h:1: desktop/checks includes desktop/api (desktop/api/state/slots.h)"),
    ("a test helper in production",
     {"desktop/updater/feed.h": includes("tests/helpers/env.h")},
     "desktop/updater/feed.h:1: desktop/updater includes tests (tests/helpers/env.h)"),
    ("a test file reaching past its exemptions",
     {"desktop/core/engine_test.cpp": includes("desktop/shell/window.h")},
     "desktop/core/engine_test.cpp:1: desktop/core includes desktop/shell (desktop/shell/window.h)"),
    ("an include written from the includer's folder",
     {"desktop/core/engine.h": includes("../shell/window.h")},
     "desktop/core/engine.h:1: desktop/core includes desktop/shell (../shell/window.h)"),
    ("an unplaced desktop folder",
     {"desktop/agents/agent.h": includes("desktop/core/engine.h")},
     "desktop/agents/: a folder that scripts/check-layers does not place: add it to a table"),
    ("an unplaced common folder", {"common/zip/zip.h": ""},
     "common/zip/: a folder that scripts/check-layers does not place: add it to a table"),
    ("an unplaced desktop/api room", {"desktop/api/pages/page.h": ""},
     "desktop/api/pages/: a folder that scripts/check-layers does not place: add it to a table"),
]
for what, planted, expected in REFUSED:
    code, out, err = run(dict(CLEAN, **planted))
    check(code == 1 and out == expected + "\n" and "1 finding" in err, f"{what}: {code} {out!r} {err!r}")

# Several findings come out sorted by path and line, whatever order the files are made in.
code, out, _ = run(dict(CLEAN, **{
    "desktop/shell/z.cpp": "",
    "desktop/settings/up.h": includes("desktop/shell/z.cpp", "desktop/core/engine.h"),
    "desktop/api/state/b.h": "\n" + includes("desktop/api/door/dispatch.h"),
    "desktop/api/state/a.h": includes("desktop/api/jobs/jobs.h"),
}))
check(code == 1 and [line.split(": ")[0] for line in out.splitlines()] ==
      ["desktop/api/state/a.h:1", "desktop/api/state/b.h:2", "desktop/settings/up.h:1", "desktop/settings/up.h:2"],
      f"findings in order: {out!r}")

finish()
