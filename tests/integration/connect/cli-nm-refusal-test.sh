#!/usr/bin/env bash
# quillnet-cli connect with the NetworkManager dialer when NetworkManager fails the dial, as root
# in a network namespace: a NetworkManager double (python3-dbusmock, nm-vpn-double.py) that fails
# each activation with the state-change reason the test gives it, the real route service on a
# private system bus with polkitd, the real orchestrator simulator. For each reason the notice
# on stderr names what NetworkManager lets the client know, and the exit status says whether
# the tunnel could not be made (7) or the credentials were refused (5); nothing is left.
# Usage: cli-nm-refusal-test.sh QUILLNET_CLI ORCHSIM WAYHELM SOURCE_DIR   (root; 77 otherwise)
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
source "$LIB/connect-test.sh" qn-nm-refusal

netns_create NS qnnmr
netns_create GW qnnmrgw
netns_gateway "$NS" "$GW"

ROOT="$WORK/root"
wayhelm_register "$WAYHELM" "$ROOT" || exit 1
wayhelm_action_copy "$ROOT" || exit 1
psb_start "$ROOT/usr/share/dbus-1/system.d" || exit 1
wayhelm_activation "$WAYHELM" "$ROOT" "$NS" WAYHELM_LOG_STDERR=1

REASON_FILE="$WORK/fail-reason"
/usr/bin/python3 -m dbusmock --system -t "$DOUBLE" -p "{\"FailReasonFile\": \"$REASON_FILE\"}" \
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

cli() {
    ip netns exec "$NS" env QUILLNET_DEPLOYMENT="$WORK/deployment.conf" \
        XDG_CONFIG_HOME="$WORK/config" XDG_DATA_HOME="$WORK/data" \
        XDG_RUNTIME_DIR="$WORK/runtime" HOME="$WORK" "$CLI" "$@"
}
active_connections() {
    dbus-send --system --print-reply --dest=org.freedesktop.NetworkManager \
        /org/freedesktop/NetworkManager org.freedesktop.DBus.Properties.Get \
        string:org.freedesktop.NetworkManager string:ActiveConnections | grep -c 'object path'
}

# reason and the plugin's Failure | exit status | the start of the notice
CASES=(
    # The plugin's Connect call (IPsec) failed before NetworkManager's time for it was up.
    "8|7|2024 IPsec could not be set up with the VPN server: IPsec ended with an error before"
    # The plugin quit in its Connect call (as the L2TP plugin does when IPsec fails).
    "4|7|2024 IPsec could not be set up with the VPN server: IPsec ended with an error before"
    # The plugin said "connect failed" after its Connect call and stopped (a CHAP refusal).
    "0 1|7|2025 The VPN server ended the session before the tunnel was up: IPsec was up, but the L2TP/PPP session ended"
    # No IP configuration within NetworkManager's time after the Connect call.
    "6|7|Request time out: IPsec was up, but the L2TP/PPP session did not come up"
    # The plugin said the login failed.
    "10 0|5|2021 The VPN server refused the user name or password"
)
for case in "${CASES[@]}"; do
    IFS='|' read -r told status notice <<<"$case"
    echo "$told" >"$REASON_FILE"
    reason=${told// /-}
    echo demo1234 | cli connect --customer-id 1001 --user demo --password-stdin \
        --accept-privacy-policy >"$WORK/out-$reason" 2>"$WORK/err-$reason"
    rc=$?
    said=$(grep -v 'Warning: no Secret Service' "$WORK/err-$reason" | tail -1)
    echo "reason $reason: exit $rc, \"$said\""
    check "reason $reason: exit status" "$status" "$rc"
    check_contains "reason $reason: the notice" "$notice" "$said"
    check "reason $reason: never connected" 0 "$(grep -c '^state: connected' "$WORK/out-$reason")"
    check "reason $reason: no activation left" 0 "$(active_connections)"
done

if [ "$failures" -ne 0 ]; then
    echo "--- NetworkManager double"
    cat "$WORK/nm.out"
    echo "--- client log"
    tail -40 "$WORK/data/quillnet/log"
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
