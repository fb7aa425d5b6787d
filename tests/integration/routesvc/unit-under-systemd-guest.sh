#!/usr/bin/env bash
# Runs inside the container that unit-under-systemd-test.sh boots, with systemd as PID 1.
# Usage: unit-under-systemd-guest.sh SOURCE_DIR
set -uo pipefail
SRC="$1"
# shellcheck source=../lib/checks.sh
source "$SRC/tests/integration/lib/checks.sh"

check "systemd is PID 1" systemd "$(cat /proc/1/comm)"
/usr/sbin/wayhelm -Service
check "wayhelm -Service" 0 $?
systemctl daemon-reload
# The bus reads the new policy and activation file.
systemctl reload dbus.service
check "the unit is enabled" enabled "$(systemctl is-enabled wayhelm.service 2>&1)"

# A tunnel link, and a gateway for the routes around the tunnel (a veth pair, its far end
# holding the gateway's address).
ip tuntap add mode tun name QuillNET_L2TP
ip link set QuillNET_L2TP up
ip link add v0 type veth peer name v1
ip addr add 192.168.77.1/24 dev v0
ip addr add 192.168.77.2/24 dev v1
ip link set v0 up
ip link set v1 up
ip route add default via 192.168.77.2 dev v0

# A caller that stays on the bus (its routes belong to it) until its input closes.
coproc CALLER {
    exec /usr/bin/python3 -u -c '
import sys, dbus
bus = dbus.SystemBus()
helper = bus.get_object("com.tavix.Wayhelm", "/com/tavix/Wayhelm/RouterHelper")
result = helper.AddRoute("198.51.100.0/24", "10.9.0.0/16", 0, dbus_interface="com.tavix.Wayhelm.RouterHelper",
                         timeout=60)
print("0x%08x" % (int(result) & 0xffffffff))
sys.stdin.read()
' 2>&1
}
read -r -t 90 answer <&"${CALLER[0]}"
check "AddRoute through bus activation" 0x00000000 "${answer:-no answer}"

check "systemd runs the service" "active running" \
    "$(systemctl show -P ActiveState wayhelm.service) $(systemctl show -P SubState wayhelm.service)"
pid=$(systemctl show -P MainPID wayhelm.service)
owner=$(busctl status --no-pager com.tavix.Wayhelm 2>/dev/null | sed -n 's/^PID=//p')
check "the bus name belongs to the unit's process" "$pid" "$owner"
routes=$(ip -4 route show proto 171)
check_contains "the route through the tunnel" "10.9.0.0/16 dev QuillNET_L2TP" "$routes"
check_contains "the route around it" "198.51.100.0/24 via 192.168.77.2 dev v0" "$routes"

# The sandbox as the kernel applies it to the running process.
status=$(cat "/proc/$pid/status" 2>/dev/null)
check "no new privileges" 1 "$(awk '/^NoNewPrivs:/ {print $2}' <<<"$status")"
check "a seccomp filter" 2 "$(awk '/^Seccomp:/ {print $2}' <<<"$status")"
check "CAP_NET_ADMIN alone, effective and bounding" "0000000000001000 0000000000001000" \
    "$(awk '/^CapEff:/ {e = $2} /^CapBnd:/ {b = $2} END {print e, b}' <<<"$status")"
check "/usr is read-only in its mount namespace" refused \
    "$(nsenter -t "$pid" -m touch /usr/wayhelm-write-test 2>/dev/null && echo written || echo refused)"

# The tunnel link set down: the kernel drops the route through it, the service sees it on its
# netlink socket (the one socket family it may use besides AF_UNIX) and removes the route
# around the tunnel itself.
ip link set QuillNET_L2TP down
wait_until "the route around the tunnel goes with the tunnel link" 20 \
    bash -c '[ -z "$(ip -4 route show proto 171)" ]'
wait_until "the service reports it" 10 \
    bash -c 'journalctl -u wayhelm.service -o cat | grep -q "routes: their tunnel link .* went away"'
check "the service still runs" active "$(systemctl show -P ActiveState wayhelm.service)"

score=$(systemd-analyze security --no-pager wayhelm.service 2>&1 |
    sed -n 's/.*Overall exposure level for wayhelm.service: \([0-9.]*\).*/\1/p')
echo "figure: systemd-analyze security wayhelm.service (running under systemd): ${score:-none}"
check "exposure level ${score:-none} is 2.0 or less" yes \
    "$(awk -v s="${score:-99}" 'BEGIN { print (s <= 2.0) ? "yes" : "no" }')"

# Under its unit the service stays until systemd stops it, and then ends cleanly.
kill "$CALLER_PID"
wait "$CALLER_PID" 2>/dev/null
systemctl stop wayhelm.service
check "stopped by systemd, it ends with success" "inactive success 0" \
    "$(systemctl show -P ActiveState wayhelm.service) $(systemctl show -P Result wayhelm.service) $(systemctl show -P ExecMainStatus wayhelm.service)"
journalctl -u wayhelm.service --no-pager -o cat | sed 's/^/journal: /'
if [ "$failures" -ne 0 ] && [ -d "/proc/$pid" ]; then
    echo "the service (pid $pid) now: wchan $(cat "/proc/$pid/wchan"), state $(awk '/^State:/ {print $2}' "/proc/$pid/status")"
    cat "/proc/$pid/stack" 2>/dev/null | sed 's/^/stack: /'
    ls -l "/proc/$pid/fd" | sed 's/^/fd: /'
    journalctl -b --no-pager -o short-monotonic | grep -iE 'wayhelm|seccomp|audit|dbus' | tail -n 30
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
