
# Tarvel's cloud device script: run as the SSH login user with one JSON request on
# standard input; prints one JSON reply and nothing else.
import getpass, gzip, hashlib, json, os, platform, shutil, socket, subprocess, sys, tempfile, time

VERSION = "v1.19.31"
RELEASE_BASE = "@TARVEL_CLOUD_RELEASE_BASE@"
LINUX_ASSETS = {
    "amd64": ("linux-amd64-compatible", "@TARVEL_CLOUD_MIHOMO_SHA256_AMD64@"),
    "arm64": ("linux-arm64", "@TARVEL_CLOUD_MIHOMO_SHA256_ARM64@"),
}
MACHINES = {"x86_64": "amd64", "aarch64": "arm64"}
REQUEST_LIMIT = 2 * 1024 * 1024
HOME = os.path.expanduser("~")


class Stage(Exception):
    def __init__(self, stage):
        Exception.__init__(self, stage)
        self.stage = stage


def command(args, timeout=8):
    try:
        return subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=timeout).returncode == 0
    except Exception:
        return False


def atomic(path, data, mode=0o600):
    folder = os.path.dirname(path)
    fd, temporary = tempfile.mkstemp(prefix=".tarvel-", dir=folder)
    try:
        os.fchmod(fd, mode)
        with os.fdopen(fd, "wb") as out:
            out.write(data)
        os.replace(temporary, path)
    finally:
        if os.path.lexists(temporary):
            os.unlink(temporary)


def unit_quote(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("%", "%%") + '"'


def systemctl(*args):
    return command(["systemctl", "--user"] + list(args))


def install_core(target, consent):
    arch = MACHINES.get(platform.machine())
    if arch is None:
        raise Stage("install_arch")
    curl = shutil.which("curl")
    wget = None if curl else shutil.which("wget")
    if not curl and not wget:
        raise Stage("install_tool")
    asset, digest = LINUX_ASSETS[arch]
    # A build without the asset's digest could never verify the download: refused before
    # the user is asked and before anything is fetched.
    if len(digest) != 64:
        raise Stage("install_unpinned")
    if consent is not True:
        raise Stage("install_required")
    url = "%s/%s/mihomo-%s-%s.gz" % (RELEASE_BASE, VERSION, asset, VERSION)
    folder = os.path.dirname(target)
    try:
        if os.path.realpath(folder) != os.path.join(os.path.realpath(HOME), ".local", "bin"):
            raise Stage("install_write")
        os.makedirs(folder, mode=0o700, exist_ok=True)
        work = tempfile.mkdtemp(prefix=".tarvel-", dir=folder)
    except Stage:
        raise
    except Exception:
        raise Stage("install_write")
    try:
        archive = os.path.join(work, "release.gz")
        if curl:
            args = [curl, "-q", "--fail", "--silent", "--location", "--proto", "=https", "--proto-redir", "=https", url]
        else:
            args = [wget, "-q", "-O", "-", url]
        environment = dict(os.environ, HOME=work)
        try:
            with open(archive, "wb") as out:
                done = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL,
                                      cwd=work, env=environment, timeout=120).returncode == 0
        except Exception:
            done = False
        if not done:
            raise Stage("install_download")
        hasher = hashlib.sha256()
        with open(archive, "rb") as source:
            for piece in iter(lambda: source.read(1024 * 1024), b""):
                hasher.update(piece)
        if hasher.hexdigest() != digest:
            raise Stage("install_hash")
        core = os.path.join(work, "mihomo")
        with gzip.open(archive, "rb") as source, open(core, "xb") as out:
            shutil.copyfileobj(source, out)
        os.chmod(core, 0o700)
        if not command([core, "-v"]):
            raise Stage("core")
        if not os.path.lexists(target):
            os.rename(core, target)
    except Stage:
        raise
    except Exception:
        raise Stage("install_write")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def find_core(consent):
    found = shutil.which("mihomo")
    if found:
        return found
    target = os.path.join(HOME, ".local", "bin", "mihomo")
    if not os.path.lexists(target):
        install_core(target, consent)
    return target


def rollback(unit, config_path, unit_path, old_config, old_unit, was_active):
    try:
        systemctl("stop", unit)
        for path, old in ((config_path, old_config), (unit_path, old_unit)):
            if old is None:
                if os.path.lexists(path):
                    os.unlink(path)
            else:
                atomic(path, old)
        restored = systemctl("daemon-reload")
        if was_active:
            restored = systemctl("start", unit) and restored
    except Exception:
        return "rollback"
    return "activate" if restored else "rollback"


def read_file(path):
    if not os.path.exists(path):
        return None
    with open(path, "rb") as source:
        return source.read()


def sync(request, core):
    device = request.get("id")
    if not isinstance(device, str) or len(device) != 32 or any(c not in "0123456789abcdef" for c in device):
        raise Stage("write")
    data = os.path.join(HOME, ".local", "share", "tarvel", "shared", device)
    units = os.path.join(HOME, ".config", "systemd", "user")
    os.makedirs(data, mode=0o700, exist_ok=True)
    os.makedirs(units, exist_ok=True)
    unit = "tarvel-shared-" + device + ".service"
    unit_path = os.path.join(units, unit)
    config_path = os.path.join(data, "config.yaml")
    pending = os.path.join(data, "pending.yaml")
    was_active = systemctl("is-active", "--quiet", unit)
    if not was_active:
        probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            probe.bind(("127.0.0.1", int(request.get("port"))))
        except OSError:
            raise Stage("port")
        finally:
            probe.close()
    try:
        atomic(pending, request.get("config").encode("utf-8"))
        if not command([core, "-t", "-d", data, "-f", pending]):
            raise Stage("validate")
        old_config = read_file(config_path)
        old_unit = read_file(unit_path)
        lines = ["[Unit]", "Description=Tarvel shared node", "[Service]", "Type=exec",
                 "ExecStart=" + unit_quote(core) + " -d " + unit_quote(data) + " -f " + unit_quote(config_path),
                 "Restart=on-failure", "RestartSec=3", "UMask=0077", "[Install]", "WantedBy=default.target"]
        try:
            os.replace(pending, config_path)
            atomic(unit_path, "".join(line + "\n" for line in lines).encode("utf-8"))
            ok = systemctl("daemon-reload") and systemctl("restart", unit)
            if ok:
                time.sleep(1)
                ok = systemctl("is-active", "--quiet", unit) and systemctl("enable", unit)
        except Exception:
            ok = False
        if not ok:
            raise Stage(rollback(unit, config_path, unit_path, old_config, old_unit, was_active))
    finally:
        if os.path.lexists(pending):
            os.unlink(pending)


def main():
    request = json.loads(sys.stdin.buffer.read(REQUEST_LIMIT).decode("utf-8"))
    if sys.platform != "linux":
        raise Stage("platform")
    if not isinstance(request, dict) or request.get("action") not in ("check", "sync"):
        raise Stage("write")
    core = find_core(request.get("install_mihomo"))
    if not command([core, "-v"]):
        raise Stage("core")
    if not systemctl("show-environment"):
        raise Stage("service")
    if not command(["test", "-f", "/var/lib/systemd/linger/" + getpass.getuser()]):
        raise Stage("service")
    if request.get("action") == "sync":
        sync(request, core)
    return {"ok": True, "checked_at": time.time()}


try:
    reply = main()
except Stage as stage:
    reply = {"ok": False, "stage": stage.stage}
except BaseException:
    reply = {"ok": False, "stage": "write"}
sys.stdout.write(json.dumps(reply) + "\n")
sys.stdout.flush()
