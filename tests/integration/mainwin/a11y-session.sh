#!/usr/bin/env bash
# Runs PROGRAM on a real X display (Xvfb) with a session bus and an accessibility bus of its own
# and an AT-SPI listener that records what a screen reader receives. The program finds the
# recording in QN_ATSPI_EVENTS (one JSON object a line; "ready" first).
# Usage: a11y-session.sh PROGRAM [ARGUMENTS...]
set -uo pipefail

WORK=$(mktemp -d /tmp/qn-a11y.XXXXXX)
PIDS=()
cleanup() {
    local i
    for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
        kill "${PIDS[$i]}" 2>/dev/null || true
        wait "${PIDS[$i]}" 2>/dev/null || true
    done
    rm -rf "$WORK"
}
trap cleanup EXIT

HERE="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=../lib/checks.sh
source "$HERE/../lib/checks.sh"
# shellcheck source=../lib/session-bus.sh
source "$HERE/../lib/session-bus.sh"

Xvfb -screen 0 1280x900x24 -nolisten tcp -displayfd 3 3>"$WORK/display" >"$WORK/xvfb.log" 2>&1 &
PIDS+=($!)
if ! wait_for 20 test -s "$WORK/display"; then
    echo "Xvfb did not start:"
    cat "$WORK/xvfb.log"
    exit 1
fi
export DISPLAY=":$(cat "$WORK/display")"

session_bus_config "$WORK/session.conf" "$WORK"
dbus-daemon --config-file="$WORK/session.conf" --nofork --print-address=3 3>"$WORK/bus" \
    >"$WORK/bus.log" 2>&1 &
PIDS+=($!)
if ! wait_for 20 test -s "$WORK/bus"; then
    echo "the session bus did not start:"
    cat "$WORK/bus.log"
    exit 1
fi
DBUS_SESSION_BUS_ADDRESS=$(head -1 "$WORK/bus")
export DBUS_SESSION_BUS_ADDRESS

# The accessibility bus and its registry, as a desktop session with a screen reader has them.
/usr/libexec/at-spi-bus-launcher --launch-immediately >"$WORK/a11y-bus.log" 2>&1 &
PIDS+=($!)
a11y_bus_up() {
    dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress \
        2>/dev/null | grep -q unix
}
if ! wait_for 30 a11y_bus_up; then
    echo "the accessibility bus did not start:"
    cat "$WORK/a11y-bus.log"
    exit 1
fi
dbus-send --session --type=method_call --dest=org.a11y.Bus /org/a11y/bus \
    org.freedesktop.DBus.Properties.Set string:org.a11y.Status string:IsEnabled \
    variant:boolean:true

export QN_ATSPI_EVENTS="$WORK/events.jsonl"
/usr/bin/python3 "$HERE/atspi-listen.py" "$QN_ATSPI_EVENTS" >"$WORK/listener.log" 2>&1 &
PIDS+=($!)
if ! wait_for 30 grep -q '"ready"' "$QN_ATSPI_EVENTS"; then
    echo "the AT-SPI listener did not start:"
    cat "$WORK/listener.log"
    exit 1
fi

QT_QPA_PLATFORM=xcb QT_ACCESSIBILITY=1 QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$@"
rc=$?
if [ $rc -ne 0 ] && [ -n "${QN_ATSPI_KEEP:-}" ]; then
    cp "$QN_ATSPI_EVENTS" "$QN_ATSPI_KEEP"
fi
exit $rc
