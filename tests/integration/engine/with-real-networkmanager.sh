#!/usr/bin/env bash
# Runs a command beside a real NetworkManager (with its L2TP plugin) in a network namespace of
# its own, on a private system bus, with an activated ethernet connection as the way out; the
# command runs in that namespace too, so it sees the links NetworkManager manages.
#   with-real-networkmanager.sh [--no-l2tp-plugin] -- command...
# Needs root. Exits 77 (skipped) without root or without NetworkManager installed.
set -euo pipefail
hide_plugin=0
if [ "${1:-}" = "--no-l2tp-plugin" ]; then hide_plugin=1; shift; fi
[ "${1:-}" = "--" ] && shift

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: a real NetworkManager in a network namespace needs root" >&2
    exit 77
fi
for tool in NetworkManager nmcli; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool is not installed (scripts/install-deps.sh installs it)" >&2
        exit 77
    fi
done

dir=$(mktemp -d /tmp/qn-real-nm.XXXXXX)
chmod 0755 "$dir"
ns="qnnm$$"
peer="qnnmp$$"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
    ip netns del "$peer" 2>/dev/null || true
    if [ -n "${QN_KEEP_NM_LOG:-}" ]; then cp "$dir/nm.log" "$QN_KEEP_NM_LOG" 2>/dev/null || true; fi
    rm -rf "$dir"
}
trap cleanup EXIT INT TERM

# Any user may talk to NetworkManager (it decides itself what each may do); only root may own
# its names and the plugin's.
cat > "$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><deny own="*"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/><allow receive_type="method_return"/>
    <allow receive_type="error"/><allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.NetworkManager"/>
  </policy>
  <policy user="root">
    <allow own="org.freedesktop.NetworkManager"/>
    <allow own_prefix="org.freedesktop.NetworkManager.l2tp"/>
    <allow send_destination="*"/>
  </policy>
</busconfig>
CONF
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/system_bus_socket"
dbus-daemon --config-file="$dir/bus.conf" --nofork --print-address=3 3>"$dir/address" &
pids+=($!)
for _ in $(seq 1 200); do [ -s "$dir/address" ] && break; sleep 0.05; done
[ -s "$dir/address" ] || { echo "private bus did not start" >&2; exit 1; }

# NetworkManager's namespace and a peer namespace that stands in for the LAN's router.
ip netns add "$ns"
ip netns add "$peer"
ip link add qnv0 netns "$ns" type veth peer name qnv1 netns "$peer"
ip -n "$ns" link set lo up
ip -n "$peer" link set lo up
ip -n "$peer" addr add 192.168.91.1/24 dev qnv1
ip -n "$peer" link set qnv1 up

mkdir -m 0700 "$dir/conns"
cat > "$dir/nm.conf" <<CONF
[main]
plugins=keyfile
auth-polkit=false
[keyfile]
path=$dir/conns
[logging]
level=${QN_NM_LOG_LEVEL:-INFO}
domains=ALL
CONF

# /sys read-only in NetworkManager's own mount namespace: with it writable NetworkManager waits
# for udev, which never comes here, and leaves every device unmanaged. Hiding the plugin's
# description there leaves the rest of the system as it is.
ip netns exec "$ns" unshare -m sh -c '
    mount -o remount,ro /sys || exit 1
    if [ "$1" = 1 ]; then mount -t tmpfs none /usr/lib/NetworkManager/VPN || exit 1; fi
    shift
    exec NetworkManager --debug --config="$1" --state-file="$2"' \
    nm "$hide_plugin" "$dir/nm.conf" "$dir/state" >"$dir/nm.log" 2>&1 &
pids+=($!)

nm_ready=0
for _ in $(seq 1 400); do
    if nmcli -t -f RUNNING general 2>/dev/null | grep -q running; then nm_ready=1; break; fi
    sleep 0.05
done
if [ "$nm_ready" != 1 ]; then
    echo "NetworkManager did not come up on the private bus" >&2
    tail -30 "$dir/nm.log" >&2
    exit 1
fi

nmcli connection add type ethernet con-name qn-base ifname qnv0 ipv4.method manual \
    ipv4.addresses 192.168.91.2/24 ipv4.gateway 192.168.91.1 ipv6.method disabled >/dev/null
if ! nmcli --wait 30 connection up qn-base >/dev/null; then
    echo "the base connection did not activate" >&2
    tail -30 "$dir/nm.log" >&2
    exit 1
fi

export QN_REAL_NM_LOG="$dir/nm.log" QN_REAL_NM_CONNS="$dir/conns"
set +e
ip netns exec "$ns" "$@"
rc=$?
set -e
if [ "$rc" -ne 0 ]; then
    echo "---- NetworkManager's log (tail) ----" >&2
    tail -40 "$dir/nm.log" >&2
fi
exit "$rc"
