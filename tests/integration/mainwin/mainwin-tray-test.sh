#!/usr/bin/env bash
# The main window's tray icon on a real X display (Xvfb) with a session bus of its own. With
# "tray", a StatusNotifierWatcher double (python3-dbusmock) stands in for the desktop's
# notification area; with "none" there is none.
# With "notify", a notification service double records what the client announces.
# Usage: mainwin-tray-test.sh TEST_BINARY tray|none|notify
set -uo pipefail

TESTS="$1"
MODE="$2"

WORK=$(mktemp -d /tmp/qn-mainwin-tray.XXXXXX)
PIDS=()
cleanup() {
    local pid
    for pid in "${PIDS[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$WORK"
}
trap cleanup EXIT

# wait_for (a bound against hanging, not a measurement) and session_bus_config.
# shellcheck source=../lib/checks.sh
source "$(dirname "$0")/../lib/checks.sh"
# shellcheck source=../lib/session-bus.sh
source "$(dirname "$0")/../lib/session-bus.sh"

Xvfb -screen 0 1280x900x24 -nolisten tcp -displayfd 3 3>"$WORK/display" >"$WORK/xvfb.log" 2>&1 &
PIDS+=($!)
if ! wait_for 20 test -s "$WORK/display"; then
    echo "Xvfb did not start:"
    cat "$WORK/xvfb.log"
    exit 1
fi
export DISPLAY=":$(cat "$WORK/display")"

# A session bus that activates nothing: no keyring or other desktop service joins in.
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

if [ "$MODE" = tray ]; then
    FILTER='Tray.RegistersRestoresFromClickAndMenuAndExits'
    /usr/bin/python3 -m dbusmock org.kde.StatusNotifierWatcher /StatusNotifierWatcher \
        org.kde.StatusNotifierWatcher >"$WORK/watcher.log" 2>&1 &
    PIDS+=($!)
    watcher_up() {
        dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.kde.StatusNotifierWatcher 2>/dev/null |
            grep -q 'boolean true'
    }
    if ! wait_for 30 watcher_up; then
        echo "the StatusNotifierWatcher double did not start:"
        cat "$WORK/watcher.log"
        exit 1
    fi
    # A host is registered, and items may register.
    /usr/bin/python3 - <<'PY' || exit 1
import dbus
bus = dbus.SessionBus()
mock = dbus.Interface(bus.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher"),
                      "org.freedesktop.DBus.Mock")
mock.AddProperties("org.kde.StatusNotifierWatcher", {
    "IsStatusNotifierHostRegistered": dbus.Boolean(True),
    "ProtocolVersion": dbus.Int32(0),
    "RegisteredStatusNotifierItems": dbus.Array([], signature="s"),
})
mock.AddMethod("org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem", "s", "", "")
mock.AddMethod("org.kde.StatusNotifierWatcher", "RegisterStatusNotifierHost", "s", "", "")
PY
elif [ "$MODE" = notify ]; then
    # A notification service double: it records every Notify call.
    FILTER='Tray.AnnouncesWhileHiddenThroughTheNotificationService:Tray.AnnouncementsSentBackToBackReplaceEachOtherInOrder'
    /usr/bin/python3 -m dbusmock --template notification_daemon >"$WORK/notify.log" 2>&1 &
    PIDS+=($!)
    notify_up() {
        dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null |
            grep -q 'boolean true'
    }
    if ! wait_for 30 notify_up; then
        echo "the notification service double did not start:"
        cat "$WORK/notify.log"
        exit 1
    fi
else
    FILTER='Tray.WithoutANotificationAreaCloseMinimises:Tray.AnnouncingWithoutANotificationServiceBreaksNothing'
fi

# QN_TRAY_DEBUG=FILE records the bus traffic, for looking into a failure.
[ -n "${QN_TRAY_DEBUG:-}" ] && { dbus-monitor --session >"$QN_TRAY_DEBUG" 2>&1 & PIDS+=($!); sleep 1; }
QT_QPA_PLATFORM=xcb "$TESTS" --gtest_filter="$FILTER" --session-bus
