#!/usr/bin/env bash
# What other local accounts can do to a caller's routes through the system bus, against the real
# service on a private system bus with the real polkitd, the attacker running as `nobody`:
# - a forged NameOwnerChanged addressed to the service, claiming every caller left the bus: the
#   service believes only the bus itself, and its bus policy keeps such signals away;
# - a flood of refused AddRoute calls from four connections: an authorised caller is still
#   answered, the service's memory stays bounded and the refusals are one event per connection
#   (the authorised call's time and the service's peak memory are printed);
# - a second instance of the service started by hand: it takes nothing of the running one's
#   routes;
# - a caller's RemoveRoute of a route another caller holds: refused as not found.
# Usage: bus-attacks-test.sh WAYHELM_BINARY SOURCE_DIR [FLOOD_CALLS]   (root; exits 77 to skip)
set -uo pipefail

WAYHELM="$1"
SRC="$2"
FLOOD_CALLS="${3:-20000}"
LIB="$SRC/tests/integration/lib"
HERE="$SRC/tests/integration/routesvc"

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: needs root (network namespaces, polkit files, another account)"
    exit 77
fi
if ! id nobody >/dev/null 2>&1; then
    echo "SKIP: no account nobody"
    exit 77
fi

# shellcheck source=../lib/private-system-bus.sh
source "$LIB/private-system-bus.sh"
# shellcheck source=../lib/netns.sh
source "$LIB/netns.sh"
# shellcheck source=../lib/checks.sh
source "$LIB/checks.sh"

ROOT=$(mktemp -d /tmp/wayhelm-attack.XXXXXX)
chmod 0755 "$ROOT"
# shellcheck source=route-callers.sh
source "$HERE/route-callers.sh"
HOLD=""
FLOODERS=()
stop_callers() {
    local name
    for name in "${!CALLER_PID[@]}"; do
        caller_stop "$name"
    done
}
cleanup() {
    local pid
    if [ -n "$HOLD" ]; then
        exec {HOLD}>&-
        HOLD=""
    fi
    for pid in "${FLOODERS[@]}"; do
        kill "$pid" 2>/dev/null
    done
    stop_callers
    psb_stop
    netns_cleanup
    rm -rf "$ROOT"
}
trap cleanup EXIT

WAYHELM_ROOT="$ROOT" "$WAYHELM" -RegServer
check "RegServer exit status" 0 $?
check_contains "the bus policy keeps signals away from the service" \
    '<deny send_destination="com.tavix.Wayhelm" send_type="signal"/>' \
    "$(cat "$ROOT/usr/share/dbus-1/system.d/com.tavix.Wayhelm.conf")"

netns_create NS wha
netns_create GW whagw
netns_gateway "$NS" "$GW"
netns_tun "$NS" QuillNET_L2TP
ours() { ip -n "$NS" -4 route show proto 171; }
ours6() { ip -n "$NS" -6 route show proto 171; }

# Starts a private bus (with the service's bus policy when "policy" is given) that activates
# the service inside the namespace.
start_bus() {
    psb_install_polkit_action "$ROOT/usr/share/polkit-1/actions/com.tavix.wayhelm.policy"
    if [ "${1:-}" == "policy" ]; then
        psb_start "$ROOT/usr/share/dbus-1/system.d" || exit 1
    else
        psb_start || exit 1
    fi
    psb_add_service com.tavix.Wayhelm \
        "/usr/bin/env WAYHELM_ROOT=$ROOT WAYHELM_LOG_STDERR=1 /usr/sbin/ip netns exec $NS $WAYHELM"
    cp "$HERE/whcall.py" "$HERE/bus-attacker.py" "$PSB_DIR/"
    chmod 0755 "$PSB_DIR/whcall.py" "$PSB_DIR/bus-attacker.py"
    WHCALL="$PSB_DIR/whcall.py"
}
as_nobody() {
    runuser -u nobody -- env DBUS_SYSTEM_BUS_ADDRESS="$DBUS_SYSTEM_BUS_ADDRESS" "$@"
}

# A connected user's protection: tunnel and bypass routes and the IPv6 block, held by `victim`.
protect() {
    caller_start victim
    check "$1: the victim's routes" 0x00000000 \
        "$(caller victim add "198.51.100.0/24, 203.0.113.5" "10.0.0.0/8, 10.1.0.0/16" 0)"
    check "$1: the victim's IPv6 block" 0x00000000 "$(caller victim block 1)"
}
expect_protected() {
    check "$1: every route of the victim stays" 4 "$(ours | wc -l)"
    check "$1: the IPv6 block stays" 2 "$(ours6 | wc -l)"
    check "$1: the victim still holds its routes" 0x00000000 \
        "$(caller victim remove "203.0.113.5")"
}

# 1. Forged NameOwnerChanged, on a bus without the service's policy: the signal reaches the
#    service, which must not believe it.
start_bus
protect "no policy"
forged=$(as_nobody /usr/bin/python3 "$PSB_DIR/bus-attacker.py" forge)
check_contains "without the policy the forged signals reach the service" "delivered" "$forged"
# A call after the forgery: the service has read the signals before it answers.
check "the service answers after the forgery" 0x80070057 "$(caller victim remove ",,")"
expect_protected "forged by nobody"
check "no removal was reported" "" "$(grep 'left the bus' "$PSB_LOG")"
stop_callers
psb_stop

# 2. The same with the service's bus policy: the bus refuses the signals.
start_bus policy
protect "policy"
forged=$(as_nobody /usr/bin/python3 "$PSB_DIR/bus-attacker.py" forge)
check_contains "the bus refuses nobody's signals to the service" "denied" "$forged"
check "the service answers after the forgery" 0x80070057 "$(caller victim remove ",,")"
expect_protected "forged by nobody under the policy"

# 3. A second instance started by hand takes nothing of the running one's routes.
before=$(ours)
WAYHELM_ROOT="$ROOT" WAYHELM_LOG_STDERR=1 ip netns exec "$NS" "$WAYHELM" 2>"$PSB_DIR/second.log"
check "a second instance does not start" 1 $?
check_contains "it says why" "could not start" "$(cat "$PSB_DIR/second.log")"
check "the running instance's routes stay" "$before" "$(ours)"
check "its IPv6 block stays" 2 "$(ours6 | wc -l)"

# 4. Another caller's RemoveRoute leaves the victim's routes.
caller_start other
check "another caller may not remove the victim's route" 0x80070002 \
    "$(caller other remove "198.51.100.0/24")"
check "the victim's route stays" "$before" "$(ours)"
caller_stop other

# 5. A flood of refused calls from four connections of nobody.
pid=$(psb_name_pid com.tavix.Wayhelm)
rss_before=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
# The authorised caller, connected before the flood; its call may take 30 s at most.
export WHCALL_TIMEOUT=30
caller_start probe
# The flooders keep their connections until the one writer of their input (this shell) closes
# it.
mkfifo -m 0644 "$PSB_DIR/hold"
for n in 1 2 3 4; do
    as_nobody /usr/bin/python3 "$PSB_DIR/bus-attacker.py" flood "$FLOOD_CALLS" \
        <"$PSB_DIR/hold" >"$PSB_DIR/flood$n.out" 2>&1 &
    FLOODERS+=($!)
done
exec {HOLD}>"$PSB_DIR/hold"
all_sent() { [ "$(cat "$PSB_DIR"/flood?.out 2>/dev/null | grep -c '^sent')" -eq 4 ]; }
wait_until "four connections of nobody sent $FLOOD_CALLS calls each" 300 all_sent
# The authorised call waits behind the whole flood.
answer=$(caller probe time add "198.18.20.0/24" "" -1)
check "the authorised caller is answered during the flood" 0x00000000 "${answer% *}"
# The flooders leave; the service has read the whole flood once it reports their refusals.
exec {HOLD}>&-
HOLD=""
for p in "${FLOODERS[@]}"; do
    wait "$p" 2>/dev/null
done
FLOODERS=()
summaries() { [ "$(grep -c 'Refused [0-9]* more route changes' "$PSB_LOG")" -eq 4 ]; }
wait_until "each flooding connection's refusals summed up when it left" 120 summaries
peak=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status")
check "the same service process served throughout" "$pid" "$(psb_name_pid com.tavix.Wayhelm)"
check "the flood added no route" 0 "$(ours | grep -c '^198\.19\.')"
check "one refusal event per flooding connection" 4 \
    "$(grep -c 'Refused a route change from' "$PSB_LOG")"
refused=$(grep -o 'Refused [0-9]* more' "$PSB_LOG" | awk '{s += $2} END {print s + 4}')
# Calls are refused as they are read, nothing of them is kept: the service stays far below
# what the flood's messages would take (each flood call is about 200 bytes).
check "peak memory stays bounded (below 32 MB)" yes "$([ "$peak" -lt 32768 ] && echo yes || echo no)"
echo "figure: authorised AddRoute during a flood of 4 x $FLOOD_CALLS refused calls answered in ${answer##* } s"
echo "figure: service memory: ${rss_before} kB before the flood, peak ${peak} kB"
echo "figure: $refused flood calls refused in $(grep -c 'Refused' "$PSB_LOG") event lines"
check "the victim's routes outlived the flood" "$before" "$(ours | grep -v '^198\.18\.20\.')"
caller_stop probe

if [ $failures -ne 0 ]; then
    echo "--- bus log (last 60 lines) ---"
    tail -n 60 "$PSB_LOG"
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
