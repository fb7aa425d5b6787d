#!/usr/bin/env bash
# quillnet-cli connect while its helpers misbehave, as root in a network namespace: the real
# orchestrator simulator, the simulated dialer and the real route service activated on a private
# system bus with polkitd.
#   1. A whitelist with a repeated entry installs, and the routes stay installed.
#   2. The route service restarts while connected: the client says the routes are being
#      restored and installs them again; with the tunnel as default route the IPv6 block too.
#   3. A stop after the service removed the bypass routes with the link logs no failure.
#   4. A stop while the route service is stopped (SIGSTOP) ends the process anyway.
#   5. A connect being made is cancelled by quillnet-cli disconnect and by SIGINT, while the
#      gateway is polled and while the tunnel is dialled: idle, nothing of ours left.
# Figures (restore time, shutdown time, cancel latency) are printed, not asserted.
# Usage: cli-helpers-test.sh QUILLNET_CLI ORCHSIM WAYHELM SOURCE_DIR   (root; exits 77 otherwise)
set -uo pipefail

CLI="$1"
ORCHSIM="$2"
WAYHELM="$3"
SRC="$4"
LIB="$SRC/tests/integration/lib"

# shellcheck source=../lib/connect-test.sh
source "$LIB/connect-test.sh" qn-helpers

now_ms() { date +%s%3N; }
running() { kill -0 "$CLI_PID" 2>/dev/null; }
# The route service's process: the one wayhelm inside the namespace.
service_pid() {
    local pid
    for pid in $(ip netns pids "$NS" 2>/dev/null); do
        if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "wayhelm" ]; then
            echo "$pid"
            return 0
        fi
    done
    return 1
}
blocked6() { ip -n "$NS" -6 route show type unreachable | grep '^unreachable ::/1' >/dev/null; }
# grep reads the whole listing: under pipefail, a grep -q that leaves early makes ip die of
# SIGPIPE and the pipe fail although the route is there.
has_route() { ip -n "$NS" -4 route show | grep "^$1 " >/dev/null; }

netns_create NS qnh
netns_create GW qnhgw
netns_gateway "$NS" "$GW"
ip netns exec "$NS" sysctl -qw net.ipv6.conf.all.disable_ipv6=0 2>/dev/null || true

ROOT="$WORK/root"
wayhelm_register "$WAYHELM" "$ROOT" || exit 1
wayhelm_action_copy "$ROOT" || exit 1
psb_start "$ROOT/usr/share/dbus-1/system.d" || exit 1
wayhelm_activation "$WAYHELM" "$ROOT" "$NS" WAYHELM_LOG_STDERR=1

# start_orchsim SCENARIO-JSON: orchsim in the namespace with that scenario.
start_orchsim() {
    printf '%s\n' "$1" >"$WORK/scenario.json"
    orchsim_start "$WORK/orchsim.out" "$NS" "$ORCHSIM" --scenario "$WORK/scenario.json"
    PIDS+=("$ORCHSIM_PID")
    orchsim_wait "$WORK/orchsim.out" || return 1
    deployment_write "$WORK/deployment.conf" "$ORCHSIM_URL"
}
stop_orchsim() {
    kill "$ORCHSIM_PID" 2>/dev/null
    wait "$ORCHSIM_PID" 2>/dev/null
}
# start_cli: quillnet-cli connect in the namespace; OUT, ERR, CLI_PID.
start_cli() {
    : >"$WORK/out"
    : >"$WORK/out.err"
    echo demo1234 | ip netns exec "$NS" env \
        QUILLNET_DEPLOYMENT="$WORK/deployment.conf" QUILLNET_SIMDIAL_SCRIPT="$WORK/simdial" \
        XDG_CONFIG_HOME="$WORK/config" XDG_DATA_HOME="$WORK/data" \
        XDG_RUNTIME_DIR="$WORK/runtime" HOME="$WORK" \
        "$CLI" connect --customer-id 1001 --user demo --password-stdin --accept-privacy-policy \
        >"$WORK/out" 2>"$WORK/out.err" &
    CLI_PID=$!
    PIDS+=("$CLI_PID")
}
OUT="$WORK/out"
LOG="$WORK/data/quillnet/log"
CONNECT='"connect": {"vgwIp": "198.51.100.7", "publicIp": "203.0.113.50", "checkRepeatTimes": 5,
  "readyAfterPolls": 1, "specialCaseCode": 0, "ipsecName": "t-ipsec",
  "ipsecPassword": "t-ipsec-pass", "psk": "t-psk"}'
ACCOUNTS='"accounts": [{"customerId": "1001", "accountName": "demo", "password": "demo1234"}]'
printf 'delay=0\n' >"$WORK/simdial"

# --- 1 to 3: a repeated whitelist entry, a restart of the route service, a stop ---------------
start_orchsim "{$ACCOUNTS, $CONNECT, \"routeInfo\": {\"ipSetMode\": 0,
  \"whiteIpSet\": [\"10.20.0.0/16\", \"10.30.0.0/16\", \"10.20.0.0/16\"],
  \"blackIpSet\": [\"198.18.5.0/24\", \"198.18.6.7\"]}}" || exit 1
start_cli
wait_until "connected" 60 grep -q '^state: connected' "$OUT"
wait_until "routes installed with a repeated whitelist entry" 30 grep -q '^routes: installed' "$OUT"
wait_until "every route there" 10 sh -c "ip -n $NS -4 route show | grep -q '^10.20.0.0/16 ' &&
    ip -n $NS -4 route show | grep -q '^10.30.0.0/16 ' && ip -n $NS -4 route show | grep -q '^198.18.6.7 '"
check "no failed AddRoute" 0 "$(count_lines 'Failed to call AddRoute' "$LOG")"
check "still running" yes "$(running && echo yes || echo no)"

old=$(service_pid)
check "the route service runs" yes "$([ -n "$old" ] && echo yes || echo no)"
start=$(now_ms)
kill -TERM "$old"
wait_until "the route service ended (its routes with it)" 10 sh -c "! kill -0 $old 2>/dev/null"
wait_until "the routes are back" 20 sh -c "ip -n $NS -4 route show proto 171 | grep -q 198.18.6.7"
restore_ms=$(($(now_ms) - start))
wait_until "the routes are installed again" 20 at_least '^routes: installed' "$OUT" 2
check_contains "the client said they were being restored" "routes: being restored" "$(cat "$OUT")"
check "every route back" "yes" \
    "$(has_route 10.20.0.0/16 && has_route 10.30.0.0/16 && has_route 198.18.5.0/24 && echo yes)"
new=$(service_pid)
check "a new route service" yes "$([ -n "$new" ] && [ "$new" != "$old" ] && echo yes || echo no)"
echo "figure: routes back $restore_ms ms after the route service was stopped"

status_line=$(ip netns exec "$NS" env XDG_RUNTIME_DIR="$WORK/runtime" XDG_CONFIG_HOME="$WORK/config" \
    XDG_DATA_HOME="$WORK/data" HOME="$WORK" "$CLI" status --json)
check_contains "status: routes installed" '"routes":"installed"' "$status_line"

# The tunnel goes first, its bypass routes with it at the service; the client's removal of them
# (after the loss, and after the stop) is no failure.
ip -n "$NS" link delete QuillNET_L2TP
wait_until "reconnected after the loss" 60 at_least '^state: connected' "$OUT" 2
wait_until "routes installed after the loss" 30 at_least '^routes: installed' "$OUT" 3
kill -INT "$CLI_PID"
wait "$CLI_PID"
check "stopped" 0 $?
check "no RemoveRoute failure logged" 0 "$(count_lines 'Failed to call RemoveRoute' "$LOG")"
check "no route of ours left" "" "$(ours)"
stop_orchsim

# --- 2 with the IPv6 block, then 4: a stop while the route service is stopped -----------------
start_orchsim "{$ACCOUNTS, $CONNECT, \"routeInfo\": {\"ipSetMode\": 1, \"whiteIpSet\": []}}" || exit 1
start_cli
wait_until "connected as the default route" 60 grep -q '^state: connected' "$OUT"
wait_until "IPv6 blocked" 20 blocked6
old=$(service_pid)
start=$(now_ms)
kill -TERM "$old"
wait_until "the route service ended (its block with it)" 10 sh -c "! kill -0 $old 2>/dev/null"
wait_until "the IPv6 block is back" 20 blocked6
echo "figure: IPv6 block back $(($(now_ms) - start)) ms after the route service was stopped"
wait_until "status: IPv6 blocked" 10 sh -c "ip netns exec $NS env XDG_RUNTIME_DIR=$WORK/runtime \
    XDG_CONFIG_HOME=$WORK/config XDG_DATA_HOME=$WORK/data HOME=$WORK $CLI status --json \
    | grep -q '\"ipv6\":\"blocked\"'"

hung=$(service_pid)
kill -STOP "$hung"
start=$(now_ms)
kill -INT "$CLI_PID"
wait_for 60 sh -c "! kill -0 $CLI_PID 2>/dev/null"
check "ended while the route service is stopped" no "$(running && echo yes || echo no)"
echo "figure: stop took $(($(now_ms) - start)) ms with the route service stopped"
wait "$CLI_PID" 2>/dev/null
kill -CONT "$hung"
# The service removes what the departed client held.
wait_until "the service removed the departed client's block" 20 sh -c "! ip -n $NS -6 route show type unreachable | grep -q '^unreachable ::/1'"
stop_orchsim

# --- 5: a connect being made is cancelled -------------------------------------------------------
no_link() { ! ip -n "$NS" link show QuillNET_L2TP >/dev/null 2>&1; }
# cancel_case WHAT HOW WAIT-FOR-LOG-LINE: HOW is "disconnect" or "sigint".
cancel_case() {
    local what="$1" how="$2" line="$3" start
    : >"$LOG"
    start_cli
    wait_until "$what: connecting" 60 grep -q "$line" "$LOG"
    start=$(now_ms)
    if [ "$how" = disconnect ]; then
        ip netns exec "$NS" env XDG_RUNTIME_DIR="$WORK/runtime" XDG_CONFIG_HOME="$WORK/config" \
            XDG_DATA_HOME="$WORK/data" HOME="$WORK" "$CLI" disconnect >/dev/null 2>&1
    else
        kill -INT "$CLI_PID"
    fi
    wait_for 60 sh -c "! kill -0 $CLI_PID 2>/dev/null"
    echo "figure: cancel by $how while $what took $(($(now_ms) - start)) ms"
    wait "$CLI_PID"
    # A stop before the connection was made leaves the caller without one: exit status 8.
    check "$what, $how: exit status 8 (stopped before it was connected)" 8 $?
    check "$what, $how: never connected" 0 "$(count_lines '^state: connected' "$OUT")"
    check "$what, $how: no tunnel left" yes "$(no_link && echo yes || echo no)"
    check "$what, $how: no route of ours left" "" "$(ours)"
}
start_orchsim "{$ACCOUNTS, \"connect\": {\"vgwIp\": \"198.51.100.7\", \"checkRepeatTimes\": 8,
  \"readyAfterPolls\": 100, \"ipsecName\": \"t-ipsec\", \"ipsecPassword\": \"t-ipsec-pass\",
  \"psk\": \"t-psk\"}, \"routeInfo\": {\"ipSetMode\": 1, \"whiteIpSet\": []}}" || exit 1
cancel_case "polling the gateway" disconnect '^.*Get gateway'
cancel_case "polling the gateway" sigint '^.*Get gateway'
stop_orchsim
start_orchsim "{$ACCOUNTS, $CONNECT, \"routeInfo\": {\"ipSetMode\": 1, \"whiteIpSet\": []}}" || exit 1
printf 'delay=60000\n' >"$WORK/simdial"
cancel_case "dialling" disconnect 'Connect using L2TP'
cancel_case "dialling" sigint 'Connect using L2TP'
stop_orchsim

if [ "$failures" -ne 0 ]; then
    echo "--- bus and service log"
    cat "$PSB_LOG"
    echo "--- quillnet-cli output"
    cat "$OUT" "$WORK/out.err"
    echo "--- client log"
    cat "$LOG"
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
