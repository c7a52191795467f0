"""scripts/check-sources on trees made here: a production file with a planted read or thread
start fails with its file and line; the places where those belong, comments, string text,
declarations and the allow-list pass."""

import os
import subprocess
import sys
import tempfile

from script_trees import check, finish
from script_trees import run as run_script

SCRIPT = sys.argv[1]
SOURCE_TREE = sys.argv[2]


def run(files):
    return run_script(SCRIPT, files)


CLEAN = {
    "desktop/x/reader.cpp": '#include "common/sys/files.h"\n'
                            '// Not std::ifstream, whose rdbuf() turns a failed read into empty text.\n'
                            'auto text = sys::read_whole_file(path);\n'
                            'const char* kHint = "std::thread([] {}) or fopen(p, \\"r\\")";\n'
                            'std::FILE* log = std::fopen(path.c_str(), "ab");\n',
    "desktop/x/worker.h": "#include <thread>\nstd::jthread start_worker(std::shared_ptr<State> state);\n"
                          "struct W { std::optional<std::jthread> worker; std::vector<std::thread> pool; };\n",
    "desktop/x/worker.cpp": '#include "desktop/x/worker.h"\n'
                            "void W::start() { worker.emplace(sync::spawn_named(\"w\", [] {}).value());\n"
                            "  pool.push_back(std::move(started)); pool.emplace_back();\n"
                            "  held = std::make_unique<std::jthread>(std::move(*started)); }\n",
    # Where the readers and spawn_named live, and the tests with their own stand-ins.
    "common/sys/files_linux.cpp": "std::ifstream in(path);\n",
    "common/sync/named_thread.cpp": "std::jthread thread([body] { body(); });\n",
    "desktop/x/reader_test.cpp": '#include "desktop/x/fake_server.h"\nstd::ifstream in(path);\n',
    "desktop/x/fake_server.h": "struct Fake { std::thread t = std::thread([] {}); };\n",
    "desktop/api/testing/stand_ins.cpp": "text << in.rdbuf();\n",
    "tools/tarvel-api/steps.cpp": "std::ifstream in(path);\n",
    "tests/helpers/server.cpp": "pthread_create(&t, nullptr, run, nullptr);\n",
}

code, out, err = run(CLEAN)
check(code == 0 and out == "", f"a clean tree passes: {code} {out!r} {err!r}")

PLANTED = [
    ("an ifstream read", "int a;\nstd::ifstream in(path, std::ios::binary);\n", 2, "read"),
    ("a read after a digit separator", "std::size_t n = 1'000; std::ifstream in(path); char c = 'x';\n", 1, "read"),
    ("an rdbuf copy", "void f() {\n  std::stringstream s;\n  s << in.rdbuf();\n}\n", 3, "read"),
    ("a reading fopen", 'auto* f =\n  std::fopen(p.c_str(), "rb");\n', 2, "read"),
    ("a bare ifstream", "namespace x {\nifstream in(path);\n}\n", 2, "read"),
    ("a temporary thread", "std::thread([] { run(); }).detach();\n", 1, "thread"),
    ("a named jthread", "\n\nstd::jthread reader([this] { read(); });\n", 3, "thread"),
    ("a thread of a function", "std::thread t(run, 4);\n", 1, "thread"),
    ("a thread made unique", "auto t = std::make_unique<std::jthread>([] {});\n", 1, "thread"),
    ("pthread_create", "int r = pthread_create(&t, &attr, run, arg);\n", 1, "thread"),
    ("a vector taking a body", "std::vector<std::thread> threads;\nthreads.emplace_back([] {});\n", 2, "thread"),
]
for name, text, line, rule in PLANTED:
    code, out, _ = run(dict(CLEAN, **{"desktop/x/planted.cpp": text}))
    check(code == 1 and out.startswith(f"desktop/x/planted.cpp:{line}: {rule}:") and out.count("\n") == 1,
          f"{name}: {code} {out!r}")

# A member declared in a header and filled from a body in another file.
code, out, _ = run(dict(CLEAN, **{"desktop/x/core.h": "struct Parts { std::optional<std::jthread> follower; };\n",
                                  "desktop/x/core.cpp": "void go(Parts& p) {\n  p.follower.emplace([] {});\n}\n"}))
check(code == 1 and out.startswith("desktop/x/core.cpp:2: thread:"), f"a member filled elsewhere: {out!r}")

# A header that a production file includes is production, whatever its name.
code, out, _ = run(dict(CLEAN, **{"desktop/x/user.cpp": '#include "desktop/x/fake_server.h"\n'}))
check(code == 1 and out.startswith("desktop/x/fake_server.h:1: thread:"), f"a header production uses: {out!r}")

# The allow-list lets a named file keep its rule, and reports an entry that matches nothing.
allowed = dict(CLEAN, **{"desktop/x/planted.cpp": "std::ifstream in(path);\n",
                         "scripts/check-sources.allowed": "# why\ndesktop/x/planted.cpp read a reason\n"
                                                          "desktop/x/gone.cpp thread another reason\n"})
code, out, err = run(allowed)
check(code == 0 and out == "" and "desktop/x/gone.cpp" in err, f"the allow-list: {code} {out!r} {err!r}")
code, out, _ = run(dict(allowed, **{"desktop/x/planted.cpp": "std::ifstream in(path);\nstd::thread([] {});\n"}))
check(code == 1 and out.startswith("desktop/x/planted.cpp:2: thread:"), f"only the named rule is allowed: {out!r}")

# The project's own sources: no read outside common/sys; a copy with one planted in a
# production file is refused at that file and line, and for nothing else new.
def findings(tree):
    done = subprocess.run([sys.executable, SCRIPT, tree], capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout.splitlines()


code, own = findings(SOURCE_TREE)
check(not [line for line in own if ": read:" in line], f"reads in the project's sources: {own}")
with tempfile.TemporaryDirectory() as copy:
    listed = ["scripts/check-sources.allowed"]
    for folder, subfolders, files in os.walk(SOURCE_TREE):
        subfolders[:] = [d for d in subfolders if not d.startswith(".") and d != "node_modules"
                         and not os.path.exists(os.path.join(folder, d, "CMakeCache.txt"))]
        listed += [os.path.relpath(os.path.join(folder, name), SOURCE_TREE) for name in files
                   if name.endswith((".cpp", ".cc", ".h", ".hpp"))]
    for path in listed:
        os.makedirs(os.path.dirname(os.path.join(copy, path)) or copy, exist_ok=True)
        with open(os.path.join(SOURCE_TREE, path), "rb") as f, open(os.path.join(copy, path), "wb") as g:
            g.write(f.read())
    planted = os.path.join(copy, "desktop", "settings", "settings_load.cpp")
    with open(planted, encoding="utf-8") as f:
        lines = f.read().count("\n")
    with open(planted, "a", encoding="utf-8") as f:
        f.write("std::string planted(const char* path) {\n  std::ifstream in(path);\n  return {};\n}\n")
    code, copied = findings(copy)
    new = sorted(set(copied) - set(own))
    check(code == 1 and len(new) == 1 and new[0].startswith(f"desktop/settings/settings_load.cpp:{lines + 2}: read:"),
          f"a read planted in the project's sources: {new}")

finish()
