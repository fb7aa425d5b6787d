#!/usr/bin/env bash
# quillnet-cli connect through an outage, as root in a network namespace: the orchestrator sits
# behind the namespace's default route (in the gateway namespace), the simulated dialer makes the
# tunnel and the real route service runs on a private system bus. The default route goes away and
# the tunnel drops: the reconnects fail and back off (1, 2, 4 s ...) instead of ending the run;
# the default route comes back: a reconnect starts at once and the tunnel is up again, the same
# quillnet-cli still running.
# Usage: cli-reconnect-test.sh QUILLNET_CLI ORCHSIM WAYHELM SOURCE_DIR   (root; exits 77 otherwise)
set -uo pipefail

CLI="$1"
ORCHSIM="$2"
WAYHELM="$3"
SRC="$4"
LIB="$SRC/tests/integration/lib"

# shellcheck source=../lib/connect-test.sh
source "$LIB/connect-test.sh" qn-reconnect

running() { kill -0 "$CLI_PID" 2>/dev/null; }

netns_create NS qnr
netns_create GW qnrgw
netns_gateway "$NS" "$GW"

ROOT="$WORK/root"
wayhelm_register "$WAYHELM" "$ROOT" || exit 1
wayhelm_action_copy "$ROOT" || exit 1
psb_start "$ROOT/usr/share/dbus-1/system.d" || exit 1
wayhelm_activation "$WAYHELM" "$ROOT" "$NS" WAYHELM_LOG_STDERR=1

# The orchestrator on an address of the gateway namespace that the client reaches only through
# its default route.
ORCH_ADDR=192.0.2.80
ip -n "$GW" addr add "$ORCH_ADDR/32" dev lo
orchsim_start "$WORK/orchsim.out" "$GW" "$ORCHSIM" --scenario "$LIB/connect-scenario.json" \
    --host "$ORCH_ADDR" --record "$WORK/record.jsonl"
PIDS+=("$ORCHSIM_PID")
orchsim_wait "$WORK/orchsim.out"
check "orchsim listening" 0 $?
[ -n "$ORCHSIM_URL" ] || exit 1
check_contains "orchsim on the far address" "$ORCH_ADDR" "$ORCHSIM_URL"

deployment_write "$WORK/deployment.conf" "$ORCHSIM_URL"
printf 'delay=0\n' >"$WORK/simdial"

echo demo1234 | ip netns exec "$NS" env \
    QUILLNET_DEPLOYMENT="$WORK/deployment.conf" QUILLNET_SIMDIAL_SCRIPT="$WORK/simdial" \
    XDG_CONFIG_HOME="$WORK/config" XDG_DATA_HOME="$WORK/data" XDG_RUNTIME_DIR="$WORK/runtime" HOME="$WORK" \
    "$CLI" connect --customer-id 1001 --user demo --password-stdin --accept-privacy-policy \
    >"$WORK/out" 2>"$WORK/out.err" &
CLI_PID=$!
PIDS+=("$CLI_PID")
OUT="$WORK/out"
LOG="$WORK/data/quillnet/log"

wait_until "connected" 60 grep -q '^state: connected' "$OUT"
wait_until "routes installed" 20 sh -c "ip -n $NS -4 route show proto 171 | grep -q 198.18.6.7"

# The network goes away, then the tunnel drops.
ip -n "$NS" route del default
ip -n "$NS" link delete QuillNET_L2TP
wait_until "three reconnects fail and back off" 60 \
    grep -q '^notice information: Reconnecting in 4 s' "$OUT"
check "still running while the network is away" yes "$(running && echo yes || echo no)"
out=$(cat "$OUT")
check_contains "the first pause" "notice information: Reconnecting in 1 s" "$out"
check_contains "the second pause" "notice information: Reconnecting in 2 s" "$out"
check_contains "the waiting state" "state: reconnecting" "$out"
check "the routes went with the tunnel" "" "$(ours)"
check "no error notice" 0 "$(count_lines '^notice error' "$OUT")"

# The network comes back: the reconnect does not wait for the pause to end.
ip -n "$NS" route add default via 192.168.77.2 dev v0
wait_until "connected again" 60 at_least '^state: connected' "$OUT" 2
check_contains "the default route ended the wait" "The network is back" "$(cat "$LOG")"
check "the same quillnet-cli still running" yes "$(running && echo yes || echo no)"
wait_until "routes installed again" 20 \
    sh -c "ip -n $NS -4 route show proto 171 | grep -q 198.18.6.7"

kill -TERM "$CLI_PID"
wait "$CLI_PID"
check "SIGTERM: exit status 0" 0 $?
check "SIGTERM: no route of ours left" "" "$(ours)"
check "no failure text" "" "$(grep '^quillnet-cli:' "$WORK/out.err")"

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
