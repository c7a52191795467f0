#!/usr/bin/python3
"""A loopback OpenSSH server for the cloud device tests.

sshd_harness.py DIR [--no-linger] [--env NAME=VALUE]...

Starts Debian's sshd on 127.0.0.1 and a free port inside a private mount namespace, in
which DIR/home stands over the current user's home and DIR/linger over systemd's linger
folder, so nothing the server side writes reaches the real home or /var. Writes a host
key, a client key DIR/id_ed25519, DIR/known_hosts and DIR/ssh_config, a fake systemctl
in DIR/bin (recording its arguments in DIR/systemctl.log; is-active and is-enabled answer
from DIR/active and DIR/enabled) and a fake core DIR/fake-mihomo for tests to place as
DIR/bin/mihomo (its -t fails while DIR/reject exists). Prints "port=N pid=PID" (sshd's
pid) and returns; sshd runs until that pid gets SIGTERM.
"""
import argparse
import os
import pwd
import socket
import subprocess
import sys
import time

FAKE_SYSTEMCTL = """#!/bin/sh
d='{dir}'
echo "$*" >> "$d/systemctl.log"
[ "$1" = "--user" ] && shift
case "$1" in
  is-active)
    state=$(cat "$d/active" 2>/dev/null || echo inactive)
    [ "$2" = "--quiet" ] || echo "$state"
    [ "$state" = active ] ;;
  is-enabled)
    state=$(cat "$d/enabled" 2>/dev/null)
    [ -n "$state" ] && echo "$state"
    [ "$state" = enabled ] ;;
  restart|start) echo active > "$d/active" ;;
  stop) echo inactive > "$d/active" ;;
  *) exit 0 ;;
esac
"""

FAKE_CORE = """#!/bin/sh
d='{dir}'
case "$1" in
  -v) echo "Mihomo Meta v1.19.31 linux amd64" ;;
  -t) [ ! -e "$d/reject" ] ;;
  *) exec sleep 3600 ;;
esac
"""


def write(path, text, mode=0o600):
    with open(path, "w") as out:
        out.write(text)
    os.chmod(path, mode)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dir")
    parser.add_argument("--no-linger", action="store_true")
    parser.add_argument("--env", action="append", default=[])
    args = parser.parse_args()
    d = os.path.abspath(args.dir)
    user = pwd.getpwuid(os.getuid())
    for sub in ("home", "linger", "bin"):
        os.makedirs(os.path.join(d, sub), exist_ok=True)
    os.chmod(os.path.join(d, "home"), 0o755)
    if not args.no_linger:
        write(os.path.join(d, "linger", user.pw_name), "", 0o644)
    for key in ("host_key", "id_ed25519"):
        if not os.path.exists(os.path.join(d, key)):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(d, key)], check=True)
    with open(os.path.join(d, "id_ed25519.pub")) as f:
        write(os.path.join(d, "authorized_keys"), f.read(), 0o600)
    write(os.path.join(d, "bin", "systemctl"), FAKE_SYSTEMCTL.format(dir=d), 0o755)
    write(os.path.join(d, "fake-mihomo"), FAKE_CORE.format(dir=d), 0o755)

    port = free_port()
    with open(os.path.join(d, "host_key.pub")) as f:
        host_key = " ".join(f.read().split()[:2])
    write(os.path.join(d, "known_hosts"), f"[127.0.0.1]:{port} {host_key}\n", 0o644)
    write(os.path.join(d, "ssh_config"),
          "Host *\n"
          f"  UserKnownHostsFile {d}/known_hosts\n"
          f"  IdentityFile {d}/id_ed25519\n"
          "  StrictHostKeyChecking yes\n", 0o644)
    # sshd keeps the first SetEnv line only: every variable goes on that one.
    env_line = " ".join([f"PATH={d}/bin:/usr/bin:/bin"] + args.env)
    write(os.path.join(d, "sshd_config"),
          f"Port {port}\nListenAddress 127.0.0.1\nHostKey {d}/host_key\nPidFile none\n"
          f"AuthorizedKeysFile {d}/authorized_keys\nStrictModes no\nUsePAM no\n"
          "PasswordAuthentication no\nKbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
          "PrintMotd no\nPrintLastLog no\nAcceptEnv none\n"
          f"SetEnv {env_line}\n", 0o644)

    # sshd's privilege separation folder, as the package's own service creates it.
    os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
    linger = "/var/lib/systemd/linger"
    setup = f"mount --bind '{d}/home' '{user.pw_dir}' && "
    if os.path.isdir(linger):
        setup += f"mount --bind '{d}/linger' {linger} && "
    else:
        # No linger folder on this machine: a private one, seen only inside the namespace.
        setup += (f"mount -t tmpfs tmpfs /var/lib/systemd && mkdir {linger} && "
                  f"mount --bind '{d}/linger' {linger} && ")
    setup += f"exec /usr/sbin/sshd -D -e -f '{d}/sshd_config'"
    log = open(os.path.join(d, "sshd.log"), "ab")
    server = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c", setup],
                              stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if server.poll() is not None:
            sys.exit("sshd ended: " + open(os.path.join(d, "sshd.log")).read())
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                break
        except OSError:
            time.sleep(0.05)
    else:
        sys.exit("sshd did not listen")
    print(f"port={port} pid={server.pid}", flush=True)


main()
