#!/usr/bin/env bash
# quillnet-cli status and disconnect against a running quillnet-cli connect, and the routes'
# fate when the route service cannot be reached, as root inside a network
# namespace: the real orchestrator simulator, the simulated dialer, and the real route service
# activated on a private system bus with polkitd. Every --json line is parsed as JSON.
# Usage: cli-status-test.sh QUILLNET_CLI ORCHSIM WAYHELM SOURCE_DIR   (root; exits 77 otherwise)
set -uo pipefail

CLI="$1"
ORCHSIM="$2"
WAYHELM="$3"
SRC="$4"
LIB="$SRC/tests/integration/lib"
PY=/usr/bin/python3

# shellcheck source=../lib/connect-test.sh
source "$LIB/connect-test.sh" qn-status

no_link() { ! ip -n "$NS" link show QuillNET_L2TP >/dev/null 2>&1; }
# json_field FILE-OR-TEXT EXPRESSION: evaluates a Python expression over the object `o`.
json_eval() { printf '%s' "$1" | "$PY" -c "import json,sys; o=json.loads(sys.stdin.read()); print($2)"; }
# Every line of FILE is one JSON object; prints the count of lines that are not.
bad_json_lines() {
    "$PY" - "$1" <<'PY'
import json, sys
bad = 0
for line in open(sys.argv[1]):
    try:
        if not isinstance(json.loads(line), dict):
            bad += 1
    except ValueError:
        bad += 1
print(bad)
PY
}
json_event() {  # json_event FILE PYTHON-CONDITION-OVER-o: true when some line matches
    "$PY" - "$1" "$2" <<'PY'
import json, sys
for line in open(sys.argv[1]):
    try:
        o = json.loads(line)
    except ValueError:
        continue
    if eval(sys.argv[2]):
        sys.exit(0)
sys.exit(1)
PY
}

netns_create NS qns
netns_create GW qnsgw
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
printf 'delay=0\n' >"$WORK/simdial"
mkdir -p "$WORK/runtime"
chmod 0700 "$WORK/runtime"

cli_env() {
    ip netns exec "$NS" env QUILLNET_DEPLOYMENT="$WORK/deployment.conf" \
        QUILLNET_SIMDIAL_SCRIPT="$WORK/simdial" XDG_CONFIG_HOME="$WORK/config" \
        XDG_DATA_HOME="$WORK/data" XDG_RUNTIME_DIR="$WORK/runtime" HOME="$WORK" \
        DBUS_SESSION_BUS_ADDRESS= "$@"
}
run_connect() {  # run_connect OUT [NAME]: connect --json in the background, NAME its argv[0]
    local out="$1" name="${2:-quillnet-cli}"
    echo demo1234 | cli_env bash -c 'exec -a "$0" "$@"' "$name" "$CLI" connect \
        --customer-id=1001 --user demo --password-stdin --json --accept-privacy-policy >"$out" 2>"$out.err" &
    CLI_PID=$!
    PIDS+=("$CLI_PID")
}

# --- Nothing running ------------------------------------------------------------------------
out=$(cli_env "$CLI" status)
check "status, nothing running: exit 0" 0 $?
check "status, nothing running: says so" "No QuillNET client is running." "$out"
out=$(cli_env "$CLI" status --json)
check "status --json, nothing running" "not running" "$(json_eval "$out" 'o["state"]')"
out=$(cli_env "$CLI" disconnect 2>&1)
check "disconnect, nothing running: exit 0" 0 $?
check "disconnect, nothing running: says so" "Not connected." "$out"

# --- status and disconnect against a running connect ----------------------------------------
run_connect "$WORK/run1"
wait_until "connected with its routes" 60 json_event "$WORK/run1" \
    'o.get("event") == "routes" and o.get("routes") == "installed"'
check_contains "connected line names the gateway" '"gateway":"198.51.100.7"' \
    "$(grep '"state":"connected"' "$WORK/run1")"

status=$(cli_env "$CLI" status --json)
check "status --json: exit 0" 0 $?
check "status --json: one line" 1 "$(printf '%s\n' "$status" | wc -l)"
check "status: client" "quillnet-cli True" \
    "$(json_eval "$status" 'o["client"], o["pid"] > 0' | tr -d "(),'")"
check "status: state" connected "$(json_eval "$status" 'o["state"]')"
check "status: gateway" 198.51.100.7 "$(json_eval "$status" 'o["gateway"]')"
check "status: link" QuillNET_L2TP "$(json_eval "$status" 'o["link"]')"
check "status: time connected" True \
    "$(json_eval "$status" 'o["connectedSeconds"] >= 0 and o["connectedSince"].endswith("Z")')"
check "status: rates" True "$(json_eval "$status" 'all(o[k]["unit"].endswith("bps") for k in ("send","receive"))')"
check "status: routes installed" installed "$(json_eval "$status" 'o["routes"]')"
check "status: routes through the tunnel" "['10.20.0.0/16', '203.0.113.10/32', '203.0.113.11/32']" \
    "$(json_eval "$status" 'o["routesThroughTunnel"]')"
check "status: routes around the tunnel" "['198.18.5.0/24', '198.18.6.7']" \
    "$(json_eval "$status" 'o["routesAroundTunnel"]')"

text=$(cli_env "$CLI" status)
check_contains "status text: state" "state:      connected" "$text"
check_contains "status text: gateway" "gateway:    198.51.100.7" "$text"
check_contains "status text: link" "link:       QuillNET_L2TP" "$text"
check_contains "status text: routes" "routes:     installed (3 through the tunnel, 2 around it)" "$text"
# A whitelist keeps the default route outside the tunnel: IPv6 is not blocked.
check "status: IPv6 with a whitelist" "not blocked" "$(json_eval "$status" 'o["ipv6"]')"
check_contains "status text: IPv6" "IPv6:       not blocked" "$text"

err=$(echo demo1234 | cli_env "$CLI" connect --password-stdin 2>&1 >/dev/null)
check "a second connect is refused" 1 $?
check_contains "a second connect names the running one" \
    "already running (quillnet-cli, pid $(json_eval "$status" 'o["pid"]'), connected)" "$err"

out=$(cli_env "$CLI" disconnect)
check "disconnect: exit 0" 0 $?
check "disconnect: says so" "Disconnected." "$out"
# disconnect answers once the routes are removed and the link is down.
check "disconnect: no route of ours left" "" "$(ours)"
check "disconnect: the link is gone" yes "$(no_link && echo yes || echo no)"
wait "$CLI_PID"
check "connect after disconnect: exit 0" 0 $?
check "connect printed the stop" 0 "$(json_event "$WORK/run1" \
    'o.get("event") == "stopping" and o.get("reason") == "disconnect"'; echo $?)"
check "every connect --json line is a JSON object" 0 "$(bad_json_lines "$WORK/run1")"
check "connect printed no error" "" "$(grep -v 'Warning: no Secret Service' "$WORK/run1.err")"
check "status after the end" "No QuillNET client is running." "$(cli_env "$CLI" status)"

# --- No route service on the bus ------------------------------------------------------------
mv "$PSB_DIR/services/com.tavix.Wayhelm.service" "$WORK/wayhelm.service"
dbus-send --system --type=method_call --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.ReloadConfig
pid=$(psb_name_pid com.tavix.Wayhelm)
if [ -n "$pid" ]; then
    kill "$pid"
fi
wait_until "the route service has left the bus" 20 sh -c '[ -z "$(dbus-send --system --print-reply \
    --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner \
    string:com.tavix.Wayhelm | grep true)" ]'
rm -f "$WORK/data/quillnet/log"
run_connect "$WORK/run2"
wait_until "a route call failed and is tried again" 60 json_event "$WORK/run2" \
    'o.get("event") == "routes" and o.get("routes") == "installing"'
status=$(cli_env "$CLI" status --json)
check "status shows the routes not installed" True \
    "$(json_eval "$status" 'o["routes"] in ("installing", "missing") and o["routeProblem"].startswith("2016 ")')"
wait "$CLI_PID"
check "no route service: connect ends with status 3" 3 $?
check "no route service: four tries" 4 \
    "$(grep -c 'Add Route' "$WORK/data/quillnet/log")"
check "no route service: routes missing line" 0 "$(json_event "$WORK/run2" \
    'o.get("event") == "routes" and o.get("routes") == "missing" and "route service (wayhelm) cannot be reached" in o.get("problem")'; echo $?)"
check_contains "no route service: the notice on stderr" \
    "quillnet-cli: 2016 The route service (wayhelm) cannot be reached" "$(cat "$WORK/run2.err")"
check "no route service: the link is gone" yes "$(no_link && echo yes || echo no)"
check "no route service: JSON lines" 0 "$(bad_json_lines "$WORK/run2")"
mv "$WORK/wayhelm.service" "$PSB_DIR/services/com.tavix.Wayhelm.service"

if [ "$failures" -ne 0 ]; then
    echo "--- bus and service log"
    cat "$PSB_LOG"
    for f in run1 run2; do
        echo "--- $f"
        cat "$WORK/$f" "$WORK/$f.err"
    done
    echo "--- client log"
    cat "$WORK/data/quillnet/log"
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
