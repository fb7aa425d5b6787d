#!/usr/bin/env bash
# The run command headless, as a newcomer without a screen gets it: scripts/demo.sh with a
# finished build starts the simulator, the private bus, the namespace and the client under Xvfb;
# the client signs in, the tunnel comes up with the route service's routes, traffic flows and
# the screenshots show it; `demo.sh stop` then leaves no namespace, link, route, bus or process.
# Usage: demo-test.sh BUILD_DIR SOURCE_DIR   (root; exits 77 to skip otherwise)
set -uo pipefail

BUILD="$1"
SRC="$2"

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: needs root (network namespaces, a private system bus, polkit files)"
    exit 77
fi

WORK=$(mktemp -d /tmp/qn-demo-test.XXXXXX)
export QN_DEMO_STATE="$WORK/state" QN_DEMO_OUT="$WORK/out" QN_DEMO_HEADLESS=1 \
    QN_DEMO_BUILD_DIR="$BUILD"
DEMO_PID=""
cleanup() {
    if [ -n "$DEMO_PID" ] && kill -0 "$DEMO_PID" 2>/dev/null; then
        bash "$SRC/scripts/demo.sh" stop >/dev/null 2>&1
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT

# shellcheck source=../lib/checks.sh
source "$SRC/tests/integration/lib/checks.sh"
said() { grep -q -- "$1" "$WORK/demo.out"; }
ACTION=/usr/share/polkit-1/actions/com.tavix.wayhelm.policy
action_before=$([ -e "$ACTION" ] && echo present || echo absent)

bash "$SRC/scripts/demo.sh" >"$WORK/demo.out" 2>&1 &
DEMO_PID=$!

wait_until "the demo says it is running" 60 said '^QuillNET demo is running'
wait_until "the tunnel comes up" 120 said '^tunnel up: link QuillNET_L2TP'
wait_until "traffic flows through the tunnel with the route service's routes" 60 \
    said '^traffic flows through the tunnel'
out=$(cat "$WORK/demo.out")
check_contains "the demo account is printed" \
    "customer ID 1001, user name demo, password demo1234" "$out"
check_contains "how to stop is printed" "bash scripts/demo.sh stop" "$out"
check_contains "where the screenshots are is printed" "$WORK/out/screenshots" "$out"
check_contains "fixed host routed through the tunnel" "203.0.113.10 dev QuillNET_L2TP;" "$out"
# The banner's command line reaches the demo's client.
status_cmd=$(sed -n 's/^ *\(XDG_RUNTIME_DIR=[^ ]* [^ ]*quillnet-cli status\)$/\1/p' "$WORK/demo.out")
check_contains "the banner's quillnet-cli status sees the connection" "state:      connected" \
    "$(env $status_cmd 2>&1)"

NS=$(sed -n 's/^  network namespace *\([^,]*\), gateway namespace \(.*\)$/\1/p' "$WORK/demo.out")
GW=$(sed -n 's/^  network namespace *\([^,]*\), gateway namespace \(.*\)$/\2/p' "$WORK/demo.out")
BUS=$(sed -n 's#^  private system bus *unix:path=\([^ ]*\) (pid \([0-9]*\)).*#\1#p' "$WORK/demo.out")
check "namespaces are named" yes "$([ -n "$NS" ] && [ -n "$GW" ] && echo yes || echo no)"
check "the bus socket exists while running" yes "$([ -S "$BUS" ] && echo yes || echo no)"

# Every process of the demo: those in its namespaces, and those it names.
pids=$( (ip netns pids "$NS"; ip netns pids "$GW") 2>/dev/null)
pids+=" $(grep -o '(pid [0-9]*)' "$WORK/demo.out" | tr -dc '0-9 \n')"
group=$(sed -n 's/^  quillnet *process group \([0-9]*\),.*/\1/p' "$WORK/demo.out")
pids+=" $(pgrep -g "$group" 2>/dev/null | tr '\n' ' ')"
wayhelm_seen=no
for pid in $pids; do
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$(readlink -f "$BUILD/bin/wayhelm")" ] && wayhelm_seen=yes
done
check "the route service runs in the namespace" yes "$wayhelm_seen"

wait_until "the newcomer's walk through the window ends on the home page" 120 \
    grep -q 'back to the home page' "$WORK/out/logs/drive.log"
sleep 4 # one more screenshot after the last click: a period of the screenshot loop, not a measure
shots=("$WORK"/out/screenshots/shot-*.png)
check "several screenshots were taken" yes "$([ "${#shots[@]}" -ge 5 ] && echo yes || echo no)"
check "screenshots show the Xvfb screen" "PNG 1024x720" \
    "$(identify -format '%m %wx%h' "$WORK/out/screenshots/latest.png" 2>&1)"
check "the screen changes over the run" yes \
    "$([ "$(md5sum "${shots[@]}" | cut -d' ' -f1 | sort -u | wc -l)" -ge 3 ] && echo yes || echo no)"
mean=$(convert "$WORK/out/screenshots/latest.png" -format '%[fx:int(mean*1000)]' info: 2>/dev/null)
check "a window is drawn on the screen" yes "$([ "${mean:-0}" -gt 50 ] && echo yes || echo no)"

# --- Stop from another shell ----------------------------------------------------------------
stop_out=$(bash "$SRC/scripts/demo.sh" stop 2>&1)
check "demo.sh stop exit status" 0 $?
check_contains "demo.sh stop reports it" "Stopped." "$stop_out"
wait "$DEMO_PID"
check "the demo ends with status 0" 0 $?
DEMO_PID=""
check_contains "the demo says what stayed" "screenshots and logs stay in $WORK/out" \
    "$(tail -2 "$WORK/demo.out")"
check "no namespace is left" "" "$(ip netns list | grep -E "^($NS|$GW)( |$)")"
left=""
for pid in $pids; do
    # A process that is just ending gets a moment to go.
    for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    # A zombie has ended; only its parent's reaping is still to come.
    [ "$(awk '/^State:/ {print $2}' "/proc/$pid/status" 2>/dev/null)" = Z ] && continue
    kill -0 "$pid" 2>/dev/null && left+="$pid:$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) "
done
check "no process is left" "" "$left"
check "the bus socket is gone" no "$([ -e "$BUS" ] && echo yes || echo no)"
check "the state file is gone" no "$([ -e "$QN_DEMO_STATE" ] && echo yes || echo no)"
check "the polkit action is as before" "$action_before" "$([ -e "$ACTION" ] && echo present || echo absent)"
check "no route of ours on the host" "" "$(ip -4 route show proto 171)"
log=$(cat "$WORK/out/logs/quillnet.log" 2>/dev/null)
check_contains "the client's log kept the connection" "Connected" "$log"
check_contains "the client's log kept the routes" "Route added successfully" "$log"
check "no shell error from the demo's scripts" "" \
    "$(grep -h "unbound variable\|syntax error\|command not found" "$WORK/demo.out" "$WORK"/out/logs/*.log)"
check "a second stop finds nothing" "No QuillNET demo is running." \
    "$(bash "$SRC/scripts/demo.sh" stop 2>&1)"

if [ "$failures" -ne 0 ]; then
    echo "--- demo output"
    cat "$WORK/demo.out"
    for f in "$WORK"/out/logs/*; do
        echo "--- $f"
        tail -30 "$f"
    done
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
