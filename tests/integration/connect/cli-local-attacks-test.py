#!/usr/bin/python3
"""What other local processes can do to a user's client, against the real quillnet-cli:
- a process of the same user reads the client's memory or its core dump: the client is not
  dumpable (its /proc files are root's, unreadable to the user) and its core size limit is 0;
- a running client's status answer carries terminal control sequences (route entries from the
  server): `quillnet-cli status` shows them written out, never raw.

Usage: cli-local-attacks-test.py QUILLNET_CLI DEPLOYMENT_FILE   (root; exits 77 otherwise)
"""
import json
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

CLI, DEPLOYMENT = sys.argv[1:3]
failures = 0


def check(what, ok, detail=""):
    global failures
    print(("ok   - " if ok else "FAIL - ") + what + ("" if ok else ": " + detail))
    if not ok:
        failures += 1


if os.geteuid() != 0:
    print("SKIP: needs root (runs the client as another account)")
    sys.exit(77)

nobody = pwd.getpwnam("nobody")
work = tempfile.mkdtemp(prefix="qn-local.")
os.chmod(work, 0o755)
home = os.path.join(work, "home")
os.makedirs(os.path.join(home, "config", "Tavix Networks"))
os.makedirs(os.path.join(home, "run"), mode=0o700)
with open(os.path.join(home, "config", "Tavix Networks", "Quillnet.conf"), "w") as f:
    f.write("[Settings]\nAgreePrivacyPolicy=1\n")
deployment = os.path.join(work, "deployment.conf")
shutil.copy(DEPLOYMENT, deployment)
os.chmod(deployment, 0o644)
for folder, _, files in os.walk(home):
    os.chown(folder, nobody.pw_uid, nobody.pw_gid)
    for name in files:
        os.chown(os.path.join(folder, name), nobody.pw_uid, nobody.pw_gid)
env = {
    "PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
    "HOME": home,
    "XDG_CONFIG_HOME": home + "/config",
    "XDG_DATA_HOME": home + "/data",
    "XDG_RUNTIME_DIR": home + "/run",
    "QUILLNET_DEPLOYMENT": deployment,
    "LANG": "C.UTF-8",
}


def as_nobody(args, **kw):
    return ["runuser", "-u", "nobody", "--"] + args


try:
    # --- Not dumpable ------------------------------------------------------------------------
    # `login --password-stdin` waits for the password: a live client holding its input.
    client = subprocess.Popen(
        as_nobody([CLI, "login", "--customer-id", "1001", "--user", "demo", "--password-stdin"]),
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    pid = None
    for _ in range(100):
        found = subprocess.run(["pgrep", "-u", "nobody", "-P", str(client.pid)],
                               capture_output=True, text=True).stdout.split()
        if not found:
            found = subprocess.run(["pgrep", "-u", "nobody", "-f", CLI + " login"],
                                   capture_output=True, text=True).stdout.split()
        if found:
            pid = int(found[0])
            break
        time.sleep(0.05)
    check("the client runs as the user", pid is not None)
    if pid is not None:
        time.sleep(0.5)  # past main()'s first line
        owner = os.stat("/proc/%d/environ" % pid).st_uid
        check("its /proc files are root's, not the user's", owner == 0, "owner %d" % owner)
        peek = subprocess.run(as_nobody(["cat", "/proc/%d/environ" % pid]), capture_output=True)
        check("another process of the same user cannot read its memory or environment",
              peek.returncode != 0, repr(peek))
        with open("/proc/%d/limits" % pid) as f:
            core = [line for line in f if line.startswith("Max core file size")]
        check("its core size limit is 0", core and core[0].split()[4:6] == ["0", "0"], repr(core))
    client.communicate(b"", timeout=60)

    # --- Status with control sequences -------------------------------------------------------
    hostile = "\x1b[2J\x1b[H"
    answer = {
        "client": "quillnet-cli" + hostile, "pid": 4242, "state": "connected",
        "gateway": "gw" + hostile, "link": "QuillNET_L2TP", "connectedSince": "2026-01-01T00:00:00Z",
        "connectedSeconds": 5, "send": {"rate": "1" + hostile, "unit": "kB/s"},
        "receive": {"rate": "2", "unit": "kB/s"}, "routes": "installed",
        "routeProblem": "late" + hostile, "routesThroughTunnel": ["10.0.0.0/8" + hostile],
        "routesAroundTunnel": ["198.51.100.0/24\x07\x1b]0;owned\x07"], "ipv6": "blocked",
    }
    path = os.path.join(home, "run", "Tavix_Quillnet")
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    os.chown(path, nobody.pw_uid, nobody.pw_gid)
    server.listen(4)

    def serve():
        conn, _ = server.accept()
        with conn:
            data = b""
            while not data.endswith(b"\n"):
                chunk = conn.recv(64)
                if not chunk:
                    return
                data += chunk
            conn.sendall(json.dumps(answer).encode() + b"\n")

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    r = subprocess.run(as_nobody([CLI, "status"]), capture_output=True, env=env, timeout=60)
    out = r.stdout.decode("utf-8", "replace")
    check("status answers", r.returncode == 0 and "state:      connected" in out, repr(r))
    check("no control character reaches the terminal",
          not any(ord(c) < 32 and c not in "\n\t" or ord(c) == 127 for c in out), repr(out))
    check("route entries are shown written out", "10.0.0.0/8\\x1b[2J\\x1b[H" in out, repr(out))
    check("every other field too", "gw\\x1b[2J" in out and "late\\x1b[2J" in out
          and "\\x07\\x1b]0;owned\\x07" in out, repr(out))
    server.close()
finally:
    shutil.rmtree(work, ignore_errors=True)

sys.exit(1 if failures else 0)
