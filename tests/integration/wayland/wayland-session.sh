#!/usr/bin/env bash
# Runs PROGRAM as a client of a real Wayland compositor: weston with the desktop shell, the CPU
# renderer (so its screenshots hold real pixels) and the screenshot protocol (--debug). Weston
# draws its output into a window of a virtual X server (Xvfb), which gives it a seat with a
# keyboard and a pointer, as every desktop has: Qt 6.4's Wayland client crashes on painting a
# text field when the compositor offers text input but no seat (the headless back end). The program finds the compositor in WAYLAND_DISPLAY (an absolute path, so
# a client with another XDG_RUNTIME_DIR finds it too) and takes a screenshot of the whole
# output with QN_WAYLAND_SHOOT (a command that writes one PNG into the current folder).
# A session bus of its own that activates nothing; no X display.
# Usage: wayland-session.sh PROGRAM [ARGUMENTS...]
set -uo pipefail

WORK=$(mktemp -d /tmp/qn-wayland.XXXXXX)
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

mkdir -m 0700 "$WORK/run"
export XDG_RUNTIME_DIR="$WORK/run"
DISPLAY=":$(cat "$WORK/display")" weston --backend=x11-backend.so --use-pixman --width=1280 \
    --height=900 --socket=wayland-qn --idle-time=0 --no-config --debug \
    --log="$WORK/weston.log" >"$WORK/weston.out" 2>&1 &
PIDS+=($!)
# The program sees no X server: it is a Wayland client only.
unset DISPLAY
if ! wait_for 30 test -S "$XDG_RUNTIME_DIR/wayland-qn"; then
    echo "weston did not start:"
    cat "$WORK/weston.log" "$WORK/weston.out"
    exit 1
fi
export WAYLAND_DISPLAY="$XDG_RUNTIME_DIR/wayland-qn"
# The shell's panel is drawn once its client has connected; a screenshot then shows the desktop.
if ! wait_for 30 sh -c 'cd "$1" && timeout 10 weston-screenshooter' sh "$WORK"; then
    echo "weston takes no screenshot:"
    cat "$WORK/weston.log" "$WORK/weston.out"
    exit 1
fi
export QN_WAYLAND_SHOOT=weston-screenshooter
# What the clients ask of the compositor (each request, as weston's protocol log writes it).
export QN_WAYLAND_PROTOCOL="$WORK/protocol.log"
weston-debug proto -o "$QN_WAYLAND_PROTOCOL" >"$WORK/weston-debug.log" 2>&1 &
PIDS+=($!)
if ! wait_for 20 test -s "$QN_WAYLAND_PROTOCOL"; then
    echo "weston's protocol log did not start:"
    cat "$WORK/weston-debug.log"
    exit 1
fi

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

QT_QPA_PLATFORM=wayland "$@"
rc=$?
if [ $rc -ne 0 ]; then
    echo "--- weston's log"
    tail -n 40 "$WORK/weston.log"
fi
exit $rc
