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
# shellcheck source=../lib/connect-env.sh
source "$LIB/connect-env.sh"

WORK=$(mktemp -d /tmp/qn-mainwin-e2e.XXXXXX)
cleanup() {
    if [ -n "$ORCHSIM_PID" ]; then
        kill "$ORCHSIM_PID" 2>/dev/null || true
        wait "$ORCHSIM_PID" 2>/dev/null || true
    fi
    psb_stop
    netns_cleanup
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
wayhelm_register "$WAYHELM" "$ROOT" || exit 1
wayhelm_action_copy "$ROOT" || exit 1
psb_start "$ROOT/usr/share/dbus-1/system.d" || exit 1
wayhelm_activation "$WAYHELM" "$ROOT" "$NS" WAYHELM_LOG_STDERR=1

orchsim_start "$WORK/orchsim.out" "$NS" "$ORCHSIM" --scenario "$LIB/connect-scenario.json"
if ! orchsim_wait "$WORK/orchsim.out"; then
    echo "orchsim did not start:"
    cat "$WORK/orchsim.out"
    exit 1
fi
deployment_write "$WORK/deployment.conf" "$ORCHSIM_URL"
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
