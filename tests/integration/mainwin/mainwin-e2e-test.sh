#!/usr/bin/env bash
# The main window end to end, as root, inside a network namespace of its own: the window test
# binary with the real connection engine (the simulated dialer's TUN link "QuillNET_L2TP", the
# netlink interface table), the real orchestrator simulator, and the real route service
# activated on a private system bus with polkitd.
# Usage: mainwin-e2e-test.sh TEST_BINARY ORCHSIM WAYHELM SOURCE_DIR SCALE SHOT_DIR
#        (root; exits 77 otherwise)
set -uo pipefail

TESTS="$1"
ORCHSIM="$2"
WAYHELM="$3"
SRC="$4"
SCALE="$5"
SHOTS="$6"
LIB="$SRC/tests/integration/lib"

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: needs root (network namespaces, polkit files)"
    exit 77
fi

# shellcheck source=../lib/private-system-bus.sh
source "$LIB/private-system-bus.sh"
# shellcheck source=../lib/netns.sh
source "$LIB/netns.sh"

WORK=$(mktemp -d /tmp/qn-mainwin-e2e.XXXXXX)
ORCHSIM_PID=""
cleanup() {
    if [ -n "$ORCHSIM_PID" ]; then
        kill "$ORCHSIM_PID" 2>/dev/null || true
        wait "$ORCHSIM_PID" 2>/dev/null || true
    fi
    psb_stop
    netns_cleanup
    rm -f "${ACTION_COPY:-}"
    rm -rf "$WORK"
}
trap cleanup EXIT
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY no_proxy

netns_create NS qnmw
netns_create GW qnmwgw
netns_gateway "$NS" "$GW" || exit 1

# The route service's registration files under a private root; a copy of its polkit action
# under a name of this run, so a parallel test removing the usual file cannot take it away.
ROOT="$WORK/root"
mkdir -p "$ROOT"
WAYHELM_ROOT="$ROOT" "$WAYHELM" -RegServer || exit 1
ACTION_COPY="/usr/share/polkit-1/actions/com.tavix.wayhelm-mainwin-$$.policy"
cp "$ROOT/usr/share/polkit-1/actions/com.tavix.wayhelm.policy" "$ACTION_COPY"
psb_start "$ROOT/usr/share/dbus-1/system.d" || exit 1
psb_add_service com.tavix.Wayhelm \
    "/usr/bin/env WAYHELM_ROOT=$ROOT WAYHELM_LOG_STDERR=1 /usr/sbin/ip netns exec $NS $WAYHELM"

cat >"$WORK/scenario.json" <<'JSON'
{
  "accounts": [{"customerId": "1001", "accountName": "demo", "password": "demo1234"}],
  "connect": {"vgwIp": "198.51.100.7", "publicIp": "203.0.113.50", "checkRepeatTimes": 5,
              "readyAfterPolls": 1, "specialCaseCode": 0, "ipsecName": "t-ipsec",
              "ipsecPassword": "t-ipsec-pass", "psk": "t-psk"},
  "routeInfo": {"ipSetMode": 0, "whiteIpSet": ["10.20.0.0/16"],
                "blackIpSet": ["198.18.5.0/24", "198.18.6.7"]}
}
JSON
ip netns exec "$NS" "$ORCHSIM" --scenario "$WORK/scenario.json" >"$WORK/orchsim.out" 2>&1 &
ORCHSIM_PID=$!
for _ in $(seq 1 200); do
    grep -q '^listening on ' "$WORK/orchsim.out" && break
    kill -0 "$ORCHSIM_PID" 2>/dev/null || break
    sleep 0.1
done
BASE=$(sed -n 's/^listening on //p' "$WORK/orchsim.out" | head -1)
if [ -z "$BASE" ]; then
    echo "orchsim did not start:"
    cat "$WORK/orchsim.out"
    exit 1
fi

cat >"$WORK/deployment.conf" <<CONF
[Deployment]
DiscoveryUrl=$BASE/api/mobile/v1/orchinfo
DiscoveryBackupUrl=$BASE/api/mobile/v1/orchinfo
FixedHost1=203.0.113.10
FixedHost2=203.0.113.11
Dialer=simulated
CONF
# The first dial drops after 3 s; every later one holds.
printf 'drop=3 delay=0\ndelay=0\n' >"$WORK/simdial"

ip netns exec "$NS" env QT_QPA_PLATFORM=offscreen DISPLAY= \
    QUILLNET_DEPLOYMENT="$WORK/deployment.conf" QUILLNET_SIMDIAL_SCRIPT="$WORK/simdial" \
    QN_E2E_TRAFFIC="$SRC/tests/integration/connect/icmp-traffic.py" \
    DBUS_SYSTEM_BUS_ADDRESS="$DBUS_SYSTEM_BUS_ADDRESS" \
    "$TESTS" --gtest_filter='EndToEnd.*' --scale="$SCALE" --shots="$SHOTS"
status=$?
if [ "$status" -ne 0 ]; then
    echo "--- bus and route service log"
    cat "$PSB_LOG"
fi
exit "$status"
