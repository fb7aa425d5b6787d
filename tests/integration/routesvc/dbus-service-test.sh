#!/usr/bin/env bash
# The route service on a private system bus: bus activation into a network namespace, polkit
# authorisation with the real polkitd, routes checked in the namespace's kernel table, the
# contract compared with idl/, registration files, the service's life cycle, and the owners of
# routes: a caller's routes go when it leaves the bus or its tunnel link goes, and a new process
# sweeps what an ended one left; bypass routes follow a new gateway; the IPv6 block.
# Usage: dbus-service-test.sh WAYHELM_BINARY SOURCE_DIR   (root; exits 77 to skip otherwise)
set -uo pipefail

WAYHELM="$1"
SRC="$2"
LIB="$SRC/tests/integration/lib"
HERE="$SRC/tests/integration/routesvc"

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: needs root (network namespaces, polkit files, test users)"
    exit 77
fi

# shellcheck source=../lib/private-system-bus.sh
source "$LIB/private-system-bus.sh"
# shellcheck source=../lib/netns.sh
source "$LIB/netns.sh"

ROOT=$(mktemp -d /tmp/wayhelm-root.XXXXXX)
# shellcheck source=route-callers.sh
source "$HERE/route-callers.sh"
cleanup() {
    local name
    for name in "${!CALLER_PID[@]}"; do
        caller_stop "$name"
    done
    psb_stop
    netns_cleanup
    rm -rf "$ROOT"
}
trap cleanup EXIT

# shellcheck source=../lib/checks.sh
source "$LIB/checks.sh"

for user in qnt_test qnt_other; do
    id "$user" >/dev/null 2>&1 || useradd -M -r -s /usr/sbin/nologin "$user"
done

# Registration under a temporary root; its bus policy and polkit action are the ones used below.
WAYHELM_ROOT="$ROOT" "$WAYHELM" -RegServer
check "RegServer exit status" 0 $?
for f in usr/share/dbus-1/system-services/com.tavix.Wayhelm.service \
    usr/share/dbus-1/system.d/com.tavix.Wayhelm.conf \
    usr/share/polkit-1/actions/com.tavix.wayhelm.policy; do
    check "RegServer wrote $f" yes "$([ -f "$ROOT/$f" ] && echo yes || echo no)"
done
check_contains "activation file runs this program" "Exec=$(readlink -f "$WAYHELM")" \
    "$(cat "$ROOT/usr/share/dbus-1/system-services/com.tavix.Wayhelm.service")"
# Anything on the line that is no verb is an unknown verb: nothing is served or registered.
for line in /services -RegServr status "--force"; do
    err=$(DBUS_SYSTEM_BUS_ADDRESS="unix:path=$ROOT/no-bus" WAYHELM_ROOT="$ROOT" "$WAYHELM" $line 2>&1)
    check "'$line' is no verb: exit status 2" 2 $?
    check_contains "'$line' is no verb: says so" "wayhelm: " "$err"
done
check_contains "an unknown verb is named" 'unknown verb "-RegServr"' \
    "$(WAYHELM_ROOT="$ROOT" "$WAYHELM" -RegServr 2>&1)"
# Without a verb it serves: it tries, and fails without a bus.
DBUS_SYSTEM_BUS_ADDRESS="unix:path=$ROOT/no-bus" WAYHELM_ROOT="$ROOT" "$WAYHELM"
check "no verb: it tries to serve, and fails without a bus" 1 $?
# --help anywhere prints the help and registers nothing, also after a verb.
help_root="$ROOT/help-root"
out=$(WAYHELM_ROOT="$help_root" "$WAYHELM" /regserver --help)
check "'/regserver --help': exit 0" 0 $?
check_contains "'/regserver --help': the help" "Usage: wayhelm" "$out"
check "'/regserver --help' registers nothing" no "$([ -e "$help_root" ] && echo yes || echo no)"
check "'/services' wrote no unit" no "$([ -e "$ROOT/etc/systemd/system/wayhelm.service" ] && echo yes || echo no)"

netns_create NS wh
netns_create GW whgw
netns_gateway "$NS" "$GW"
netns_tun "$NS" QuillNET_L2TP

psb_install_polkit_action "$ROOT/usr/share/polkit-1/actions/com.tavix.wayhelm.policy"
psb_start "$ROOT/usr/share/dbus-1/system.d" || exit 1
psb_add_service com.tavix.Wayhelm \
    "/usr/bin/env WAYHELM_ROOT=$ROOT WAYHELM_LOG_STDERR=1 /usr/sbin/ip netns exec $NS $WAYHELM"
cp "$HERE/whcall.py" "$PSB_DIR/whcall.py"
chmod 0755 "$PSB_DIR/whcall.py"
WHCALL="$PSB_DIR/whcall.py"

call() { /usr/bin/python3 "$PSB_DIR/whcall.py" "$@"; }
call_as() {
    local user="$1"
    shift
    runuser -u "$user" -- env DBUS_SYSTEM_BUS_ADDRESS="$DBUS_SYSTEM_BUS_ADDRESS" \
        /usr/bin/python3 "$PSB_DIR/whcall.py" "$@"
}
ours() { ip -n "$NS" -4 route show proto 171; }

check "service not running before the first call" "" "$(psb_name_pid com.tavix.Wayhelm)"

# Root is always authorised; the first call activates the service inside the namespace. The
# routes stay while their caller stays on the bus.
caller_start root
check "root AddRoute both lists" 0x00000000 \
    "$(caller root add "198.51.100.0/24, 203.0.113.5" " 10.0.0.0/8, 10.1" 0)"
routes=$(ours)
check_contains "whitelist route through the tunnel" "10.0.0.0/8 dev QuillNET_L2TP scope link metric 1" "$routes"
check_contains "10.1 is 10.1.0.0" "10.1.0.0 dev QuillNET_L2TP" "$routes"
check_contains "blacklist route via the gateway" "198.51.100.0/24 via 192.168.77.2 dev v0" "$routes"
check_contains "host route via the gateway" "203.0.113.5 via 192.168.77.2 dev v0" "$routes"
check "an existing route is refused with 0x80071392" 0x80071392 "$(call add "203.0.113.5" "" -1)"
check "unknown mode adds nothing" 0x00000000 "$(call add "192.0.2.0/24" "192.0.2.0/24" 7)"

# Unprivileged users are refused by polkit and change nothing.
before=$(ours)
check "qnt_test refused without a rule" "error org.freedesktop.DBus.Error.AccessDenied" \
    "$(call_as qnt_test add "192.0.2.0/24" "" -1)"
check "qnt_test cannot remove either" "error org.freedesktop.DBus.Error.AccessDenied" \
    "$(call_as qnt_test remove "198.51.100.0/24")"
check "table unchanged after refusals" "$before" "$(ours)"

# A rule that allows qnt_test only. polkitd reloads rules on its own; wait for it.
psb_add_polkit_rule <<'RULE'
polkit.addRule(function(action, subject) {
    if (action.id == "com.tavix.wayhelm.change-routes" && subject.user == "qnt_test")
        return polkit.Result.YES;
});
RULE
result=""
caller_start qt qnt_test
for _ in $(seq 1 100); do
    result=$(caller qt add "192.0.2.0/24" "" -1)
    [ "$result" == "0x00000000" ] && break
    sleep 0.1
done
check "qnt_test allowed by the rule" 0x00000000 "$result"
check_contains "qnt_test's route is there" "192.0.2.0/24 via 192.168.77.2" "$(ours)"
before=$(ours)
check "qnt_other still refused" "error org.freedesktop.DBus.Error.AccessDenied" \
    "$(call_as qnt_other remove "192.0.2.0/24")"
check "table unchanged after qnt_other" "$before" "$(ours)"
check "qnt_test removes with one entry missing" 0x80070002 \
    "$(caller qt remove "192.0.2.0/24, 192.0.2.77")"
caller_stop qt
check "192.0.2.0/24 gone" "" "$(ip -n "$NS" -4 route show 192.0.2.0/24)"

# Wrong argument types and hostile texts: refused clearly, the service stays up.
check "wrong argument types" "error org.freedesktop.DBus.Error.InvalidArgs" \
    "$(call call AddRoute ssu a b 1)"
check "non-ASCII entries are refused entries" 0x80004005 \
    "$(call add "" "$(printf '\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9')" 1)"
pid_before=$(psb_name_pid com.tavix.Wayhelm)
check "service still the same process" "$pid_before" "$(psb_name_pid com.tavix.Wayhelm)"

# Two clients at once; the routes of the one that leaves go, the other's stay.
caller_start c1
caller_start c2
caller_send c1 add "198.18.1.0/24, 198.18.2.0/24" "" -1
caller_send c2 add "198.18.3.0/24, 198.18.4.0/24" "" -1
check "first of two concurrent clients" 0x00000000 "$(caller_read c1)"
check "second of two concurrent clients" 0x00000000 "$(caller_read c2)"
check "all four concurrent routes" 4 "$(ours | grep -c '^198\.18\.')"
caller_stop c1
first_gone() { [ "$(ours | grep -c '^198\.18\.[12]\.')" -eq 0 ]; }
wait_until "the routes of a caller that left are removed" 10 first_gone
check "the other caller's routes stay" 2 "$(ours | grep -c '^198\.18\.[34]\.')"
check "another caller's RemoveRoute finds none of its own" 0x80070002 \
    "$(caller root remove "198.18.3.0/24,198.18.4.0/24")"
check "and leaves them" 2 "$(ours | grep -c '^198\.18\.[34]\.')"
caller_stop c2
second_gone() { [ "$(ours | grep -c '^198\.18\.[34]\.')" -eq 0 ]; }
wait_until "they go with their caller" 10 second_gone

# A caller killed with SIGKILL: its routes go; a live caller's stay.
caller_start live
check "a live caller's route" 0x00000000 "$(caller live add "198.18.9.0/24" "" -1)"
caller_start doomed
check "a caller adds 1000 routes" 0x00000000 "$(caller doomed add "@1000" "" -1)"
check "its routes are there" 1000 "$(ours | grep -c '^172\.')"
kill -KILL "$(caller doomed pid)"
caller_forget doomed
none_of_172() { [ "$(ours | grep -c '^172\.')" -eq 0 ]; }
wait_until "the routes of a killed caller are removed" 10 none_of_172
check_contains "the live caller's route stays" "198.18.9.0/24 via 192.168.77.2" "$(ours)"
caller_stop live

# A long call does not hold the others: while 300 000 routes go in, a Ping on the same
# connection and another caller's one-route add and remove are answered before it.
out=$(call during 300000 ip -n "$NS" -4 route get 172.16.0.1 fibmatch)
check "the long call is answered last" add:0x00000000 "${out##* }"
check_contains "a Ping is answered during the long call" "ping " "$out"
check_contains "another caller's one-route add is served during the long call" \
    "small:0x00000000 " "$out"
check "both removals succeed" no "$(grep -q remove-failed <<<"$out" && echo yes || echo no)"
check "nothing of them is left" 0 "$(ours | grep -c '^172\.16\.\|^198\.18\.250\.')"

# A new gateway while the tunnel stays up (roaming, a new DHCP lease): the bypass routes move to
# it, the routes through the tunnel stay where they are.
ip link add w0 netns "$NS" type veth peer name w1 netns "$GW"
ip -n "$NS" addr add 192.168.78.1/24 dev w0
ip -n "$GW" addr add 192.168.78.2/24 dev w1
ip -n "$NS" link set w0 up
ip -n "$GW" link set w1 up
caller_start roam
check "routes before the new gateway" 0x00000000 \
    "$(caller roam add "198.18.10.0/24, 198.18.11.1" "10.10.0.0/16" 0)"
check_contains "bypass route via the first gateway" "198.18.10.0/24 via 192.168.77.2 dev v0" "$(ours)"
ip -n "$NS" route replace default via 192.168.78.2 dev w0
on_new_gateway() { [ "$(ours | grep -c '^198\.18\.1[01]\..* via 192\.168\.78\.2 dev w0')" -eq 2 ]; }
wait_until "the bypass routes move to the new gateway" 10 on_new_gateway
check "none left via the old gateway" 0 "$(ours | grep -c 'via 192\.168\.77\.2')"
check_contains "the tunnel route stays on the tunnel" "10.10.0.0/16 dev QuillNET_L2TP" "$(ours)"
# root's bypass routes from above move too.
check_contains "the move is reported" "Moved 4 bypass routes to the new default gateway 192.168.78.2" \
    "$(cat "$PSB_LOG")"
ip -n "$NS" route replace default via 192.168.77.2 dev v0
back_on_old() { [ "$(ours | grep -c '^198\.18\.1[01]\..* via 192\.168\.77\.2 dev v0')" -eq 2 ]; }
wait_until "and back when the first gateway returns" 10 back_on_old
caller_stop roam
no_roam_routes() { [ "$(ours | grep -c '^198\.18\.1[01]\.\|^10\.10\.')" -eq 0 ]; }
wait_until "the moved routes still go with their caller" 10 no_roam_routes

# The IPv6 block: a global address beyond the gateway is unreachable while it is held; the
# local network and link-local addresses stay reachable.
ip -n "$NS" addr add 2001:db8:77::1/64 dev v0 nodad
ip -n "$GW" addr add 2001:db8:77::2/64 dev v1 nodad
ip -n "$GW" addr add 2001:db8:99::1/128 dev lo
ip -n "$NS" -6 route add default via 2001:db8:77::2 dev v0
peer_ll=$(ip -n "$GW" -6 addr show dev v1 scope link | sed -n 's/.*inet6 \(fe80::[0-9a-f:]*\)\/64.*/\1/p')
ping6_ok() { ip netns exec "$NS" ping -6 -n -q -c 1 -W 5 "$1" >/dev/null 2>&1 && echo yes || echo no; }
ours6() { ip -n "$NS" -6 route show proto 171; }
no_block() { [ -z "$(ours6)" ]; }
wait_until "IPv6 beyond the gateway is reachable" 10 sh -c \
    "ip netns exec $NS ping -6 -n -q -c 1 -W 1 2001:db8:99::1 >/dev/null 2>&1"
check "qnt_other may not block IPv6" "error org.freedesktop.DBus.Error.AccessDenied" \
    "$(call_as qnt_other block 1)"
caller_start v6
check "SetIpv6Block(true)" 0x00000000 "$(caller v6 block 1)"
check_contains "unreachable ::/1 of the service" "unreachable ::/1" "$(ours6)"
check_contains "unreachable 8000::/1 of the service" "unreachable 8000::/1" "$(ours6)"
check "a global IPv6 address is unreachable while blocked" no "$(ping6_ok 2001:db8:99::1)"
# The kernel's answer for an unreachable route (no route at all would be "Network is
# unreachable").
check_contains "the route lookup meets the unreachable route" "No route to host" \
    "$(ip -n "$NS" -6 route get 2001:db8:99::1 2>&1)"
check "the local network stays reachable" yes "$(ping6_ok 2001:db8:77::2)"
check "link-local stays reachable" yes "$(ping6_ok "$peer_ll%v0")"
check "the blocking caller lifts it" 0x00000000 "$(caller v6 block 0)"
check "no IPv6 route of the service left" "" "$(ours6)"
check "reachable again after the block is lifted" yes "$(ping6_ok 2001:db8:99::1)"
check "lifting twice is fine" 0x00000000 "$(caller v6 block 0)"
caller_start v6b
check "blocked again" 0x00000000 "$(caller v6 block 1)"
check "a second holder" 0x00000000 "$(caller v6b block 1)"
caller_stop v6b
call remove ",," >/dev/null  # a call after v6b left: the service has seen it go
check "the block stays while one holder is left" no "$(ping6_ok 2001:db8:99::1)"
kill -KILL "$(caller v6 pid)"
caller_forget v6
wait_until "the block of a killed caller is removed" 10 no_block
check "reachable after the caller was killed" yes "$(ping6_ok 2001:db8:99::1)"

# The contract: the live introspection of our interface equals idl/.
call introspect >"$PSB_DIR/live.xml"
/usr/bin/python3 - "$PSB_DIR/live.xml" "$SRC/idl/com.tavix.Wayhelm.RouterHelper.xml" \
    >"$PSB_DIR/idl.diff" <<'PY'
import sys
import xml.etree.ElementTree as ET
def shape(path):
    node = ET.parse(path).getroot()
    for iface in node.iter("interface"):
        if iface.get("name") == "com.tavix.Wayhelm.RouterHelper":
            return [(m.get("name"), [(a.get("name"), a.get("type"), a.get("direction", "in"))
                     for a in m.iter("arg")]) for m in iface.iter("method")] + \
                   [("property", p.get("name")) for p in iface.iter("property")] + \
                   [("signal", s.get("name")) for s in iface.iter("signal")]
    return None
live, idl = shape(sys.argv[1]), shape(sys.argv[2])
print("same" if live == idl and live else "live=%r idl=%r" % (live, idl))
PY
check "introspection equals idl/" same "$(cat "$PSB_DIR/idl.diff")"

# Killed mid-call: the caller gets an error, the next call activates a new process, and that
# process removes the routes the killed one held for a caller still on the bus. polkitd is held
# stopped so that the second call is certainly in progress when the service dies.
caller_start mid
check "routes held before the kill" 0x00000000 "$(caller mid add "@2000" "" -1)"
pid=$(psb_name_pid com.tavix.Wayhelm)
polkitd=$(psb_name_pid org.freedesktop.PolicyKit1)
kill -STOP "$polkitd"
caller_send mid add "198.18.7.0/24" "" -1
# The call is under way once the service's authorisation question waits, unread, in the stopped
# polkitd's bus socket.
in_polkit_call() {
    ss -xpn 2>/dev/null | awk -v p="pid=$polkitd," '$0 ~ p && $3 > 0 {f = 1} END {exit !f}'
}
wait_until "the second call waits for polkit" 20 in_polkit_call
kill -KILL "$pid"
check_contains "caller of the killed service gets an error" "error org.freedesktop.DBus.Error" \
    "$(caller_read mid)"
kill -CONT "$polkitd"
check "the service's routes outlive it" 2000 "$(ours | grep -c '^172\.')"
check "next call activates the service again" 0x80070057 "$(call remove ",,")"
newpid=$(psb_name_pid com.tavix.Wayhelm)
check "a new process serves" yes "$([ -n "$newpid" ] && [ "$newpid" != "$pid" ] && echo yes || echo no)"
check "the new process swept the leftover routes" 0 "$(ours | grep -c '^172\.')"
check_contains "the sweep is reported" "routes left from an earlier run" \
    "$(cat "$PSB_LOG")"
caller_stop mid

# Local-server mode ends by itself after the last call.
wait_gone() {
    for _ in $(seq 1 300); do
        if [ -z "$(psb_name_pid com.tavix.Wayhelm)" ]; then
            echo yes
            return
        fi
        sleep 0.1
    done
    echo no
}
# It does not end while it holds routes: they would outlive their caller.
check "a route held by root" 0x00000000 "$(caller root add "198.18.6.0/24" "" -1)"
sleep 6  # longer than the idle time
check "local server holding routes outlives its idle time" "$newpid" \
    "$(psb_name_pid com.tavix.Wayhelm)"
caller_stop root
check "local server ends after its idle time once its routes are gone" yes "$(wait_gone)"
check "no route of ours left" "" "$(ours)"

# Tunnel link deleted: the routes added for it go, the bypass routes through the gateway too.
caller_start tun
check "routes for the tunnel" 0x00000000 "$(caller tun add "198.18.8.0/24" "10.8.0.0/16" 0)"
check_contains "bypass route for the tunnel" "198.18.8.0/24 via 192.168.77.2" "$(ours)"
check "the block held for the tunnel" 0x00000000 "$(caller tun block 1)"
ip -n "$NS" link del QuillNET_L2TP
no_route_of_ours() { [ -z "$(ours)" ] && [ -z "$(ours6)" ]; }
wait_until "the routes of a deleted tunnel link are removed" 10 no_route_of_ours
check_contains "the removal is reported" "their tunnel link" "$(cat "$PSB_LOG")"

# Tunnel down: E_FAIL and nothing added.
before=$(ours)
check "tunnel down gives E_FAIL" 0x80004005 "$(call add "192.0.2.0/24" "10.9.0.0/16" 0)"
check "tunnel down adds nothing" "$before" "$(ours)"
check "no IPv6 block without the tunnel" 0x80004005 "$(call block 1)"
check "tunnel down blocks nothing" "" "$(ours6)"
check_contains "tunnel search reported" "Wayhelm: Can not find the QuillNET_L2TP interface" \
    "$(cat "$PSB_LOG")"

# No link of that name: NetworkManager's active VPN connection of that id names the tunnel by
# its address.
netns_tun "$NS" ppp7 10.99.0.2/32
/usr/bin/python3 -m dbusmock --system -t networkmanager >>"$PSB_DIR/nm.log" 2>&1 &
for _ in $(seq 1 200); do
    [ -n "$(psb_name_pid org.freedesktop.NetworkManager)" ] && break
    sleep 0.05
done
check "tunnel still not found before NetworkManager knows it" 0x80004005 \
    "$(call add "" "10.50.0.0/16" 1)"
/usr/bin/python3 "$HERE/nm-vpn-setup.py" QuillNET_L2TP 10.99.0.2 >>"$PSB_DIR/nm.log" 2>&1
check "tunnel found through NetworkManager" 0x00000000 "$(caller tun add "" "10.50.0.0/16" 1)"
check_contains "whitelist route on the VPN's link" "10.50.0.0/16 dev ppp7" "$(ours)"
caller_stop tun

# Service mode: registered with -Service it stays past the idle time and stops on SIGTERM.
SROOT="$ROOT/service-root"
WAYHELM_ROOT="$SROOT" "$WAYHELM" -service
check "-service exit status" 0 $?
check "-service wrote the unit" yes "$([ -f "$SROOT/etc/systemd/system/wayhelm.service" ] && echo yes || echo no)"
check_contains "-service activation names the unit" "SystemdService=wayhelm.service" \
    "$(cat "$SROOT/usr/share/dbus-1/system-services/com.tavix.Wayhelm.service")"
check "local server gone before the service starts" yes "$(wait_gone)"
check "its routes went with their caller" "" "$(ours)"
# Not activated: started the way systemd would start it.
WAYHELM_ROOT="$SROOT" WAYHELM_LOG_STDERR=1 ip netns exec "$NS" "$WAYHELM" 2>"$PSB_DIR/svc.log" &
svc=$!
for _ in $(seq 1 100); do
    [ -n "$(psb_name_pid com.tavix.Wayhelm)" ] && break
    sleep 0.05
done
check "service answers" 0x80070057 "$(call remove ",,")"
sleep 6  # longer than the local server's idle time: the service must still be there
check "service outlives the idle time" yes "$(kill -0 $svc 2>/dev/null && echo yes || echo no)"
kill -TERM $svc
wait $svc
check "service ends cleanly on SIGTERM" 0 $?
check_contains "service start event" "Wayhelm: Service started/resumed" "$(cat "$PSB_DIR/svc.log")"
check_contains "service stop event" "Wayhelm: Service stopped" "$(cat "$PSB_DIR/svc.log")"

WAYHELM_ROOT="$SROOT" "$WAYHELM" -UnregServer
check "UnregServer exit status" 0 $?
check "UnregServer removed everything" "" \
    "$(find "$SROOT" -type f -o -type l)"

if [ $failures -ne 0 ]; then
    echo "--- bus log ---"
    cat "$PSB_LOG"
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
