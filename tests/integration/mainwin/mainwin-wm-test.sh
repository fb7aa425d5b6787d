#!/usr/bin/env bash
# The main window under a real window manager: Xvfb with openbox, the window on the xcb
# platform, looked at from outside with xprop, xwininfo and xdotool.
# Usage: mainwin-wm-test.sh TEST_BINARY
set -uo pipefail

TESTS="$1"

WORK=$(mktemp -d /tmp/qn-mainwin-wm.XXXXXX)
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

# shellcheck source=../lib/checks.sh
source "$(dirname "$0")/../lib/checks.sh"

for tool in openbox xprop xwininfo xdotool xmessage; do
    if ! command -v "$tool" >/dev/null; then
        echo "$tool is missing (bash scripts/install-deps.sh)"
        exit 1
    fi
done

Xvfb -screen 0 1280x900x24 -nolisten tcp -displayfd 3 3>"$WORK/display" >"$WORK/xvfb.log" 2>&1 &
PIDS+=($!)
if ! wait_for 20 test -s "$WORK/display"; then
    echo "Xvfb did not start:"
    cat "$WORK/xvfb.log"
    exit 1
fi
export DISPLAY=":$(cat "$WORK/display")"

# No session bus: nothing else of a desktop joins in (secrets stay in memory).
unset DBUS_SESSION_BUS_ADDRESS
HOME="$WORK" openbox --sm-disable >"$WORK/openbox.log" 2>&1 &
PIDS+=($!)
wm_up() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
if ! wait_for 20 wm_up; then
    echo "the window manager did not start:"
    cat "$WORK/openbox.log"
    exit 1
fi

QT_QPA_PLATFORM=xcb "$TESTS" --gtest_filter="${QN_FILTER:-WindowManager.*}"
