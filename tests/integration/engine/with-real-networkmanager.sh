#!/usr/bin/env bash
# Runs a command beside a real NetworkManager (with its L2TP plugin) in a network namespace of
# its own, on a private system bus, with an activated ethernet connection as the way out; the
# command runs in that namespace too, so it sees the links NetworkManager manages.
# The peer at the other end of that link (192.168.91.1) answers IPsec as an L2TP/IPsec server
# does: strongSwan's charon, pre-shared key "sharedkey", transport mode for L2TP's UDP port 1701.
# Both strongSwan daemons use strongSwan's userspace ESP (kernel-libipsec, over TUN), since a
# kernel may lack ESP; what the plugin writes into /etc/ipsec.* lands in this run's own folder.
#   with-real-networkmanager.sh [--no-l2tp-plugin] -- command...
# The command gets QN_REAL_NM_LOG (NetworkManager's log, with the plugin's and its strongSwan's
# output), QN_REAL_NM_CONNS (its connection files) and QN_PEER_IPSEC_LOG (the peer's charon log).
# Needs root. Exits 77 (skipped) without root or without NetworkManager or strongSwan installed.
set -euo pipefail
hide_plugin=0
if [ "${1:-}" = "--no-l2tp-plugin" ]; then hide_plugin=1; shift; fi
[ "${1:-}" = "--" ] && shift

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: a real NetworkManager in a network namespace needs root" >&2
    exit 77
fi
for tool in NetworkManager nmcli ipsec swanctl /usr/lib/ipsec/charon; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool is not installed (scripts/install-deps.sh installs it)" >&2
        exit 77
    fi
done
if [ ! -e /usr/lib/ipsec/plugins/libstrongswan-kernel-libipsec.so ]; then
    echo "SKIP: strongSwan's kernel-libipsec is not installed (scripts/install-deps.sh installs it)" >&2
    exit 77
fi

dir=$(mktemp -d /tmp/qn-real-nm.XXXXXX)
chmod 0755 "$dir"
ns="qnnm$$"
peer="qnnmp$$"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    # What the plugin left running in the namespace (the plugin, its strongSwan starter and
    # charon): asked to end, and given a few seconds to stop its IPsec.
    for pid in $(ip netns pids "$ns" 2>/dev/null) $(ip netns pids "$peer" 2>/dev/null); do
        kill "$pid" 2>/dev/null || true
    done
    for _ in $(seq 1 100); do
        [ -z "$(ip netns pids "$ns" 2>/dev/null)$(ip netns pids "$peer" 2>/dev/null)" ] && break
        sleep 0.05
    done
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

# The peer's IPsec: charon in a mount namespace with a /run of its own (its pid file and
# sockets), its settings and log in this run's folder.
mkdir -p "$dir/peer"
cat > "$dir/peer/strongswan.conf" <<CONF
charon {
    load_modular = yes
    plugins {
        include /etc/strongswan.d/charon/*.conf
        kernel-libipsec { load = yes }
        # Its key comes from swanctl.conf alone, never from the host's /etc/ipsec.secrets.
        stroke { load = no }
        vici { socket = unix://$dir/peer/charon.vici }
    }
    filelog {
        peer {
            path = $dir/peer/charon.log
            flush_line = yes
            default = 1
            ike = 2
            cfg = 2
        }
    }
}
CONF
cat > "$dir/peer/swanctl.conf" <<CONF
connections {
    l2tp {
        version = 1
        local_addrs = 192.168.91.1
        proposals = default,aes256-sha1-modp1024,aes128-sha1-modp1024,3des-sha1-modp1024
        local { auth = psk }
        remote { auth = psk }
        children {
            l2tp {
                mode = transport
                local_ts = dynamic[udp/1701]
                remote_ts = dynamic[udp]
                esp_proposals = default,aes256-sha1,aes128-sha1,3des-sha1
            }
        }
    }
}
secrets {
    ike-l2tp { secret = "sharedkey" }
}
CONF
export STRONGSWAN_CONF="$dir/peer/strongswan.conf"
ip netns exec "$peer" unshare -m sh -c 'mount -t tmpfs none /run && exec /usr/lib/ipsec/charon' \
    >"$dir/peer/charon.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 200); do [ -S "$dir/peer/charon.vici" ] && break; sleep 0.05; done
if ! swanctl --load-all --uri "unix://$dir/peer/charon.vici" --file "$dir/peer/swanctl.conf" \
    >"$dir/peer/swanctl.out" 2>&1; then
    echo "the peer's IPsec did not start" >&2
    cat "$dir/peer/charon.out" "$dir/peer/swanctl.out" >&2
    exit 1
fi
unset STRONGSWAN_CONF

# The client's strongSwan, as the plugin starts it: userspace ESP, and the files the plugin adds
# to (/etc/ipsec.secrets, /etc/ipsec.d) and its pid files in /run of this run's own.
mkdir -p "$dir/client/ipsec.d"
cp /etc/ipsec.secrets "$dir/client/ipsec.secrets" 2>/dev/null || : >"$dir/client/ipsec.secrets"
printf 'kernel-libipsec {\n    load = yes\n}\n' >"$dir/client/kernel-libipsec.conf"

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
    mount -t tmpfs none /run || exit 1
    mount --bind "$0/client/ipsec.d" /etc/ipsec.d || exit 1
    mount --bind "$0/client/ipsec.secrets" /etc/ipsec.secrets || exit 1
    mount --bind "$0/client/kernel-libipsec.conf" \
        /etc/strongswan.d/charon/kernel-libipsec.conf || exit 1
    shift
    exec NetworkManager --debug --config="$1" --state-file="$2"' \
    "$dir" "$hide_plugin" "$dir/nm.conf" "$dir/state" >"$dir/nm.log" 2>&1 &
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
export QN_PEER_IPSEC_LOG="$dir/peer/charon.log"
set +e
ip netns exec "$ns" "$@"
rc=$?
set -e
if [ "$rc" -ne 0 ]; then
    echo "---- NetworkManager's log (tail) ----" >&2
    tail -40 "$dir/nm.log" >&2
    echo "---- the peer's charon log (tail) ----" >&2
    tail -20 "$dir/peer/charon.log" >&2
fi
exit "$rc"
