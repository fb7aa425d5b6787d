#!/usr/bin/env bash
# An upgrade of the installed package while quillnet-cli is connected, as root: the package is
# built with cpack from the build folder and installed with dpkg; the installed quillnet-cli
# connects in a network namespace (the real orchestrator simulator, the simulated dialer) through
# the installed route service, activated on a private system bus with polkitd from the installed
# activation file and bus policy. Then dpkg installs the same package under a higher version.
# Its postinst restarts the running route service as on a machine booted with systemd: for the
# upgrade, /run/systemd/system exists in a mount namespace of its own, the machine's policy-rc.d
# (which may forbid every start) is replaced there by one that allows, and `systemctl` is a double
# that records its calls and, for try-restart of an active wayhelm.service, does what systemd does
# with the unit: SIGTERM to the process holding the bus name, then the unit's ExecStart.
# Checked: the old process (running a program dpkg replaced) ended and a new one runs the
# installed program; the client said its routes were being restored and installed its routes and
# the IPv6 block again; quillnet-cli status says so; the stop afterwards leaves no route; purge.
# The time from the old service's end to routes and block back is printed, not asserted.
# Usage: package-upgrade-test.sh BUILD_DIR ORCHSIM SOURCE_DIR   (root; exits 77 to skip otherwise)
set -uo pipefail

BUILD="$1"
ORCHSIM="$2"
SRC="$3"
LIB="$SRC/tests/integration/lib"

if [ "$(id -u)" -eq 0 ] && dpkg-query -W -f='${Status}' quillnet 2>/dev/null | grep -q installed; then
    echo "SKIP: a quillnet package is installed on this machine; it is not touched"
    exit 77
fi
# shellcheck source=../lib/connect-test.sh
source "$LIB/connect-test.sh" qn-upgrade

INSTALLED=no
purge_then_cleanup() {
    if [ "$INSTALLED" = yes ]; then
        dpkg --purge quillnet >/dev/null 2>&1 || true
    fi
    cleanup
}
trap purge_then_cleanup EXIT

now_ms() { date +%s%3N; }
running() { kill -0 "$CLI_PID" 2>/dev/null; }
blocked6() { ip -n "$NS" -6 route show type unreachable | grep '^unreachable ::/1' >/dev/null; }

# --- The package, and the same package under a higher version ---------------------------------
(cd "$BUILD" && cpack -G DEB -B "$WORK/pkg" >"$WORK/cpack.log" 2>&1)
check "cpack exit status" 0 $?
DEB=$(ls "$WORK"/pkg/quillnet_*.deb 2>/dev/null | head -1)
if [ -z "$DEB" ]; then
    cat "$WORK/cpack.log"
    echo "no package was built"
    exit 1
fi
VERSION=$(dpkg-deb -f "$DEB" Version)
NEXT="$VERSION+1"
dpkg-deb -R "$DEB" "$WORK/next"
sed -i "s/^Version: .*/Version: $NEXT/" "$WORK/next/DEBIAN/control"
dpkg-deb --root-owner-group -b "$WORK/next" "$WORK/quillnet_next.deb" >/dev/null
check "the higher version is a newer package" 0 \
    "$(dpkg --compare-versions "$NEXT" gt "$VERSION"; echo $?)"

INSTALLED=yes
dpkg -i "$DEB" >"$WORK/dpkg-i.log" 2>&1
check "dpkg -i exit status" 0 $?
CLI=/usr/bin/quillnet-cli

# --- Connected through the installed route service --------------------------------------------
netns_create NS qnup
netns_create GW qnupgw
netns_gateway "$NS" "$GW"
ip netns exec "$NS" sysctl -qw net.ipv6.conf.all.disable_ipv6=0 2>/dev/null || true

mkdir -p "$WORK/policy"
ln -s /usr/share/dbus-1/system.d/com.tavix.Wayhelm.conf "$WORK/policy/"
psb_start "$WORK/policy" || exit 1
# The installed activation file, its program started inside the namespace.
sed "s|^Exec=|Exec=/usr/sbin/ip netns exec $NS |" \
    /usr/share/dbus-1/system-services/com.tavix.Wayhelm.service \
    >"$PSB_DIR/services/com.tavix.Wayhelm.service"
service_pid() { psb_name_pid com.tavix.Wayhelm; }

printf '%s\n' '{"accounts": [{"customerId": "1001", "accountName": "demo", "password": "demo1234"}],
  "connect": {"vgwIp": "198.51.100.7", "publicIp": "203.0.113.50", "checkRepeatTimes": 5,
    "readyAfterPolls": 1, "specialCaseCode": 0, "ipsecName": "t-ipsec",
    "ipsecPassword": "t-ipsec-pass", "psk": "t-psk"},
  "routeInfo": {"ipSetMode": 1, "whiteIpSet": [], "blackIpSet": ["198.18.5.0/24"]}}' \
    >"$WORK/scenario.json"
orchsim_start "$WORK/orchsim.out" "$NS" "$ORCHSIM" --scenario "$WORK/scenario.json"
PIDS+=("$ORCHSIM_PID")
orchsim_wait "$WORK/orchsim.out" || exit 1
deployment_write "$WORK/deployment.conf" "$ORCHSIM_URL"
printf 'delay=0\n' >"$WORK/simdial"

OUT="$WORK/out"
LOG="$WORK/data/quillnet/log"
client_env=(env XDG_CONFIG_HOME="$WORK/config" XDG_DATA_HOME="$WORK/data"
    XDG_RUNTIME_DIR="$WORK/runtime" HOME="$WORK")
echo demo1234 | ip netns exec "$NS" "${client_env[@]}" QUILLNET_DEPLOYMENT="$WORK/deployment.conf" \
    QUILLNET_SIMDIAL_SCRIPT="$WORK/simdial" "$CLI" connect --customer-id 1001 --user demo \
    --password-stdin --accept-privacy-policy >"$OUT" 2>"$WORK/out.err" &
CLI_PID=$!
PIDS+=("$CLI_PID")
wait_until "connected as the default route" 60 grep -q '^state: connected' "$OUT"
wait_until "routes installed" 30 grep -q '^routes: installed' "$OUT"
wait_until "IPv6 blocked" 20 blocked6
routes=$(ours)
echo "$routes"
check "routes of ours are there" yes "$([ -n "$routes" ] && echo yes || echo no)"
old=$(service_pid)
check "the installed route service runs" /usr/sbin/wayhelm "$(readlink "/proc/$old/exe" 2>&1)"

# --- The upgrade ------------------------------------------------------------------------------
FAKE="$WORK/fakebin"
mkdir -p "$FAKE"
cat >"$FAKE/systemctl" <<EOF
#!/bin/bash
# systemctl as the postinst meets it on a systemd machine, for wayhelm.service only.
echo "\$*" >>"$WORK/systemctl.calls"
args=()
for a in "\$@"; do case "\$a" in -*) ;; *) args+=("\$a") ;; esac; done
[ "\${args[0]:-}" = try-restart ] && [ "\${args[1]:-}" = wayhelm.service ] || exit 0
owner() {
    dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \\
        org.freedesktop.DBus.GetConnectionUnixProcessID string:com.tavix.Wayhelm 2>/dev/null |
        awk '/uint32/ {print \$2}'
}
pid=\$(owner)
[ -n "\$pid" ] || exit 0
echo "stopping \$pid" >>"$WORK/systemctl.calls"
kill -TERM "\$pid"
for i in \$(seq 1 200); do kill -0 "\$pid" 2>/dev/null || break; sleep 0.05; done
kill -0 "\$pid" 2>/dev/null && kill -KILL "\$pid"
date +%s%3N >"$WORK/stopped-at"
# A caller's request may have activated the new program already, as systemd would start the
# unit for it; otherwise the unit's ExecStart runs now.
if [ -z "\$(owner)" ]; then
    exec_start=\$(sed -n 's/^ExecStart=//p' /usr/lib/systemd/system/wayhelm.service)
    setsid /usr/sbin/ip netns exec "$NS" \$exec_start </dev/null >>"$WORK/restarted.log" 2>&1 &
fi
for i in \$(seq 1 200); do [ -n "\$(owner)" ] && exit 0; sleep 0.05; done
exit 1
EOF
printf '#!/bin/sh\nexit 0\n' >"$FAKE/policy-rc.d"
chmod 0755 "$FAKE/systemctl" "$FAKE/policy-rc.d"
cp "$OUT" "$OUT.before-upgrade"
# Times the restore while dpkg goes on with its work: from the old service's end to the same
# routes and the IPv6 block back.
watch_restore() {
    until [ -s "$WORK/stopped-at" ]; do sleep 0.05; done
    until [ "$(ours)" = "$routes" ] && blocked6; do sleep 0.05; done
    now_ms >"$WORK/back-at"
}
watch_restore &
PIDS+=($!)
ip netns exec "$NS" unshare -m --propagation private sh -c '
    mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system || exit 1
    if [ -e /usr/sbin/policy-rc.d ]; then mount --bind "$1/policy-rc.d" /usr/sbin/policy-rc.d || exit 1; fi
    PATH="$1:$PATH" exec dpkg -i "$2"' upgrade "$FAKE" "$WORK/quillnet_next.deb" \
    >"$WORK/dpkg-upgrade.log" 2>&1
check "dpkg -i of the higher version exit status" 0 $?
check "the higher version is installed" "$NEXT" "$(dpkg-query -W -f='${Version}' quillnet)"
check_contains "the postinst asked systemd to restart a running service" \
    "try-restart wayhelm.service" "$(cat "$WORK/systemctl.calls" 2>/dev/null)"
check "the old route service ended" no "$(kill -0 "$old" 2>/dev/null && echo yes || echo no)"
check_contains "the restart stopped it" "stopping $old" "$(cat "$WORK/systemctl.calls" 2>/dev/null)"

wait_until "the same routes are back" 20 sh -c "[ \"\$(ip -n $NS -4 route show proto 171)\" = '$routes' ]"
wait_until "the IPv6 block is back" 20 blocked6
if wait_for 20 test -s "$WORK/back-at" && [ -s "$WORK/stopped-at" ]; then
    echo "figure: routes and IPv6 block back $(($(cat "$WORK/back-at") - $(cat "$WORK/stopped-at"))) ms after the old route service ended"
fi
new=$(service_pid)
check "a new route service" yes "$([ -n "$new" ] && [ "$new" != "$old" ] && echo yes || echo no)"
check "it runs the upgraded program, not a replaced one" /usr/sbin/wayhelm \
    "$(readlink "/proc/$new/exe" 2>&1)"
wait_until "the client installed its routes again" 20 at_least '^routes: installed' "$OUT" 2
check_contains "meanwhile it said the routes were being restored" "routes: being restored" \
    "$(diff "$OUT.before-upgrade" "$OUT")"
status=$(ip netns exec "$NS" "${client_env[@]}" "$CLI" status --json 2>&1)
check_contains "status: routes installed" '"routes":"installed"' "$status"
check_contains "status: IPv6 blocked" '"ipv6":"blocked"' "$status"
check "quillnet-cli connect still running" yes "$(running && echo yes || echo no)"

kill -INT "$CLI_PID"
wait "$CLI_PID"
check "quillnet-cli connect stopped" 0 $?
check "no route of ours left" "" "$(ours)"
check "no IPv6 block left" no "$(blocked6 && echo yes || echo no)"

dpkg --purge quillnet >"$WORK/dpkg-purge.log" 2>&1
check "dpkg --purge exit status" 0 $?
INSTALLED=no

if [ "$failures" -ne 0 ]; then
    for f in dpkg-upgrade.log systemctl.calls restarted.log out out.err; do
        echo "--- $f"
        cat "$WORK/$f" 2>/dev/null
    done
    echo "--- bus and service log"
    cat "$PSB_LOG"
    echo "--- client log"
    tail -40 "$LOG"
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
