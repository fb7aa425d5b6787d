#!/usr/bin/env bash
# Large split-tunnel policies end to end, as root inside a network namespace: the real
# orchestrator simulator answers route information with SIZE whitelist prefixes (/32 each, a JSON
# answer of about 21 bytes a prefix), quillnet-cli connect fetches it and hands it to the real
# route service activated on a private system bus with polkitd, and every route is installed.
# Prints, for each size, the seconds from the start of connect to "routes: installed" and the
# peak resident memory (VmHWM) of quillnet-cli, wayhelm and orchsim. Then a route information
# that cannot be fetched: the user is told, the routes are missing with the reason, and connect
# ends with status 3 as for a route-service failure.
# Usage: cli-large-policy-test.sh QUILLNET_CLI ORCHSIM WAYHELM SOURCE_DIR [SIZE...]
#   (default sizes 100000 1000000; root; exits 77 otherwise)
set -uo pipefail

CLI="$1"
ORCHSIM="$2"
WAYHELM="$3"
SRC="$4"
shift 4
SIZES=("$@")
[ ${#SIZES[@]} -eq 0 ] && SIZES=(100000 1000000)
LIB="$SRC/tests/integration/lib"
PY=/usr/bin/python3

# shellcheck source=../lib/connect-test.sh
source "$LIB/connect-test.sh" qn-large-policy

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
# The peak resident memory of a process in MB.
peak_mb() { awk '/^VmHWM:/ {printf "%.1f", $2 / 1024}' "/proc/$1/status" 2>/dev/null; }
route_count() { ip -n "$NS" -4 route show proto 171 | wc -l; }

netns_create NS qnl
netns_create GW qnlgw
netns_gateway "$NS" "$GW"

ROOT="$WORK/root"
wayhelm_register "$WAYHELM" "$ROOT" || exit 1
wayhelm_action_copy "$ROOT" || exit 1
psb_start "$ROOT/usr/share/dbus-1/system.d" || exit 1
wayhelm_activation "$WAYHELM" "$ROOT" "$NS"
printf 'delay=0\n' >"$WORK/simdial"

cli_env() {
    ip netns exec "$NS" env QUILLNET_DEPLOYMENT="$WORK/deployment.conf" \
        QUILLNET_SIMDIAL_SCRIPT="$WORK/simdial" XDG_CONFIG_HOME="$WORK/config" \
        XDG_DATA_HOME="$WORK/data" XDG_RUNTIME_DIR="$WORK/runtime" HOME="$WORK" \
        DBUS_SESSION_BUS_ADDRESS= "$@"
}
# scenario FILE SIZE [ROUTE-INFO-STATUS]: SIZE whitelist prefixes 10.a.b.c/32 in mode 1; a
# status other than 200 answers the route information with that status instead.
scenario() {
    "$PY" - "$@" <<'PY'
import json, sys
path, size = sys.argv[1], int(sys.argv[2])
status = int(sys.argv[3]) if len(sys.argv) > 3 else 200
white = ["10.%d.%d.%d/32" % ((i >> 16) & 255, (i >> 8) & 255, i & 255) for i in range(size)]
doc = {
    "accounts": [{"customerId": "1001", "accountName": "demo", "password": "demo1234"}],
    "connect": {"vgwIp": "198.51.100.7", "publicIp": "203.0.113.50", "checkRepeatTimes": 5,
                "readyAfterPolls": 1, "specialCaseCode": 0, "ipsecName": "t-ipsec",
                "ipsecPassword": "t-ipsec-pass", "psk": "t-psk"},
    "routeInfo": {"ipSetMode": 1, "whiteIpSet": white, "blackIpSet": []},
}
if status != 200:
    doc["answers"] = [{"path": "/route/info/*", "status": status,
                       "body": {"code": 5000, "message": "route store unavailable"}}]
with open(path, "w") as f:
    json.dump(doc, f)
PY
}
# start_orchsim SCENARIO: a fresh orchsim with that scenario, and the deployment file for it.
start_orchsim() {
    if [ -n "$ORCHSIM_PID" ]; then
        kill "$ORCHSIM_PID" 2>/dev/null
        wait "$ORCHSIM_PID" 2>/dev/null
    fi
    orchsim_start "$WORK/orchsim.out" "$NS" "$ORCHSIM" --scenario "$1"
    PIDS+=("$ORCHSIM_PID")
    orchsim_wait "$WORK/orchsim.out" || { cat "$WORK/orchsim.out"; exit 1; }
    deployment_write "$WORK/deployment.conf" "$ORCHSIM_URL"
}
run_connect() {  # run_connect OUT: connect --json in the background
    echo demo1234 | cli_env "$CLI" connect --customer-id=1001 --user demo --password-stdin \
        --json --accept-privacy-policy >"$1" 2>"$1.err" &
    CLI_PID=$!
    PIDS+=("$CLI_PID")
}

for size in "${SIZES[@]}"; do
    scenario "$WORK/scenario-$size.json" "$size"
    start_orchsim "$WORK/scenario-$size.json"
    out="$WORK/connect-$size"
    t0=${EPOCHREALTIME/./}
    run_connect "$out"
    wait_until "$size prefixes: routes installed" 600 json_event "$out" \
        'o.get("event") == "routes" and o.get("routes") in ("installed", "missing")'
    t1=${EPOCHREALTIME/./}
    check "$size prefixes: no route problem" "" "$("$PY" -c '
import json, sys
for line in open(sys.argv[1]):
    try:
        o = json.loads(line)
    except ValueError:
        continue
    if o.get("event") == "routes" and o.get("routes") == "missing":
        print(o.get("problem"))' "$out")"
    # The whitelist and the two fixed hosts of the deployment.
    check "$size prefixes: every route in the table" "$((size + 2))" "$(route_count)"
    text=$(cli_env "$CLI" status)
    check_contains "$size prefixes: status" \
        "routes:     installed ($((size + 2)) through the tunnel, 0 around it)" "$text"
    cli_pid=$(cli_env "$CLI" status --json | "$PY" -c 'import json, sys; print(json.load(sys.stdin).get("pid", ""))')
    wayhelm_pid=$(psb_name_pid com.tavix.Wayhelm)
    awk -v n="$size" -v s="$(((t1 - t0) / 1000))" -v c="$(peak_mb "$cli_pid")" \
        -v w="$(peak_mb "$wayhelm_pid")" -v o="$(peak_mb "$ORCHSIM_PID")" 'BEGIN {
        printf "figure: %d prefixes: connect to routes installed %.2f s; peak RSS quillnet-cli %s MB, wayhelm %s MB, orchsim %s MB\n",
            n, s / 1000, c, w, o}'
    out=$(cli_env "$CLI" disconnect)
    check "$size prefixes: disconnect" "Disconnected." "$out"
    wait "$CLI_PID"
    check "$size prefixes: connect ends with status 0" 0 $?
    check "$size prefixes: no route of ours left" 0 "$(route_count)"
done

# --- Route information that cannot be fetched --------------------------------------------------
scenario "$WORK/scenario-failed.json" 10 500
start_orchsim "$WORK/scenario-failed.json"
out="$WORK/connect-failed"
run_connect "$out"
wait "$CLI_PID"
status=$?
check "unfetched routes: connect ends with status 3" 3 "$status"
[ "$status" -eq 3 ] || cat "$out" "$out.err"
check "unfetched routes: the routes are missing with the reason" 0 "$(json_event "$out" \
    'o.get("event") == "routes" and o.get("routes") == "missing" and o.get("problem", "").startswith("2023 The split-tunnel route list could not be fetched (HTTP status 500)")'; echo $?)"
check_contains "unfetched routes: the user is told" \
    "2023 The split-tunnel route list could not be fetched (HTTP status 500)" "$(cat "$out" "$out.err")"
check "unfetched routes: no route of ours left" 0 "$(route_count)"

[ "$failures" -eq 0 ]
