#!/usr/bin/env bash
# Runs a command with DBUS_SYSTEM_BUS_ADDRESS pointing at a private bus of its own, optionally
# with a service on it, and tears everything down however the command ends. With NetworkManager's
# double, QN_NM_LOG names the file where it logs what it is asked.
#   with-private-bus.sh [--service networkmanager|routehelper] -- command...
set -euo pipefail
service=""
if [ "${1:-}" = "--service" ]; then service="$2"; shift 2; fi
[ "${1:-}" = "--" ] && shift

dir=$(mktemp -d /tmp/qn-engine-bus.XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT INT TERM

cat > "$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/>
    <allow send_type="method_call"/><allow send_type="signal"/>
  </policy>
</busconfig>
CONF
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/system_bus_socket"
dbus-daemon --config-file="$dir/bus.conf" --nofork --print-address=3 3>"$dir/address" &
pids+=($!)
# The address is printed once the bus listens.
for _ in $(seq 1 200); do [ -s "$dir/address" ] && break; sleep 0.05; done
[ -s "$dir/address" ] || { echo "private bus did not start" >&2; exit 1; }

wait_for_name() {
    for _ in $(seq 1 400); do
        if dbus-send --system --print-reply --dest=org.freedesktop.DBus / \
            org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q "boolean true"; then
            return 0
        fi
        sleep 0.05
    done
    echo "$1 did not appear on the private bus" >&2
    exit 1
}

here=$(cd "$(dirname "$0")" && pwd)
case "$service" in
    networkmanager)
        /usr/bin/python3 -m dbusmock --system -t networkmanager >"$dir/nm.log" 2>&1 &
        pids+=($!)
        # Every question the double answers is a line there ("Get PATH IFACE.NAME").
        export QN_NM_LOG="$dir/nm.log"
        wait_for_name org.freedesktop.NetworkManager ;;
    routehelper)
        /usr/bin/python3 "$here/test_route_service.py" >"$dir/route.log" 2>&1 &
        pids+=($!)
        wait_for_name com.tavix.Wayhelm ;;
    "") ;;
    *) echo "unknown service $service" >&2; exit 2 ;;
esac

"$@"
