#!/usr/bin/env bash
# quillnet-cli as scripts use it, as root inside a network namespace with the real orchestrator
# simulator, the simulated dialer and the real route service on a private system bus:
# connect --wait (connected, refused credentials, orchestrator out of reach, dial failure, time-out,
# Ctrl-C while connecting) with its exit statuses, the connection going on in the background
# that status --json (typed fields), status --check and disconnect reach; disconnect with nothing
# to disconnect; a connect whose standard output is closed by its reader (connect | head) ends
# cleanly, its routes and link gone.
# Usage: cli-wait-test.sh QUILLNET_CLI ORCHSIM WAYHELM SOURCE_DIR   (root; exits 77 otherwise)
set -uo pipefail

CLI="$1"
ORCHSIM="$2"
WAYHELM="$3"
SRC="$4"
LIB="$SRC/tests/integration/lib"
PY=/usr/bin/python3

# shellcheck source=../lib/connect-test.sh
source "$LIB/connect-test.sh" qn-wait

no_link() { ! ip -n "$NS" link show QuillNET_L2TP >/dev/null 2>&1; }
gone() { no_link && [ -z "$(ours)" ] && echo yes || echo no; }
json_eval() { printf '%s' "$1" | "$PY" -c "import json,sys; o=json.loads(sys.stdin.read()); print($2)"; }

netns_create NS qnw
netns_create GW qnwgw
netns_gateway "$NS" "$GW"

ROOT="$WORK/root"
wayhelm_register "$WAYHELM" "$ROOT" || exit 1
wayhelm_action_copy "$ROOT" || exit 1
psb_start "$ROOT/usr/share/dbus-1/system.d" || exit 1
wayhelm_activation "$WAYHELM" "$ROOT" "$NS" WAYHELM_LOG_STDERR=1

orchsim_start "$WORK/orchsim.out" "$NS" "$ORCHSIM" --scenario "$LIB/connect-scenario.json"
PIDS+=("$ORCHSIM_PID")
orchsim_wait "$WORK/orchsim.out" || { cat "$WORK/orchsim.out"; exit 1; }
deployment_write "$WORK/deployment.conf" "$ORCHSIM_URL"
# Nothing listens on port 9 of the namespace's loopback: connections are refused at once.
deployment_write "$WORK/unreachable.conf" "http://127.0.0.1:9"
printf 'delay=0\n' >"$WORK/simdial"

cli_env() {
    ip netns exec "$NS" env QUILLNET_DEPLOYMENT="${DEPLOYMENT:-$WORK/deployment.conf}" \
        QUILLNET_SIMDIAL_SCRIPT="$WORK/simdial" XDG_CONFIG_HOME="$WORK/config" \
        XDG_DATA_HOME="$WORK/data" XDG_RUNTIME_DIR="$WORK/runtime" HOME="$WORK" \
        DBUS_SESSION_BUS_ADDRESS= "$@"
}
# connect_wait PASSWORD ARGS...: connect with the demo account, the password on stdin.
connect_wait() {
    local password="$1"
    shift
    echo "$password" | cli_env "$CLI" connect --customer-id=1001 --user demo --password-stdin \
        --accept-privacy-policy "$@"
}
nothing_runs() { [ "$(cli_env "$CLI" status)" = "No QuillNET client is running." ]; }

# --- Nothing running ------------------------------------------------------------------------
out=$(cli_env "$CLI" disconnect 2>&1)
check "disconnect, nothing running: exit 0" 0 $?
check "disconnect, nothing running: says so" "Not connected." "$out"
cli_env "$CLI" status --check >/dev/null
check "status --check, nothing running: exit 9" 9 $?
out=$(cli_env "$CLI" status --json)
check "status --json, nothing running: typed" "not running False False" \
    "$(json_eval "$out" 'o["state"], o["running"], o["connected"]' | tr -d "(),'")"

# --- connect --wait: connected; the connection goes on in the background --------------------
out=$(connect_wait demo1234 --wait=60 2>"$WORK/wait.err")
check "connect --wait: exit 0 once connected" 0 $?
check_contains "connect --wait: says so" "Connected (quillnet-cli connect, pid" "$out"
check "connect --wait: nothing on stderr" "" "$(grep -v 'Warning: no Secret Service' "$WORK/wait.err")"
# It returned with the routes in place, and the connection outlives it.
check "connect --wait: the routes are in place on return" yes \
    "$(ours | grep '10.20.0.0/16' >/dev/null && echo yes || echo no)"
status=$(cli_env "$CLI" status --json)
check "status --json: connected" "connected True True" \
    "$(json_eval "$status" 'o["state"], o["connected"], o["running"]' | tr -d "(),'")"
check "status --json: typed fields" True "$(json_eval "$status" '
isinstance(o["pid"], int) and not isinstance(o["pid"], bool) and o["pid"] > 0
and isinstance(o["connectedSeconds"], int) and o["connectedSeconds"] >= 0
and all(isinstance(o[k], int) and not isinstance(o[k], bool) and o[k] >= 0
        for k in ("sendBitsPerSecond", "receiveBitsPerSecond", "bytesSent", "bytesReceived"))
and isinstance(o["ipv6Blocked"], bool) and o["ipv6Blocked"] is False
and o["time"].endswith("Z") and o["connectedSince"].endswith("Z")
and o["routes"] == "installed" and o["link"] == "QuillNET_L2TP"')"
bg_pid=$(json_eval "$status" 'o["pid"]')
PIDS+=("$bg_pid")
# The link's byte counters are the kernel's.
ip netns exec "$NS" ping -c 2 -W 1 -I QuillNET_L2TP 10.20.0.1 >/dev/null 2>&1
tx() { ip netns exec "$NS" cat /sys/class/net/QuillNET_L2TP/statistics/tx_bytes; }
before=$(tx)
status=$(cli_env "$CLI" status --json)
after=$(tx)
check "status --json: bytesSent is the link's counter" True \
    "$(json_eval "$status" "$before <= o['bytesSent'] <= $after and o['bytesSent'] > 0")"
cli_env "$CLI" status --check
check "status --check while connected: exit 0, nothing printed" "0" "$?"
check "status --check prints nothing" "" "$(cli_env "$CLI" status --check)"
out=$(cli_env "$CLI" disconnect)
check "disconnect the background connection: exit 0" 0 $?
check "disconnect: says so" "Disconnected." "$out"
check "disconnect: routes and link gone" yes "$(gone)"
wait_until "the background connect has ended" 30 sh -c "! kill -0 $bg_pid 2>/dev/null"
cli_env "$CLI" status --check
check "status --check after disconnect: exit 9" 9 $?
out=$(cli_env "$CLI" disconnect)
check "disconnect again: exit 0, not connected" "0 Not connected." "$? $out"

# --- connect --wait failures, each with its exit status -------------------------------------
err=$(connect_wait wrong-password --wait=60 2>&1 >/dev/null)
check "refused credentials: exit 5" 5 $?
check_contains "refused credentials: the notice" "Wrong username or password" "$err"
check "refused credentials: nothing left running" yes "$(nothing_runs && echo yes || echo no)"

err=$(DEPLOYMENT="$WORK/unreachable.conf" connect_wait demo1234 --wait=60 2>&1 >/dev/null)
check "unreachable orchestrator: exit 6" 6 $?
check_contains "unreachable orchestrator: a notice" "quillnet-cli: " "$err"
check "unreachable orchestrator: nothing left running" yes "$(nothing_runs && echo yes || echo no)"

printf 'fail=720\n' >"$WORK/simdial"
err=$(connect_wait demo1234 --background 2>&1 >/dev/null)
check "dial failure (--background): exit 7" 7 $?
check_contains "dial failure: the dialer's notice" "quillnet-cli: 2009 Unknown error code=720" "$err"
check "dial failure: nothing left" yes "$(nothing_runs && [ "$(gone)" = yes ] && echo yes || echo no)"

printf 'delay=600000\n' >"$WORK/simdial"
err=$(connect_wait demo1234 --wait=3 2>&1 >/dev/null)
check "time-out: exit 4" 4 $?
check_contains "time-out: says so" "not connected within 3 s; the attempt was stopped" "$err"
check "time-out: the attempt is stopped, nothing left" yes \
    "$(nothing_runs && [ "$(gone)" = yes ] && echo yes || echo no)"

# Ctrl-C while connecting (the whole foreground group gets SIGINT): not a success.
connect_wait demo1234 --json >"$WORK/abort.out" 2>"$WORK/abort.err" &
abort_pid=$!
PIDS+=("$abort_pid")
wait_until "connecting" 30 grep -q '"state":"connecting"' "$WORK/abort.out"
kill -INT "$(pgrep -n -f -- "--accept-privacy-policy --json")"
wait "$abort_pid"
check "stopped before connected: exit 8" 8 $?
check "stopped before connected: nothing left" yes "$(gone)"
check "connect --json lines carry a UTC time" True "$("$PY" - "$WORK/abort.out" <<'PY'
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
print(bool(lines) and all(isinstance(o.get("time"), str) and o["time"].endswith("Z") for o in lines))
PY
)"

# --- status --follow: each change as the client reports it ----------------------------------
printf 'delay=5000\n' >"$WORK/simdial"
connect_wait demo1234 --json >"$WORK/follow-connect.out" 2>&1 &
fc_pid=$!
PIDS+=("$fc_pid")
wait_until "connecting, slowly" 30 grep -q '"state":"connecting"' "$WORK/follow-connect.out"
cli_env "$CLI" status --follow --json >"$WORK/follow.out" 2>&1 &
follow_pid=$!
PIDS+=("$follow_pid")
wait_until "status --follow reports the routes installed" 60 \
    grep -q '"routes":"installed"' "$WORK/follow.out"
cli_env "$CLI" disconnect >/dev/null
wait "$follow_pid"
check "status --follow ends with the client: exit 0" 0 $?
wait "$fc_pid"
check "status --follow: connecting, then connected, then the routes, one JSON object a line" \
    "connecting connected installed True" "$("$PY" - "$WORK/follow.out" <<'PY'
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
states = [o["state"] for o in lines]
print(states[0], "connected" if "connected" in states else "-", lines[-1]["routes"],
      all(o["running"] is True and isinstance(o["pid"], int) for o in lines))
PY
)"

# --- A closed standard output ends connect cleanly ------------------------------------------
printf 'delay=0\n' >"$WORK/simdial"
rm -f "$WORK/data/quillnet/log"
# The reader goes once the routes are in: the next line (a rate reading) finds no reader.
connect_wait demo1234 | sed '/^routes: installed/q' >"$WORK/pipe.out"
statuses=("${PIPESTATUS[@]}")
check "closed output: connect not killed by SIGPIPE, a clean stop after connecting (exit 0)" 0 \
    "${statuses[0]}"
check "closed output: the reader saw the routes" "routes: installed" "$(tail -1 "$WORK/pipe.out")"
check "closed output: routes and link gone" yes "$(gone)"
check "closed output: the log says why" 1 \
    "$(grep -c 'Standard output closed; stopping' "$WORK/data/quillnet/log")"
check "closed output: nothing left running" yes "$(nothing_runs && echo yes || echo no)"

if [ "$failures" -ne 0 ]; then
    echo "--- bus and service log"
    cat "$PSB_LOG"
    for f in wait.err abort.out abort.err follow-connect.out follow.out pipe.out; do
        echo "--- $f"
        cat "$WORK/$f"
    done
    echo "--- client log"
    cat "$WORK/data/quillnet/log"*
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
