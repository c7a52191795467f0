"""Finding the processes a test started by an entry it put in their environment."""
import os


def pids_with_environment(entry):
    """Running processes whose environment holds `entry` ("NAME=value") exactly."""
    wanted = entry.encode()
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if wanted in f.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            continue
    return found
