#!/usr/bin/env bash
# Plays the newcomer on a display nobody looks at (the demo under Xvfb): types the demo password
# into the sign-in dialog, waits for the main window and its tunnel, leaves the home page with its
# rates in view, then opens the Log page and goes back home.
# Usage: DISPLAY=:N demo-drive.sh NAMESPACE PASSWORD
set -uo pipefail
NS="$1"
PASSWORD="$2"

# The main window's controls at 100 % scale, from its top-left corner.
NAV_HOME=(85 190)
NAV_LOG=(85 277)
CONNECT=(516 177)

# window TITLE [NOT_ID]: a visible window of that title, other than NOT_ID (both of the
# client's windows are titled "QuillNET").
window() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | grep -vx "${2:-none}" | head -1; }
# pause SECONDS: a sleep that a TERM ends at once.
pause() {
    sleep "$1" &
    wait $!
}
trap 'kill ${!:-} 2>/dev/null; exit 0' TERM
# wait_window TITLE SECONDS [NOT_ID]: prints the window id once it shows.
wait_window() {
    local i w
    for i in $(seq 1 $(($2 * 5))); do
        w=$(window "$1" "${3:-}")
        if [ -n "$w" ]; then
            echo "$w"
            return 0
        fi
        pause 0.2
    done
    return 1
}
click() {  # click WINDOW X Y
    xdotool mousemove --window "$1" "$2" "$3" click 1
}
tunnel_up() { ip -n "$NS" link show QuillNET_L2TP >/dev/null 2>&1; }

if ! login=$(wait_window QuillNET 60); then
    echo "the sign-in dialog did not show"
    exit 1
fi
echo "sign-in dialog $login: typing the password"
pause 2
xdotool windowfocus --sync "$login"
xdotool type --delay 60 "$PASSWORD"
pause 1
xdotool key Return

if ! main=$(wait_window QuillNET 60 "$login"); then
    echo "the main window did not show (sign-in failed?)"
    exit 1
fi
echo "main window $main"
for _ in $(seq 1 150); do
    tunnel_up && break
    pause 0.2
done
if ! tunnel_up; then
    echo "no tunnel after 30 s: pressing Connect"
    click "$main" "${CONNECT[@]}"
fi
pause 20
echo "opening the Log page"
click "$main" "${NAV_LOG[@]}"
pause 12
echo "back to the home page"
click "$main" "${NAV_HOME[@]}"
