#!/usr/bin/env bash
# quillnet-cli connect end to end, as root, inside a network namespace of its own: the real
# orchestrator simulator, the simulated dialer (a TUN link "QuillNET_L2TP"), and the real route
# service activated on a private system bus with polkitd. Checked: sign-in and connect, the
# whitelist through the tunnel and the blacklist around it, rates while traffic flows, a scripted
# drop and a deleted link each reconnected with a fresh connect request, SIGTERM and SIGINT
# leaving no route of ours and no link, IPv6 blocked while the tunnel is the default gateway and
# lifted when the client stops or is killed, and a refused connect ending with its notice.
# Usage: cli-connect-test.sh QUILLNET_CLI ORCHSIM WAYHELM SOURCE_DIR   (root; exits 77 otherwise)
set -uo pipefail

CLI="$1"
ORCHSIM="$2"
WAYHELM="$3"
SRC="$4"
LIB="$SRC/tests/integration/lib"

# shellcheck source=../lib/connect-test.sh
source "$LIB/connect-test.sh" qn-connect

connect_requests() { grep -c '"path":"/api/mobile/v2/connect"' "$WORK/record.jsonl" 2>/dev/null || true; }
tunnel_routes() { ip -n "$NS" -4 route show dev QuillNET_L2TP 2>/dev/null; }
has_link() { ip -n "$NS" link show QuillNET_L2TP >/dev/null 2>&1; }
no_link() { ! has_link; }

netns_create NS qnc
netns_create GW qncgw
netns_gateway "$NS" "$GW"

# The route service's registration files under a private root; its policy and polkit action.
ROOT="$WORK/root"
wayhelm_register "$WAYHELM" "$ROOT" || exit 1
wayhelm_action_copy "$ROOT" || exit 1
psb_start "$ROOT/usr/share/dbus-1/system.d" || exit 1
wayhelm_activation "$WAYHELM" "$ROOT" "$NS" WAYHELM_LOG_STDERR=1

# The orchestrator, inside the namespace so the client reaches it on loopback there.
orchsim_start "$WORK/orchsim.out" "$NS" "$ORCHSIM" --scenario "$LIB/connect-scenario.json" \
    --record "$WORK/record.jsonl"
PIDS+=("$ORCHSIM_PID")
orchsim_wait "$WORK/orchsim.out"
check "orchsim listening" 0 $?
[ -n "$ORCHSIM_URL" ] || exit 1
BASE="$ORCHSIM_URL"

deployment_write "$WORK/deployment.conf" "$BASE"
# The first dial drops after 4 s; every later one holds.
printf 'drop=4\ndelay=0\n' >"$WORK/simdial"
printf 'delay=0\n' >"$WORK/simdial-steady"
SIMDIAL="$WORK/simdial"

run_cli() {  # run_cli OUT ARGS...: quillnet-cli in the namespace, the password on stdin
    local out="$1"
    shift
    echo demo1234 | ip netns exec "$NS" env \
        QUILLNET_DEPLOYMENT="$WORK/deployment.conf" QUILLNET_SIMDIAL_SCRIPT="$SIMDIAL" \
        XDG_CONFIG_HOME="$WORK/config" XDG_DATA_HOME="$WORK/data" XDG_RUNTIME_DIR="$WORK/runtime" HOME="$WORK" \
        "$CLI" connect "$@" >"$out" 2>"$out.err" &
    CLI_PID=$!
    PIDS+=("$CLI_PID")
}

# --- Without the privacy consent nothing is sent; the option records it ------------------------
echo demo1234 | setsid -w ip netns exec "$NS" env QUILLNET_DEPLOYMENT="$WORK/deployment.conf" \
    XDG_CONFIG_HOME="$WORK/config" XDG_DATA_HOME="$WORK/data" XDG_RUNTIME_DIR="$WORK/runtime" HOME="$WORK" \
    "$CLI" connect --customer-id 1001 --user demo --password-stdin >"$WORK/run0" 2>"$WORK/run0.err"
check "no consent: refused with status 2" 2 $?
check_contains "no consent: the way to give it" "--accept-privacy-policy" "$(cat "$WORK/run0.err")"
check "no consent: nothing reached the orchestrator" 0 \
    "$(wc -l <"$WORK/record.jsonl" 2>/dev/null || echo 0)"

# --- First run: sign in with the given account, connect, drop, reconnect, SIGTERM ------------
run_cli "$WORK/run1" --customer-id 1001 --user demo --password-stdin --accept-privacy-policy
wait_until "signed in and connected" 60 grep -q '^state: connected' "$WORK/run1"
check_contains "signed in" "signed in as demo" "$(cat "$WORK/run1")"
check_contains "connected notice" "notice success: QuillNET is connected" "$(cat "$WORK/run1")"
check_contains "link QuillNET_L2TP is up" "state UNKNOWN" "$(ip -n "$NS" link show QuillNET_L2TP)"
check_contains "first connect request carried the token header" '"X-LW-AUTH-HEADER"' \
    "$(grep '/api/mobile/v2/connect' "$WORK/record.jsonl" | head -1)"

# The scripted drop: the monitor sees the connection gone and the client reconnects.
wait_until "the scripted drop is reconnected" 60 at_least '^state: connected' "$WORK/run1" 2
check_contains "Reconnect logged" "Reconnect" "$(cat "$WORK/data/quillnet/log")"
check "a fresh connect request for the reconnect" 2 "$(connect_requests)"

wait_until "whitelist route through the tunnel" 20 \
    sh -c "ip -n $NS -4 route show dev QuillNET_L2TP | grep -q '^10.20.0.0/16'"
routes=$(ours)
check_contains "fixed host 1 through the tunnel" "203.0.113.10 dev QuillNET_L2TP" "$routes"
check_contains "fixed host 2 through the tunnel" "203.0.113.11 dev QuillNET_L2TP" "$routes"
check_contains "blacklist network around the tunnel" "198.18.5.0/24 via 192.168.77.2 dev v0" "$routes"
check_contains "blacklist host around the tunnel" "198.18.6.7 via 192.168.77.2 dev v0" "$routes"

# Traffic through the tunnel (the simulated peer answers echo requests) shows as a rate above zero.
ip netns exec "$NS" /usr/bin/python3 "$SRC/tests/integration/connect/icmp-traffic.py" 10.20.0.1 12 \
    >"$WORK/traffic.out" 2>&1 &
TRAFFIC_PID=$!
PIDS+=("$TRAFFIC_PID")
wait_until "a non-zero rate is printed" 30 \
    grep -Eq '^rate: send [0-9]*[1-9][0-9]*\.[0-9] [KMG]bps, receive [0-9]*[1-9][0-9]*\.[0-9] [KMG]bps' \
    "$WORK/run1"
wait "$TRAFFIC_PID" 2>/dev/null
check "the simulated peer answered" yes \
    "$(grep -Eq '^replies [1-9]' "$WORK/traffic.out" && echo yes || echo no)"

# Deleting the link counts as a loss too.
before=$(count_lines '^state: connected' "$WORK/run1")
ip -n "$NS" link delete QuillNET_L2TP
wait_until "a deleted link is reconnected" 60 at_least '^state: connected' "$WORK/run1" $((before + 1))
check "a fresh connect request again" 3 "$(connect_requests)"
wait_until "the blacklist is back after the reconnect" 20 \
    sh -c "ip -n $NS -4 route show proto 171 | grep -q '198.18.5.0/24 via'"

kill -TERM "$CLI_PID"
wait "$CLI_PID"
check "SIGTERM: exit status 0" 0 $?
check "SIGTERM: no route of ours left" "" "$(ours)"
check "SIGTERM: the link is gone" yes "$(no_link && echo yes || echo no)"
check_contains "SIGTERM: idle printed" "state: idle" "$(tail -3 "$WORK/run1")"
check "no failure text" "" "$(grep '^quillnet-cli:' "$WORK/run1.err")"
check_contains "the log never holds the IPsec password" "Password ******" \
    "$(grep 'Username t-ipsec' "$WORK/data/quillnet/log" | head -1)"
check "nor the pre-shared key" 0 "$(count_lines 't-psk' "$WORK/data/quillnet/log")"

# --- Second run: the stored account, the password from stdin standing in; SIGINT -------------
SIMDIAL="$WORK/simdial-steady"
run_cli "$WORK/run2" --password-stdin
wait_until "stored account connects" 60 grep -q '^state: connected' "$WORK/run2"
wait_until "routes installed" 20 sh -c "ip -n $NS -4 route show proto 171 | grep -q 198.18.6.7"
kill -INT "$CLI_PID"
wait "$CLI_PID"
check "SIGINT: exit status 0" 0 $?
check "SIGINT: no route of ours left" "" "$(ours)"
check "SIGINT: the link is gone" yes "$(no_link && echo yes || echo no)"

# --- The tunnel carries the default route: IPv6 is blocked while connected -------------------
# No orchestrator whitelist makes the tunnel the default gateway. The local network keeps
# IPv6; a global address beyond the gateway is unreachable until the connection ends, by a clean
# stop or by the client being killed.
ip -n "$NS" addr add 2001:db8:77::1/64 dev v0 nodad
ip -n "$GW" addr add 2001:db8:77::2/64 dev v1 nodad
ip -n "$GW" addr add 2001:db8:99::1/128 dev lo
ip -n "$NS" -6 route add default via 2001:db8:77::2 dev v0
ping6_ok() { ip netns exec "$NS" ping -6 -n -q -c 1 -W 5 "$1" >/dev/null 2>&1 && echo yes || echo no; }
ours6() { ip -n "$NS" -6 route show proto 171; }
blocked() { [ -n "$(ours6)" ]; }
status_text() {
    ip netns exec "$NS" env XDG_RUNTIME_DIR="$WORK/runtime" HOME="$WORK" "$CLI" status 2>&1
}
not_blocked() { [ -z "$(ours6)" ]; }
wait_until "IPv6 beyond the gateway is reachable before connecting" 10 sh -c \
    "ip netns exec $NS ping -6 -n -q -c 1 -W 1 2001:db8:99::1 >/dev/null 2>&1"
/usr/bin/python3 -c '
import json, sys
scenario = json.load(open(sys.argv[1]))
del scenario["routeInfo"]["whiteIpSet"]
json.dump(scenario, open(sys.argv[2], "w"))
' "$LIB/connect-scenario.json" "$WORK/default-route.json"
orchsim_start "$WORK/orchsim6.out" "$NS" "$ORCHSIM" --scenario "$WORK/default-route.json"
PIDS+=("$ORCHSIM_PID")
orchsim_wait "$WORK/orchsim6.out"
check "orchsim of the default-route policy listening" 0 $?
[ -n "$ORCHSIM_URL" ] || exit 1
BASE6="$ORCHSIM_URL"
sed -i "s#$BASE#$BASE6#g" "$WORK/deployment.conf"
for ending in TERM KILL; do
    run_cli "$WORK/run6-$ending" --customer-id 1001 --user demo --password-stdin
    wait_until "[$ending] connected with the tunnel as default gateway" 60 \
        grep -q '^state: connected' "$WORK/run6-$ending"
    wait_until "[$ending] IPv6 blocked while connected" 20 blocked
    check_contains "[$ending] the block is ::/1" "unreachable ::/1" "$(ours6)"
    check_contains "[$ending] and 8000::/1" "unreachable 8000::/1" "$(ours6)"
    check "[$ending] a global IPv6 address is unreachable" no "$(ping6_ok 2001:db8:99::1)"
    check "[$ending] the local network is reachable" yes "$(ping6_ok 2001:db8:77::2)"
    check_contains "[$ending] status shows the block" "IPv6:       blocked" "$(status_text)"
    kill -"$ending" "$CLI_PID"
    wait "$CLI_PID" 2>/dev/null
    wait_until "[$ending] the block is lifted" 20 not_blocked
    check "[$ending] the global IPv6 address is reachable again" yes "$(ping6_ok 2001:db8:99::1)"
done
check_contains "the block is logged" "IPv6 blocked while the tunnel carries the default route" \
    "$(cat "$WORK/data/quillnet/log")"
check_contains "and its end" "IPv6 no longer blocked" "$(cat "$WORK/data/quillnet/log")"
# Only the two runs of this policy blocked; with a whitelist the tunnel is no default gateway.
check "blocked only under the default-route policy" 2 \
    "$(grep -c 'IPv6 blocked while' "$WORK/data/quillnet/log")"
sed -i "s#$BASE6#$BASE#g" "$WORK/deployment.conf"

# --- Third run: the connect request is refused; not retried, the notice on stderr ------------
cat >"$WORK/refused.json" <<'JSON'
{
  "accounts": [{"customerId": "1001", "accountName": "demo", "password": "demo1234"}],
  "answers": [{"method": "POST", "path": "/api/mobile/v2/connect", "status": 403,
               "body": {"code": 0, "message": "Account disabled"}}]
}
JSON
orchsim_start "$WORK/orchsim2.out" "$NS" "$ORCHSIM" --scenario "$WORK/refused.json"
PIDS+=("$ORCHSIM_PID")
orchsim_wait "$WORK/orchsim2.out"
check "second orchsim listening" 0 $?
[ -n "$ORCHSIM_URL" ] || exit 1
BASE2="$ORCHSIM_URL"
sed -i "s#$BASE#$BASE2#g" "$WORK/deployment.conf"
run_cli "$WORK/run3" --customer-id 1001 --user demo --password-stdin
wait "$CLI_PID"
check "refused connect: exit status 5 (the orchestrator's refusal)" 5 $?
check "refused connect: the notice on stderr" "quillnet-cli: Account disabled" \
    "$(grep '^quillnet-cli:' "$WORK/run3.err")"
check "refused connect: tried once" 1 "$(count_lines '^state: connecting' "$WORK/run3")"
check "refused connect: no link" yes "$(no_link && echo yes || echo no)"

if [ "$failures" -ne 0 ]; then
    echo "--- bus and service log"
    cat "$PSB_LOG"
    echo "--- first run's output"
    cat "$WORK/run1"
    echo "--- client log"
    cat "$WORK/data/quillnet/log"
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
