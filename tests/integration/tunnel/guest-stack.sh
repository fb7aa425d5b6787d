# shellcheck shell=bash
# The tunnel's two ends inside the guest, sourced by guest-scenarios.sh (LIB set, root):
#   qnsrv  the L2TP/IPsec server: strongSwan's charon (kernel ESP, transport mode, PSK) and
#          xl2tpd as LNS starting pppd (CHAP) for each session; 192.168.91.1 on the LAN link.
#   qnfar  what lies behind the server: 10.20.0.1 (a whitelisted address), 198.18.77.1 (any
#          other address) and the DNS server 10.20.0.53, reachable only from the tunnel's
#          address pool (192.168.42.0/24): an answer to the LAN (192.168.91.0/24) has no way back.
#   qncli  the client's machine: a private system bus with polkitd, NetworkManager with its
#          L2TP plugin managing the LAN link (192.168.91.2, default route via the server), the
#          route service activated on the bus, orchsim on its loopback.
# Functions:
#   server_start [PSK] [PROPOSALS] [ESP-PROPOSALS]
#                                    charon and xl2tpd in qnsrv (SRV: their folder, logs there)
#   server_stop_charon / server_stop_xl2tpd / server_kill_pppd
#   client_start                     the bus, NetworkManager and its LAN connection (CLI_DIR)
#   orchsim_run NAME JSON            orchsim with that scenario; ORCHSIM_URL, DEPLOYMENT
#   in_cli COMMAND...                COMMAND in qncli with the bus address

SRV=/tmp/qnsrv
CLI_DIR=/tmp/qncli
SRV_PIDS=()
CHARON_PID=""
XL2TPD_PID=""
NM_PID=""

# A process start costs a third of a second in this kernel and the tunnel shares its one CPU
# with whatever polls it: waits poll with shell built-ins only and sleep on a pipe.
mkfifo /run/qn-nap
exec {NAP_FD}<>/run/qn-nap
nap() { read -r -t "$1" -u "$NAP_FD" _ || true; }

# Each line of a stream with the time it was read (seconds since the epoch, microseconds).
stamp_lines() {
    local line
    while IFS= read -r line; do
        printf '%s %s\n' "$EPOCHREALTIME" "$line"
    done
}

net_start() {
    ip netns add qnsrv
    ip netns add qnfar
    ip netns add qncli
    local ns
    for ns in qnsrv qnfar qncli; do
        ip -n "$ns" link set lo up
    done
    ip link add qnv0 netns qncli type veth peer name qnv1 netns qnsrv
    ip -n qnsrv addr add 192.168.91.1/24 dev qnv1
    ip -n qnsrv link set qnv1 up
    ip link add qnf0 netns qnsrv type veth peer name qnf1 netns qnfar
    ip -n qnsrv addr add 10.99.0.1/30 dev qnf0
    ip -n qnfar addr add 10.99.0.2/30 dev qnf1
    ip -n qnsrv link set qnf0 up
    ip -n qnfar link set qnf1 up
    ip -n qnfar addr add 10.20.0.1/32 dev lo
    ip -n qnfar addr add 10.20.0.53/32 dev lo
    ip -n qnfar addr add 198.18.77.1/32 dev lo
    ip -n qnfar route add 192.168.42.0/24 via 10.99.0.1
    ip -n qnsrv route add 10.20.0.0/16 via 10.99.0.2
    ip -n qnsrv route add 198.18.77.0/24 via 10.99.0.2
    ip netns exec qnsrv sysctl -qw net.ipv4.ip_forward=1
}

server_write_config() {
    local psk="$1" proposals="$2" esp="${3:-aes256-sha1,aes128-sha1,3des-sha1,aes128-sha256}"
    mkdir -p "$SRV"
    cat >"$SRV/strongswan.conf" <<CONF
charon {
    load_modular = yes
    install_routes = no
    plugins {
        include /etc/strongswan.d/charon/*.conf
        kernel-libipsec { load = no }
        stroke { load = no }
        vici { socket = unix://$SRV/charon.vici }
    }
    filelog {
        server {
            path = $SRV/charon.log
            time_format = %s
            time_add_ms = yes
            flush_line = yes
            default = 1
            ike = 2
            cfg = 1
        }
    }
}
CONF
    cat >"$SRV/swanctl.conf" <<CONF
connections {
    l2tp {
        version = 1
        local_addrs = 192.168.91.1
        proposals = $proposals
        local { auth = psk }
        remote { auth = psk }
        children {
            l2tp {
                mode = transport
                local_ts = dynamic[udp/1701]
                remote_ts = dynamic[udp]
                esp_proposals = $esp
            }
        }
    }
}
secrets {
    ike-l2tp { secret = "$psk" }
}
CONF
    cat >"$SRV/xl2tpd.conf" <<CONF
[global]
listen-addr = 192.168.91.1
port = 1701

[lns default]
ip range = 192.168.42.10-192.168.42.20
local ip = 192.168.42.1
require chap = yes
refuse pap = yes
require authentication = yes
name = qnlns
pppoptfile = $SRV/ppp-options
length bit = yes
CONF
    cat >"$SRV/ppp-options" <<CONF
name qnlns
auth
require-chap
refuse-pap
ms-dns 10.20.0.53
mtu 1400
mru 1400
noccp
nobsdcomp
nodeflate
nodefaultroute
lcp-echo-interval 2
lcp-echo-failure 3
logfile $SRV/pppd.log
CONF
    printf '"t-ipsec" * "%s" *\n' "${SERVER_PPP_PASSWORD:-t-ipsec-pass}" >/etc/ppp/chap-secrets
    chmod 0600 /etc/ppp/chap-secrets
}

server_start_charon() {
    rm -f "$SRV/charon.vici"
    STRONGSWAN_CONF="$SRV/strongswan.conf" ip netns exec qnsrv unshare -m sh -c \
        'mount -t tmpfs tmpfs /run && exec /usr/lib/ipsec/charon' >>"$SRV/charon.out" 2>&1 &
    CHARON_PID=$!
    local i
    for i in $(seq 1 300); do
        [ -S "$SRV/charon.vici" ] && break
        nap 0.1
    done
    if ! swanctl --load-all --uri "unix://$SRV/charon.vici" --file "$SRV/swanctl.conf" \
        >"$SRV/swanctl.out" 2>&1; then
        echo "the server's IPsec did not start"
        cat "$SRV/charon.out" "$SRV/swanctl.out"
        return 1
    fi
}

server_start_xl2tpd() {
    ip netns exec qnsrv unshare -m sh -c \
        'mount -t tmpfs tmpfs /run && mkdir -p /run/xl2tpd /run/lock &&
         exec xl2tpd -D -c "$0/xl2tpd.conf" -p "$0/xl2tpd.pid" -C "$0/l2tp-control"' "$SRV" \
        2>&1 | stamp_lines >>"$SRV/xl2tpd.log" &
    XL2TPD_PID=""
    local i
    for i in $(seq 1 100); do
        [ -s "$SRV/xl2tpd.pid" ] && read -r XL2TPD_PID <"$SRV/xl2tpd.pid" && break
        nap 0.1
    done
}

server_start() {
    server_write_config "${1:-t-psk}" \
        "${2:-aes256-sha1-modp2048,aes256-sha1-modp1024,aes128-sha1-modp2048,aes128-sha1-modp1024,3des-sha1-modp1024}" \
        "${3:-}"
    server_start_charon && server_start_xl2tpd
}

server_stop_charon() {
    if [ -n "$CHARON_PID" ]; then
        kill "$CHARON_PID" 2>/dev/null
        wait "$CHARON_PID" 2>/dev/null
        CHARON_PID=""
    fi
}

server_stop_xl2tpd() {
    if [ -n "$XL2TPD_PID" ]; then
        kill "$XL2TPD_PID" 2>/dev/null
        local i
        for i in $(seq 1 50); do
            kill -0 "$XL2TPD_PID" 2>/dev/null || break
            nap 0.1
        done
        XL2TPD_PID=""
    fi
    rm -f "$SRV/xl2tpd.pid"
}

# The pppd processes of the server's sessions.
server_pppd_pids() {
    local pid
    for pid in $(ip netns pids qnsrv); do
        [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = pppd ] && echo "$pid"
    done
}

server_kill_pppd() {
    local pid
    for pid in $(server_pppd_pids); do
        kill "$pid"
    done
}

in_cli() {
    ip netns exec qncli "$@"
}

client_start() {
    mkdir -p "$CLI_DIR"
    chmod 0755 "$CLI_DIR"
    ROOT="$CLI_DIR/root"
    wayhelm_register "$QN_WAYHELM" "$ROOT" || return 1
    wayhelm_action_copy "$ROOT" || return 1
    # NetworkManager's L2TP plugin owns a name of its own on the system bus.
    cat >"$ROOT/usr/share/dbus-1/system.d/nm-l2tp-test.conf" <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <policy user="root"><allow own_prefix="org.freedesktop.NetworkManager.l2tp"/></policy>
</busconfig>
CONF
    psb_start "$ROOT/usr/share/dbus-1/system.d" || return 1
    wayhelm_activation "$QN_WAYHELM" "$ROOT" qncli WAYHELM_LOG_STDERR=1

    mkdir -m 0700 "$CLI_DIR/conns"
    cat >"$CLI_DIR/nm.conf" <<CONF
[main]
plugins=keyfile
auth-polkit=false
no-auto-default=*
dns=default
rc-manager=file
[keyfile]
path=$CLI_DIR/conns
[logging]
level=INFO
domains=ALL,VPN:DEBUG,VPN_PLUGIN:DEBUG
CONF
    # The resolver NetworkManager writes: a file of its own in the overlay, not the host's.
    rm -f /etc/resolv.conf
    printf 'nameserver 192.168.91.53\n' >/etc/resolv.conf
    # /sys read-only in NetworkManager's mount namespace: with it writable NetworkManager waits
    # for udev, which never comes here, and leaves every device unmanaged.
    in_cli unshare -m sh -c 'mount -o remount,ro /sys && exec NetworkManager --debug "$@"' nm \
        --config="$CLI_DIR/nm.conf" --state-file="$CLI_DIR/nm.state" >"$CLI_DIR/nm.log" 2>&1 &
    NM_PID=$!
    local i
    for i in $(seq 1 60); do
        nmcli -t -f RUNNING general 2>/dev/null | grep -q running && break
        nap 0.5
    done
    in_cli nmcli connection add type ethernet con-name lan ifname qnv0 ipv4.method manual \
        ipv4.addresses 192.168.91.2/24 ipv4.gateway 192.168.91.1 ipv4.dns 192.168.91.53 \
        ipv6.method disabled >/dev/null || return 1
    in_cli nmcli --wait 60 connection up lan >/dev/null || {
        echo "the LAN connection did not activate"
        tail -30 "$CLI_DIR/nm.log"
        return 1
    }
}

# orchsim_run NAME JSON: a fresh orchsim in qncli with that scenario; its deployment file.
orchsim_run() {
    local name="$1"
    if [ -n "$ORCHSIM_PID" ]; then
        kill "$ORCHSIM_PID" 2>/dev/null
        wait "$ORCHSIM_PID" 2>/dev/null
        ORCHSIM_PID=""
    fi
    printf '%s\n' "$2" >"$CLI_DIR/$name.json"
    orchsim_start "$CLI_DIR/orchsim-$name.out" qncli "$QN_ORCHSIM" --scenario "$CLI_DIR/$name.json"
    orchsim_wait "$CLI_DIR/orchsim-$name.out" || { cat "$CLI_DIR/orchsim-$name.out"; return 1; }
    DEPLOYMENT="$CLI_DIR/deployment-$name.conf"
    {
        printf '[Deployment]\n'
        printf 'DiscoveryUrl=%s/api/mobile/v1/orchinfo\n' "$ORCHSIM_URL"
        printf 'DiscoveryBackupUrl=%s/api/mobile/v1/orchinfo\n' "$ORCHSIM_URL"
        printf 'FixedHost1=203.0.113.10\nFixedHost2=203.0.113.11\nDialer=networkmanager\n'
    } >"$DEPLOYMENT"
}

# session_json IPSETMODE WHITELIST [PSK] [PPP-PASSWORD]: orchsim's world for one connect.
session_json() {
    cat <<JSON
{
  "accounts": [{"customerId": "1001", "accountName": "demo", "password": "demo1234"}],
  "connect": {"vgwIp": "192.168.91.1", "publicIp": "203.0.113.50", "checkRepeatTimes": 5,
              "readyAfterPolls": 1, "specialCaseCode": 0, "ipsecName": "t-ipsec",
              "ipsecPassword": "${4:-t-ipsec-pass}", "psk": "${3:-t-psk}"},
  "routeInfo": {"ipSetMode": $1, "whiteIpSet": $2, "blackIpSet": ["198.18.5.0/24"]}
}
JSON
}
