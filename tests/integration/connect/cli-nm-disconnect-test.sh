#!/usr/bin/env bash
# quillnet-cli disconnect with the NetworkManager dialer, as root in a network namespace: a
# NetworkManager double (python3-dbusmock, nm-vpn-double.py) whose VPN link goes only a while
# after the deactivation, as the L2TP plugin's PPP link does once its session has ended; the real
# route service on a private system bus with polkitd, the real orchestrator simulator.
# `disconnect` returns once the link is gone and says "Disconnected."; the connect ends with exit
# 0 and its routes are gone. The time disconnect took is printed, not bounded.
# Usage: cli-nm-disconnect-test.sh QUILLNET_CLI ORCHSIM WAYHELM SOURCE_DIR   (root; 77 otherwise)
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
source "$LIB/connect-test.sh" qn-nm-disconnect

now_ms() { date +%s%3N; }
link_there() { ip -n "$NS" link show QuillNET_L2TP >/dev/null 2>&1; }

netns_create NS qnnmd
netns_create GW qnnmdgw
netns_gateway "$NS" "$GW"
# The link NetworkManager's VPN would bring up, with the address the double reports for it.
VPN_ADDRESS=10.99.0.2
netns_tun "$NS" QuillNET_L2TP "$VPN_ADDRESS/32" || exit 1

ROOT="$WORK/root"
wayhelm_register "$WAYHELM" "$ROOT" || exit 1
wayhelm_action_copy "$ROOT" || exit 1
psb_start "$ROOT/usr/share/dbus-1/system.d" || exit 1
wayhelm_activation "$WAYHELM" "$ROOT" "$NS" WAYHELM_LOG_STDERR=1

LINGER_MS=2500
/usr/bin/python3 -m dbusmock --system -t "$DOUBLE" -p "{\"VpnAddress\": \"$VPN_ADDRESS\",
    \"LinkNamespace\": \"$NS\", \"Link\": \"QuillNET_L2TP\", \"LinkGoesAfterMs\": $LINGER_MS}" \
    >"$WORK/nm.out" 2>&1 &
PIDS+=("$!")
wait_until "the NetworkManager double is on the bus" 20 sh -c \
    "[ -n \"\$(dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.GetNameOwner string:org.freedesktop.NetworkManager 2>/dev/null)\" ]" ||
    { cat "$WORK/nm.out"; exit 1; }

printf '%s\n' '{"accounts": [{"customerId": "1001", "accountName": "demo", "password": "demo1234"}],
  "connect": {"vgwIp": "198.51.100.7", "publicIp": "203.0.113.50", "checkRepeatTimes": 5,
    "readyAfterPolls": 1, "specialCaseCode": 0, "ipsecName": "t-ipsec",
    "ipsecPassword": "t-ipsec-pass", "psk": "t-psk"},
  "routeInfo": {"ipSetMode": 1, "whiteIpSet": ["10.20.0.0/16"]}}' \
    >"$WORK/scenario.json"
orchsim_start "$WORK/orchsim.out" "$NS" "$ORCHSIM" --scenario "$WORK/scenario.json"
PIDS+=("$ORCHSIM_PID")
orchsim_wait "$WORK/orchsim.out" || exit 1
deployment_write "$WORK/deployment.conf" "$ORCHSIM_URL"
sed -i 's/^Dialer=simulated$/Dialer=networkmanager/' "$WORK/deployment.conf"

OUT="$WORK/out"
LOG="$WORK/data/quillnet/log"
cli() {
    ip netns exec "$NS" env QUILLNET_DEPLOYMENT="$WORK/deployment.conf" \
        XDG_CONFIG_HOME="$WORK/config" XDG_DATA_HOME="$WORK/data" \
        XDG_RUNTIME_DIR="$WORK/runtime" HOME="$WORK" "$CLI" "$@"
}

echo demo1234 | cli connect --customer-id 1001 --user demo --password-stdin \
    --accept-privacy-policy >"$OUT" 2>"$WORK/out.err" &
CLI_PID=$!
PIDS+=("$CLI_PID")
wait_until "connected through NetworkManager" 60 grep -q '^state: connected' "$OUT"
wait_until "routes installed" 30 grep -q '^routes: installed' "$OUT"
check "status names the tunnel's link" QuillNET_L2TP \
    "$(cli status | sed -n 's/^link: *//p')"

start=$(now_ms)
said=$(cli disconnect 2>&1)
rc=$?
# Looked at before anything else: the link must be gone when disconnect returns.
gone=$(link_there && echo "still there" || echo gone)
echo "figure: disconnect returned after $(($(now_ms) - start)) ms (the link goes ${LINGER_MS} ms after the deactivation)"
check "disconnect exits with 0" 0 "$rc"
check "disconnect says so" "Disconnected." "$said"
check "the tunnel's link is gone when disconnect returns" gone "$gone"
wait_for 30 sh -c "! kill -0 $CLI_PID 2>/dev/null"
wait "$CLI_PID"
check "connect ends with exit 0" 0 $?
check "no route of ours left" "" "$(ours)"

if [ "$failures" -ne 0 ]; then
    echo "--- NetworkManager double"
    cat "$WORK/nm.out"
    echo "--- quillnet-cli output"
    cat "$OUT" "$WORK/out.err"
    echo "--- client log"
    tail -40 "$LOG"
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
