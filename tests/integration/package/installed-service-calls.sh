#!/usr/bin/env bash
# Runs inside a network namespace: a private system bus whose only route-service registration is
# the installed activation file and bus policy, polkitd from its own activation file, and calls
# to the installed route service that this activation starts.
# Usage: installed-service-calls.sh SOURCE_DIR WORK_DIR
set -uo pipefail

SRC="$1"
WORK="$2"
# shellcheck source=../lib/private-system-bus.sh
source "$SRC/tests/integration/lib/private-system-bus.sh"
trap psb_stop EXIT

mkdir -p "$WORK/policy"
ln -s /usr/share/dbus-1/system.d/com.tavix.Wayhelm.conf "$WORK/policy/"
psb_start "$WORK/policy" || exit 1
cp /usr/share/dbus-1/system-services/com.tavix.Wayhelm.service "$PSB_DIR/services/"
cp "$SRC/tests/integration/routesvc/whcall.py" "$PSB_DIR/whcall.py"
chmod 0755 "$PSB_DIR/whcall.py"

status=0
expect() {  # expect DESCRIPTION EXPECTED COMMAND...
    local what="$1" want="$2" got
    shift 2
    got=$("$@" 2>&1)
    if [ "$got" == "$want" ]; then
        echo "ok   - $what"
    else
        echo "FAIL - $what: expected '$want', got '$got'"
        status=1
    fi
}
call() { /usr/bin/python3 "$PSB_DIR/whcall.py" "$@"; }
# `nobody` has no active session: the installed bus policy lets it reach the service, and the
# installed polkit action's defaults refuse it.
as_nobody() {
    runuser -u nobody -- env DBUS_SYSTEM_BUS_ADDRESS="$DBUS_SYSTEM_BUS_ADDRESS" dbus-send --system \
        --print-reply --dest=com.tavix.Wayhelm /com/tavix/Wayhelm/RouterHelper "$@" 2>&1
}

expect "no route service before the first call" "" psb_name_pid com.tavix.Wayhelm
# Routes belong to the connection that added them: one session keeps its connection open while
# the routes are recorded for the caller of this script, then ends.
coproc SESSION { /usr/bin/python3 "$PSB_DIR/whcall.py" session; }
added() {
    local answer=""
    printf 'add\t198.51.100.0/24\t10.0.0.0/8\t0\n' >&"${SESSION[1]}"
    read -r -t 30 answer <&"${SESSION[0]}"
    echo "$answer"
}
expect "root AddRoute through activation" 0x00000000 added
ip -4 route show proto 171 >"$WORK/routes-added"
printf 'exit\n' >&"${SESSION[1]}"
wait "$SESSION_PID" 2>/dev/null
pid=$(psb_name_pid com.tavix.Wayhelm)
expect "the activated service is the installed program" /usr/sbin/wayhelm \
    readlink "/proc/$pid/exe"
introspection=$(as_nobody org.freedesktop.DBus.Introspectable.Introspect)
if [[ "$introspection" == *'interface name="com.tavix.Wayhelm.RouterHelper"'* ]]; then
    echo "ok   - the bus policy lets anyone reach the service"
else
    echo "FAIL - the bus policy lets anyone reach the service: $introspection"
    status=1
fi
expect "polkit refuses a user without an active session" \
    "Error org.freedesktop.DBus.Error.AccessDenied: Not authorized to change routes" \
    as_nobody com.tavix.Wayhelm.RouterHelper.AddRoute string:192.0.2.0/24 string: int32:-1
if [ "$status" -ne 0 ]; then
    echo "--- bus log"
    cat "$PSB_LOG"
fi
exit "$status"
