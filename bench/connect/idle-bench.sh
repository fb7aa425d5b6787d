#!/usr/bin/env bash
# Idle CPU of both programs while connected: `quillnet-cli connect` and the window (`quillnet`,
# under Xvfb, signed in by typing the password as a person would), each connected in turn through
# the simulated dialer with the route service on a private system bus, all inside a network
# namespace (root). No traffic goes through the tunnel: the clock, the rates and the monitor run
# as they do when the user leaves the client alone. CPU is the run time the kernel accounts to the
# process's threads (/proc/PID/task/*/schedstat, nanoseconds), over RUNS windows of SECONDS each
# after a settling pause. Prints one line per program:
#   idle <program> <min> <median> <max>   (percent of one core)
# and, at the end of its windows, its memory:
#   memory <program> <RSS MB> <PSS MB>
# Usage: idle-bench.sh QUILLNET QUILLNET_CLI ORCHSIM WAYHELM SOURCE_DIR [SECONDS] [RUNS]
# Environment: CLOCK_FLOOR=bench/connect/qt_clock_floor and WAKE_FLOOR=bench/connect/wake_floor
# add the lines of those floor programs, measured the same way; CORE_FLOOR=bench/startup/
# qt_core_floor adds the memory of a Qt Core program idle in its event loop.
set -uo pipefail

QUILLNET="$1"
CLI="$2"
ORCHSIM="$3"
WAYHELM="$4"
SRC="$5"
SECONDS_IDLE="${6:-20}"
RUNS="${7:-3}"
LIB="$SRC/tests/integration/lib"
command -v Xvfb >/dev/null && command -v xdotool >/dev/null || { echo "needs Xvfb, xdotool" >&2; exit 77; }

# The connect tests' own start: root, helpers, WORK with a private runtime folder, PIDS and the
# clean-up of processes, bus and namespaces at exit, no proxy.
source "$LIB/connect-test.sh" qn-idle-bench

netns_create NS qni
netns_create GW qnigw
netns_gateway "$NS" "$GW"
ROOT="$WORK/root"
wayhelm_register "$WAYHELM" "$ROOT" || exit 1
wayhelm_action_copy "$ROOT" || exit 1
psb_start "$ROOT/usr/share/dbus-1/system.d" || exit 1
wayhelm_activation "$WAYHELM" "$ROOT" "$NS"
orchsim_start "$WORK/orchsim.out" "$NS" "$ORCHSIM" --scenario "$LIB/connect-scenario.json"
PIDS+=("$ORCHSIM_PID")
orchsim_wait "$WORK/orchsim.out" || { cat "$WORK/orchsim.out" >&2; exit 1; }
deployment_write "$WORK/deployment.conf" "$ORCHSIM_URL"
printf 'delay=0\n' >"$WORK/simdial"
mkdir -p "$WORK/config/Tavix Networks"
printf '[Settings]\nAgreePrivacyPolicy=1\nCustomerId="1001"\nUsername="demo"\n' \
    >"$WORK/config/Tavix Networks/Quillnet.conf"

Xvfb -screen 0 1024x720x24 -nolisten tcp -displayfd 3 3>"$WORK/display" >"$WORK/xvfb.log" 2>&1 &
PIDS+=("$!")
wait_for 20 test -s "$WORK/display" || { cat "$WORK/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(cat "$WORK/display")"

in_ns() {
    ip netns exec "$NS" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME="$WORK" \
        XDG_CONFIG_HOME="$WORK/config" XDG_DATA_HOME="$WORK/data" XDG_RUNTIME_DIR="$WORK/runtime" \
        DISPLAY="$DISPLAY" QT_QPA_PLATFORM=xcb DBUS_SYSTEM_BUS_ADDRESS="$DBUS_SYSTEM_BUS_ADDRESS" \
        QUILLNET_DEPLOYMENT="$WORK/deployment.conf" QUILLNET_SIMDIAL_SCRIPT="$WORK/simdial" "$@"
}
connected() {
    in_ns "$CLI" status --json 2>/dev/null |
        /usr/bin/python3 -c 'import json,sys; o=json.load(sys.stdin); sys.exit(0 if o["state"]=="connected" and o["routes"]=="installed" else 1)' 2>/dev/null
}
client_pid() {
    in_ns "$CLI" status --json | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["pid"])'
}
# Nanoseconds on a CPU of every thread of process $1.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%d", s}'; }
# idle LABEL PID: RUNS windows of SECONDS_IDLE, percent of a core each; prints the summary line.
measure() {
    local label="$1" pid="$2" runs=() i a b
    sleep 3  # the connect's own work settles
    for i in $(seq 1 "$RUNS"); do
        a=$(cpu_ns "$pid")
        sleep "$SECONDS_IDLE"
        b=$(cpu_ns "$pid")
        runs+=("$(awk -v d=$((b - a)) -v s="$SECONDS_IDLE" 'BEGIN {printf "%.4f", d / (s * 1e9) * 100}')")
    done
    printf '%s\n' "${runs[@]}" | sort -g |
        awk -v l="$label" '{v[NR] = $1} END {printf "idle %s %.4f %.4f %.4f\n", l, v[1], v[int((NR + 1) / 2)], v[NR]}'
    memory "$label" "$pid"
}
# memory LABEL PID: resident and proportional set size now (MB).
memory() {
    awk -v l="$1" '/^Rss:/ {r = $2} /^Pss:/ {p = $2} END {printf "memory %s %.1f %.1f\n", l, r / 1024, p / 1024}' \
        "/proc/$2/smaps_rollup"
}

# The command line, connected.
echo demo1234 | in_ns "$CLI" connect --customer-id 1001 --user demo --password-stdin \
    --accept-privacy-policy >"$WORK/cli.out" 2>"$WORK/cli.err" &
CLI_SHELL=$!
PIDS+=("$CLI_SHELL")
wait_for 60 connected || { echo "quillnet-cli did not connect" >&2; cat "$WORK/cli.err" >&2; exit 1; }
pid=$(client_pid)
measure quillnet-cli "$pid"
kill -INT "$pid"
wait "$CLI_SHELL"
wait_for 30 sh -c "! ip -n $NS link show QuillNET_L2TP >/dev/null 2>&1"

# The window, connected.
in_ns "$QUILLNET" >"$WORK/quillnet.out" 2>&1 &
WINDOW_SHELL=$!
PIDS+=("$WINDOW_SHELL")
wait_for 60 sh -c "xdotool search --onlyvisible --name '^QuillNET\$' >/dev/null 2>&1" ||
    { echo "no sign-in dialog" >&2; cat "$WORK/quillnet.out" >&2; exit 1; }
login=$(xdotool search --onlyvisible --name '^QuillNET$' | head -1)
xdotool windowfocus --sync "$login"
xdotool type --delay 50 demo1234
xdotool key Return
wait_for 90 connected || { echo "the window did not connect" >&2; cat "$WORK/quillnet.out" >&2; exit 1; }
pid=$(client_pid)
measure quillnet "$pid"
# Then minimised by its own title button (the second from the right, 41 pixels from the right
# edge at 100 %), as a user leaves it: off screen the clock sleeps.
main=$(xdotool search --onlyvisible --name '^QuillNET$' | head -1)
eval "$(xdotool getwindowgeometry --shell "$main")"
xdotool mousemove --sync $((X + WIDTH - 41)) $((Y + 16)) click 1
measure quillnet-minimised "$pid"
kill -TERM "$pid"
wait "$WINDOW_SHELL"

# The floors, on the same X server: a Qt window that only sets a clock label once a second, and a
# thread that only wakes every two seconds (the monitor's cycle), so the figures above can be
# read against what any program doing that much costs on this machine.
if [ -n "${CLOCK_FLOOR:-}" ]; then
    in_ns "$CLOCK_FLOOR" >"$WORK/floor.out" 2>&1 &
    FLOOR_PID=$!
    PIDS+=("$FLOOR_PID")
    wait_for 30 sh -c "xdotool search --onlyvisible --name '^clock floor\$' >/dev/null 2>&1" ||
        { echo "the clock floor did not show" >&2; cat "$WORK/floor.out" >&2; exit 1; }
    measure qt-clock-floor "$(pgrep -n -x "$(basename "$CLOCK_FLOOR" | cut -c1-15)")"
    kill "$FLOOR_PID"
fi
if [ -n "${CORE_FLOOR:-}" ]; then
    in_ns "$CORE_FLOOR" loop >"$WORK/core-floor.out" 2>&1 &
    FLOOR_PID=$!
    PIDS+=("$FLOOR_PID")
    sleep 3
    memory qt-core-floor "$(pgrep -n -x "$(basename "$CORE_FLOOR" | cut -c1-15)")"
    kill "$FLOOR_PID"
fi
if [ -n "${WAKE_FLOOR:-}" ]; then
    "$WAKE_FLOOR" 2000 &
    FLOOR_PID=$!
    PIDS+=("$FLOOR_PID")
    measure wake-floor-2s "$FLOOR_PID"
    kill "$FLOOR_PID"
fi
