#!/usr/bin/python3
"""The programs' command lines as a person at a terminal meets them: --help and --version on
every program and verb, --key=value, quillnet without a display, the password and SMS code typed
under a pseudo-terminal without echo, and the Secret Service warning (none here: the session
has no bus) given once where it matters and never where it does not.

Usage: cli-terminal-test.py QUILLNET_CLI QUILLNET WAYHELM ORCHSIM VERSION
"""
import os
import pty
import re
import select
import signal
import subprocess
import sys
import tempfile
import time

CLI, QUILLNET, WAYHELM, ORCHSIM, VERSION = sys.argv[1:6]
failures = 0


def check(what, ok, detail=""):
    global failures
    print(("ok   - " if ok else "FAIL - ") + what + ("" if ok else ": " + detail))
    if not ok:
        failures += 1


work = tempfile.mkdtemp(prefix="qn-terminal.")
env = {
    "PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
    "HOME": work,
    "XDG_CONFIG_HOME": work + "/config",
    "XDG_DATA_HOME": work + "/data",
    "XDG_RUNTIME_DIR": work + "/runtime",
    "LANG": "C.UTF-8",
}
os.makedirs(work + "/runtime", mode=0o700)
# The privacy policy counts as accepted: these checks are about the terminal, not the consent.
os.makedirs(work + "/config/Tavix Networks", mode=0o700)
os.chmod(work + "/config", 0o700)
with open(os.open(work + "/config/Tavix Networks/Quillnet.conf",
                  os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
    f.write("[Settings]\nAgreePrivacyPolicy=1\n")


def run(args, stdin=subprocess.DEVNULL, extra=None):
    e = dict(env, **(extra or {}))
    return subprocess.run(args, stdin=stdin, capture_output=True, text=True, env=e, timeout=60)


# --- --help, --version, --key=value ---------------------------------------------------------
for program, name in ((CLI, "quillnet-cli"), (QUILLNET, "quillnet"), (WAYHELM, "wayhelm")):
    r = run([program, "--version"])
    check(f"{name} --version", r.returncode == 0 and r.stdout == f"{name} {VERSION}\n", repr(r))
    for flag in ("--help", "-h"):
        r = run([program, flag])
        check(f"{name} {flag}", r.returncode == 0 and r.stdout.startswith("Usage: ")
              and r.stderr == "", repr(r))
r = run([WAYHELM, "--help"])
check("wayhelm --help lists its verbs",
      all(v in r.stdout for v in ("-RegServer", "-UnregServer", "-RegServerPerUser",
                                  "-UnregServerPerUser", "-Service")), r.stdout)

verbs = ("login", "connect", "status", "disconnect", "logout")
r = run([CLI, "--help"])
check("quillnet-cli --help lists every verb", all(f"  {v} " in r.stdout for v in verbs), r.stdout)
for verb in verbs:
    for flag in ("--help", "-h"):
        r = run([CLI, verb, flag])
        check(f"quillnet-cli {verb} {flag}",
              r.returncode == 0 and r.stdout.startswith(f"Usage: quillnet-cli {verb}")
              and r.stderr == "", repr(r))

# The manual page and --help agree: every option a verb's help names is in the page, and every
# exit status connect's help lists is one the page lists.
MAN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../packaging/man/quillnet-cli.1.in")
with open(MAN) as page:
    man = page.read().replace("\\-", "-")
for verb in verbs:
    r = run([CLI, verb, "--help"])
    for option in sorted(set(re.findall(r"--[a-z][a-z-]*", r.stdout)) - {"--name"}):
        check(f"the manual page names {verb} {option}", option in man, option)
r = run([CLI, "connect", "--help"])
codes = re.findall(r"^  ([0-9])  ", r.stdout, re.M)
man_codes = re.findall(r"^\.B ([0-9])$", man.split(".SH EXIT STATUS", 1)[1].split(".SH", 1)[0], re.M)
check("connect --help lists exit statuses 0 to 8", codes == [str(i) for i in range(9)], codes)
check("the manual page lists every exit status connect --help lists", set(codes) <= set(man_codes),
      (codes, man_codes))
check("the manual page names the signals connect stops on",
      all(s in man for s in ("SIGINT", "SIGTERM", "SIGHUP")), "signals")

# --key=value is the same as --key value: both reach the same point (no deployment file).
for args in (["--customer-id", "1001", "--user", "demo"],
             ["--customer-id=1001", "--user=demo"]):
    r = run([CLI, "login"] + args + ["--password-stdin"],
            extra={"QUILLNET_DEPLOYMENT": work + "/none.conf"})
    check(f"login {' '.join(args)}: taken", r.returncode == 1 and "none.conf" in r.stderr, repr(r))
r = run([CLI, "login", "--password=secret"])
check("an unknown --name=value is named without its value",
      r.returncode == 2 and "--password" in r.stderr and "secret" not in r.stderr, repr(r))
r = run([CLI, "status", "--json=yes"])
check("a flag given a value is refused", r.returncode == 2 and "takes no value" in r.stderr,
      repr(r))

# --- quillnet without a display -------------------------------------------------------------
for extra in ({}, {"QT_QPA_PLATFORM": "xcb"}, {"DISPLAY": ":97"}):
    r = run([QUILLNET], extra=extra)
    lines = r.stderr.splitlines()
    check(f"quillnet without a display {extra}: one line, exit 1",
          r.returncode == 1 and len(lines) == 1 and lines[0].startswith("quillnet: ")
          and "display" in lines[0], repr(r))

# --- the orchestrator simulator for the sign-ins --------------------------------------------
orch = subprocess.Popen([ORCHSIM, "--demo"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                        text=True)
url = None
deadline = time.monotonic() + 20
while url is None and time.monotonic() < deadline:
    line = orch.stdout.readline()
    m = re.match(r"listening on (\S+)", line)
    if m:
        url = m.group(1)
if url is None:
    print("orchsim did not start")
    sys.exit(1)
with open(work + "/deployment.conf", "w") as f:
    f.write("[Deployment]\n"
            f"DiscoveryUrl={url}/api/mobile/v1/orchinfo\n"
            f"DiscoveryBackupUrl={url}/api/mobile/v1/orchinfo\n"
            "FixedHost1=203.0.113.10\nFixedHost2=203.0.113.11\nDialer=simulated\n")
env["QUILLNET_DEPLOYMENT"] = work + "/deployment.conf"
for proxy in ("http_proxy", "https_proxy", "all_proxy"):
    env[proxy] = ""


def on_terminal(args, answers):
    """Runs args on a new pseudo-terminal; types each answer once its prompt shows. Returns
    (exit status, everything the terminal showed)."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(args[0], args, env)
    shown = b""
    answered = 0  # how much of `shown` came before the latest answer
    pending = list(answers)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
        if pending and shown[answered:].rstrip().endswith(pending[0][0].encode()):
            os.write(fd, pending[0][1].encode() + (b"" if pending[0][1] == "\x04" else b"\r"))
            pending.pop(0)
            answered = len(shown)
    else:
        os.kill(pid, signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    return os.waitstatus_to_exitcode(status), shown.decode(errors="replace").replace("\r", "")


code, shown = on_terminal([CLI, "login", "--customer-id", "1001", "--user", "demo"],
                          [("Password for demo (customer ID 1001):", "demo1234")])
check("login on a terminal: signed in", code == 0 and "Signed in as demo" in shown, shown)
check("login on a terminal: the password is not echoed", "demo1234" not in shown, shown)
check("login on a terminal: the answer ends the prompt's line",
      "Password for demo (customer ID 1001): \n" in shown, shown)
check("login: one Secret Service warning", shown.count("Secret Service") == 1, shown)

code, shown = on_terminal([CLI, "login", "--customer-id=1001", "--user=sms"],
                          [("Password for sms (customer ID 1001):", "sms12345"),
                           (":", "246810")])
check("SMS on a terminal: signed in", code == 0 and "Signed in as sms" in shown, shown)
check("SMS on a terminal: neither password nor code echoed",
      "sms12345" not in shown and "246810" not in shown, shown)
check("SMS on a terminal: the code's prompt", "Verification code sent to " in shown, shown)

# A prompt left unanswered (end of input) ends its line before the error.
code, shown = on_terminal([CLI, "login", "--customer-id", "1001", "--user", "demo"],
                          [("Password for demo (customer ID 1001):", "\x04")])
check("no password typed: the error on a line of its own",
      code == 2 and re.search(r"\(customer ID 1001\): \nquillnet-cli: login: no password", shown)
      is not None, shown)

# The password from a pipe, as before.
p = subprocess.run([CLI, "login", "--customer-id", "1001", "--user", "demo", "--password-stdin"],
                   input="demo1234\n", capture_output=True, text=True, env=env, timeout=60)
check("--password-stdin from a pipe", p.returncode == 0 and "Signed in as demo" in p.stdout,
      repr(p))
check("--password-stdin: one Secret Service warning", p.stderr.count("Secret Service") == 1,
      p.stderr)
# Signed in, but the password could not be kept: said plainly, with the way to give it.
check("login without a keyring: says the password was not stored",
      "the password was not stored" in p.stderr and "--password-stdin" in p.stderr, p.stderr)

# No keyring and no password given: the message says how to give one; one warning.
r = run([CLI, "connect"])
check("connect without a password: says how to give one",
      r.returncode == 2 and "--password-stdin" in r.stderr and "run on a terminal" in r.stderr,
      repr(r))
check("connect without a password: one Secret Service warning",
      r.stderr.count("Secret Service") == 2 and r.stderr.count("Warning") == 1, r.stderr)

for args in (["logout"], ["status"], ["--help"], ["status", "--json"], ["connect", "--help"]):
    r = run([CLI] + args)
    check(f"quillnet-cli {' '.join(args)}: no Secret Service warning",
          "Secret Service" not in r.stderr and "Warning" not in r.stderr + r.stdout, repr(r))

orch.terminate()
orch.wait()
subprocess.run(["rm", "-rf", work])
if failures:
    print(f"{failures} check(s) failed")
    sys.exit(1)
print("all checks passed")
