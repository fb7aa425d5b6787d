#!/usr/bin/env bash
# quillnet-cli connect with the NetworkManager dialer while NetworkManager hangs, as root in a
# network namespace: a NetworkManager double (python3-dbusmock, nm-vpn-double.py: its VPN
# activations come up on their own) and the real route service on a private system bus with
# polkitd, the real orchestrator simulator. Connected, the double is stopped (SIGSTOP); then
# SIGINT, and in a second round SIGTERM, on quillnet-cli: the process ends all the same and the
# route service took its routes and IPv6 block away. The time each stop took is printed; the
# only bound is a generous wait against hanging.
# Usage: cli-nm-stop-test.sh QUILLNET_CLI ORCHSIM WAYHELM SOURCE_DIR   (root; exits 77 otherwise)
set -uo pipefail

CLI="$1"
ORCHSIM="$2"
WAYHELM="$3"
SRC="$4"
LIB="$SRC/tests/integration/lib"
DOUBLE="$SRC/tests/integration/connect/nm-vpn-double.py"

if ! /usr/bin/python3 -c 'import dbusmock, dbus' 2>/dev/null; then
    echo "SKIP: needs python3-dbusmock"
    exit 77
fi
# The dialer looks for the L2TP plugin's description before it dials.
if [ ! -f /usr/lib/NetworkManager/VPN/nm-l2tp-service.name ]; then
    echo "SKIP: needs network-manager-l2tp's plugin description"
    exit 77
fi

# shellcheck source=../lib/connect-test.sh
source "$LIB/connect-test.sh" qn-nm-stop

now_ms() { date +%s%3N; }
running() { kill -0 "$CLI_PID" 2>/dev/null; }
blocked6() { ip -n "$NS" -6 route show type unreachable | grep '^unreachable ::/1' >/dev/null; }

netns_create NS qnnm
netns_create GW qnnmgw
netns_gateway "$NS" "$GW"
ip netns exec "$NS" sysctl -qw net.ipv6.conf.all.disable_ipv6=0 2>/dev/null || true
# The link NetworkManager's VPN would bring up, with the address the double reports for it.
VPN_ADDRESS=10.99.0.2
netns_tun "$NS" QuillNET_L2TP "$VPN_ADDRESS/32" || exit 1

ROOT="$WORK/root"
wayhelm_register "$WAYHELM" "$ROOT" || exit 1
wayhelm_action_copy "$ROOT" || exit 1
psb_start "$ROOT/usr/share/dbus-1/system.d" || exit 1
wayhelm_activation "$WAYHELM" "$ROOT" "$NS" WAYHELM_LOG_STDERR=1

/usr/bin/python3 -m dbusmock --system -t "$DOUBLE" -p "{\"VpnAddress\": \"$VPN_ADDRESS\"}" \
    >"$WORK/nm.out" 2>&1 &
NM_PID=$!
PIDS+=("$NM_PID")
wait_until "the NetworkManager double is on the bus" 20 sh -c \
    "[ -n \"\$(dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.GetNameOwner string:org.freedesktop.NetworkManager 2>/dev/null)\" ]" ||
    { cat "$WORK/nm.out"; exit 1; }

printf '%s\n' '{"accounts": [{"customerId": "1001", "accountName": "demo", "password": "demo1234"}],
  "connect": {"vgwIp": "198.51.100.7", "publicIp": "203.0.113.50", "checkRepeatTimes": 5,
    "readyAfterPolls": 1, "specialCaseCode": 0, "ipsecName": "t-ipsec",
    "ipsecPassword": "t-ipsec-pass", "psk": "t-psk"},
  "routeInfo": {"ipSetMode": 1, "whiteIpSet": []}}' \
    >"$WORK/scenario.json"
orchsim_start "$WORK/orchsim.out" "$NS" "$ORCHSIM" --scenario "$WORK/scenario.json"
PIDS+=("$ORCHSIM_PID")
orchsim_wait "$WORK/orchsim.out" || exit 1
deployment_write "$WORK/deployment.conf" "$ORCHSIM_URL"
sed -i 's/^Dialer=simulated$/Dialer=networkmanager/' "$WORK/deployment.conf"

OUT="$WORK/out"
LOG="$WORK/data/quillnet/log"
GAVE_UP="Shutting down without waiting longer for the dialer and the route service"
# stop_round SIGNAL: connected through the double, the double stopped, then SIGNAL.
stop_round() {
    local signal="$1" start
    kill -CONT "$NM_PID"
    echo demo1234 | ip netns exec "$NS" env QUILLNET_DEPLOYMENT="$WORK/deployment.conf" \
        XDG_CONFIG_HOME="$WORK/config" XDG_DATA_HOME="$WORK/data" \
        XDG_RUNTIME_DIR="$WORK/runtime" HOME="$WORK" \
        "$CLI" connect --customer-id 1001 --user demo --password-stdin --accept-privacy-policy \
        >"$OUT" 2>"$WORK/out.err" &
    CLI_PID=$!
    PIDS+=("$CLI_PID")
    wait_until "$signal: connected through NetworkManager" 60 grep -q '^state: connected' "$OUT" ||
        return 1
    wait_until "$signal: routes installed" 30 grep -q '^routes: installed' "$OUT"
    wait_until "$signal: IPv6 blocked" 20 blocked6
    check "$signal: routes of ours are there" yes "$([ -n "$(ours)" ] && echo yes || echo no)"

    gave_up=$(count_lines "$GAVE_UP" "$LOG")
    kill -STOP "$NM_PID"
    start=$(now_ms)
    kill "-$signal" "$CLI_PID"
    wait_for 60 sh -c "! kill -0 $CLI_PID 2>/dev/null"
    check "$signal: ended while NetworkManager is stopped" no "$(running && echo yes || echo no)"
    echo "figure: stop by $signal took $(($(now_ms) - start)) ms with NetworkManager stopped"
    wait "$CLI_PID" 2>/dev/null
    # The hang-up NetworkManager never answers was not waited for.
    check "$signal: the stop went without waiting for NetworkManager" yes \
        "$(at_least "$GAVE_UP" "$LOG" $((gave_up + 1)) && echo yes || echo no)"
    wait_until "$signal: no route of ours left" 20 sh -c "[ -z \"\$(ip -n $NS -4 route show proto 171)\" ]"
    wait_until "$signal: no IPv6 block left" 20 sh -c "! ip -n $NS -6 route show type unreachable | grep -q '^unreachable ::/1'"
}
stop_round INT && stop_round TERM
kill -CONT "$NM_PID"

if [ "$failures" -ne 0 ]; then
    echo "--- bus and service log"
    cat "$PSB_LOG"
    echo "--- NetworkManager double"
    cat "$WORK/nm.out"
    echo "--- quillnet-cli output"
    cat "$OUT" "$WORK/out.err"
    echo "--- client log"
    tail -60 "$LOG"
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
