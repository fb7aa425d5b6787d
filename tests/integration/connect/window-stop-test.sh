#!/usr/bin/env bash
# The window (quillnet) connected, as root inside a network namespace under Xvfb, with the
# real orchestrator simulator, the simulated dialer and the real route service on a private
# system bus with polkitd: quillnet-cli status and status --follow reach it, and SIGTERM ends
# it cleanly (exit status 0, no route of ours and no link left).
# Usage: window-stop-test.sh QUILLNET QUILLNET_CLI ORCHSIM WAYHELM SOURCE_DIR (root; 77 otherwise)
set -uo pipefail

QUILLNET="$1"
CLI="$2"
ORCHSIM="$3"
WAYHELM="$4"
SRC="$5"
LIB="$SRC/tests/integration/lib"

if [ "$(id -u)" -ne 0 ] || ! command -v Xvfb >/dev/null || ! command -v xdotool >/dev/null; then
    echo "SKIP: needs root, Xvfb and xdotool"
    exit 77
fi

# shellcheck source=../lib/connect-test.sh
source "$LIB/connect-test.sh" qn-window-stop

no_link() { ! ip -n "$NS" link show QuillNET_L2TP >/dev/null 2>&1; }

netns_create NS qnw
netns_create GW qnwgw
netns_gateway "$NS" "$GW"
ROOT="$WORK/root"
wayhelm_register "$WAYHELM" "$ROOT" || exit 1
wayhelm_action_copy "$ROOT" || exit 1
psb_start "$ROOT/usr/share/dbus-1/system.d" || exit 1
wayhelm_activation "$WAYHELM" "$ROOT" "$NS" WAYHELM_LOG_STDERR=1
orchsim_start "$WORK/orchsim.out" "$NS" "$ORCHSIM" --scenario "$LIB/connect-scenario.json"
PIDS+=("$ORCHSIM_PID")
orchsim_wait "$WORK/orchsim.out" || { cat "$WORK/orchsim.out"; exit 1; }
deployment_write "$WORK/deployment.conf" "$ORCHSIM_URL"
printf 'delay=0\n' >"$WORK/simdial"

mkdir -p "$WORK/config/Tavix Networks" "$WORK/runtime"
chmod 0700 "$WORK/runtime"
printf '[Settings]\nAgreePrivacyPolicy=1\nCustomerId="1001"\nUsername="demo"\n' \
    >"$WORK/config/Tavix Networks/Quillnet.conf"

Xvfb -screen 0 1024x720x24 -nolisten tcp -displayfd 3 3>"$WORK/display" >"$WORK/xvfb.log" 2>&1 &
PIDS+=("$!")
wait_for 20 test -s "$WORK/display" || { cat "$WORK/xvfb.log"; exit 1; }
export DISPLAY=":$(cat "$WORK/display")"

in_ns() {
    ip netns exec "$NS" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME="$WORK" \
        XDG_CONFIG_HOME="$WORK/config" XDG_DATA_HOME="$WORK/data" XDG_RUNTIME_DIR="$WORK/runtime" \
        DISPLAY="$DISPLAY" QT_QPA_PLATFORM=xcb DBUS_SYSTEM_BUS_ADDRESS="$DBUS_SYSTEM_BUS_ADDRESS" \
        QUILLNET_DEPLOYMENT="$WORK/deployment.conf" QUILLNET_SIMDIAL_SCRIPT="$WORK/simdial" "$@"
}

in_ns "$QUILLNET" >"$WORK/quillnet.out" 2>&1 &
WINDOW_PID=$!  # the shell that waits for quillnet and exits with its status
PIDS+=("$WINDOW_PID")

# Sign in as a person would: the password typed into the sign-in dialog.
window() { xdotool search --onlyvisible --name '^QuillNET$' 2>/dev/null | head -1; }
wait_until "the sign-in dialog shows" 60 sh -c "xdotool search --onlyvisible --name '^QuillNET\$' >/dev/null 2>&1"
login=$(window)
# status --follow against the window: its status now, then each change it reports.
in_ns "$CLI" status --follow --json >"$WORK/follow.out" 2>&1 &
FOLLOW_PID=$!
PIDS+=("$FOLLOW_PID")
xdotool windowfocus --sync "$login"
xdotool type --delay 50 demo1234
xdotool key Return

connected() {
    in_ns "$CLI" status --json 2>/dev/null |
        /usr/bin/python3 -c 'import json,sys; o=json.load(sys.stdin); sys.exit(0 if o["state"]=="connected" and o["routes"]=="installed" else 1)'
}
wait_until "the window is connected with its routes (quillnet-cli status)" 90 connected
status=$(in_ns "$CLI" status --json)
check_contains "status names the window" '"client":"quillnet"' "$status"
check_contains "routes of ours are in the table" "198.18.5.0/24" "$(ours)"
wait_until "status --follow reports the window's routes installed" 30 \
    grep -q '"routes":"installed"' "$WORK/follow.out"
check "status --follow: disconnected while signing in, connecting, connected, the routes" \
    "disconnected connecting connected installed quillnet" "$(/usr/bin/python3 - "$WORK/follow.out" <<'PY'
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
states = [o["state"] for o in lines]
print(states[0], "connecting" if "connecting" in states else "-",
      "connected" if "connected" in states else "-", lines[-1]["routes"],
      " ".join(sorted({o["client"] for o in lines})))
PY
)"
QUILLNET_PID=$(printf '%s' "$status" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["pid"])')
check "the window's process" quillnet "$(cat /proc/"$QUILLNET_PID"/comm)"

kill -TERM "$QUILLNET_PID"
wait "$WINDOW_PID"
check "SIGTERM: exit status 0" 0 $?
wait "$FOLLOW_PID"
check "status --follow ends with the window: exit 0" 0 $?
check "SIGTERM: no route of ours left" "" "$(ours)"
check "SIGTERM: the link is gone" yes "$(no_link && echo yes || echo no)"
# The client asks the route service to remove its routes; the service may already have removed
# them with the tunnel link, so either answer counts.
check_contains "SIGTERM: routes removed through the route service" "Remove Route" \
    "$(cat "$WORK/data/quillnet/log")"
check "status after the end" "No QuillNET client is running." "$(in_ns "$CLI" status)"

if [ "$failures" -ne 0 ]; then
    echo "--- window output"
    cat "$WORK/quillnet.out"
    echo "--- bus and service log"
    cat "$PSB_LOG"
    echo "--- client log"
    cat "$WORK/data/quillnet/log" 2>/dev/null
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
