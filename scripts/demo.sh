#!/usr/bin/env bash
# Installs what is needed, builds, and runs the product's main job on this machine, with no
# outside service: the orchestrator simulator with a demo account, the route service on a private
# system bus (started on demand by bus activation, authorised by polkitd), and the desktop client
# with the simulated dialer inside a network namespace of its own, with traffic through the tunnel.
#
#   bash scripts/demo.sh          start (as root); Ctrl-C stops
#   bash scripts/demo.sh stop     stops the demo of this checkout running elsewhere
#
# It installs only what it builds and runs (scripts/install-deps.sh --demo); scripts/test.sh
# installs the rest.
#
# Without a display the client runs under Xvfb, the demo signs in and connects by itself, and
# screenshots land in build/demo/screenshots. Stopping removes every process, bus, namespace,
# link and route the demo made; the screenshots and logs stay in build/demo.
#
# Environment (used by the tests): QN_DEMO_BUILD_DIR (use this build, skip installing and
# building), QN_DEMO_HEADLESS=1 (Xvfb even with a display), QN_DEMO_OUT (instead of build/demo),
# QN_DEMO_STATE (the file naming the running demo; by default one per checkout).
set -euo pipefail
cd "$(dirname "$0")/.."
REPO=$(pwd)
STATE="${QN_DEMO_STATE:-/run/quillnet-demo-$(printf '%s' "$REPO" | md5sum | cut -c1-12).pid}"

if [ "${1:-}" = stop ]; then
    if [ ! -s "$STATE" ] || ! pid=$(cat "$STATE") || ! kill -0 "$pid" 2>/dev/null; then
        echo "No QuillNET demo is running."
        rm -f "$STATE"
        exit 0
    fi
    echo "Stopping the QuillNET demo (pid $pid) ..."
    kill -TERM "$pid"
    # Its clean-up disconnects and removes everything; wait for it, bounded.
    timeout 90 tail --pid="$pid" -f /dev/null || true
    if kill -0 "$pid" 2>/dev/null; then
        echo "The demo (pid $pid) did not stop within 90 s." >&2
        exit 1
    fi
    echo "Stopped."
    exit 0
elif [ $# -gt 0 ]; then
    echo "usage: bash scripts/demo.sh [stop]" >&2
    exit 2
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "The demo needs root (a network namespace, a private system bus, a polkit action):" >&2
    echo "    sudo bash scripts/demo.sh" >&2
    exit 1
fi
# The state file names this demo from its first moment (created only if absent, so two starts
# cannot both take it), so that `demo.sh stop` reaches it even while it installs and builds.
claim_state() { (set -C && echo $$ >"$STATE") 2>/dev/null; }
if ! claim_state; then
    if [ -s "$STATE" ] && kill -0 "$(cat "$STATE")" 2>/dev/null; then
        echo "A QuillNET demo is already running (pid $(cat "$STATE")). Stop it with:" >&2
        echo "    bash scripts/demo.sh stop" >&2
        exit 1
    fi
    rm -f "$STATE"
    claim_state || { echo "Cannot write $STATE." >&2; exit 1; }
fi
# Removes the state file only while it still names this demo.
release_state() { [ "$(cat "$STATE" 2>/dev/null)" = "$$" ] && rm -f "$STATE"; }
# A long step runs in the background and is waited for, so a stop ends it at once.
STEP_PID=""
run_step() {
    "$@" &
    STEP_PID=$!
    wait "$STEP_PID"
    local status=$?
    STEP_PID=""
    return "$status"
}
stop_early() {
    trap '' INT TERM
    if [ -n "$STEP_PID" ]; then
        kill -TERM "$STEP_PID" 2>/dev/null
        wait "$STEP_PID" 2>/dev/null
    fi
    release_state
}
trap stop_early EXIT
trap 'exit 0' INT TERM

if [ -n "${QN_DEMO_BUILD_DIR:-}" ]; then
    BIN="$(cd "$QN_DEMO_BUILD_DIR" && pwd)/bin"
else
    run_step bash scripts/install-deps.sh --demo
    echo "Building quillnet, quillnet-cli, wayhelm and orchsim into build/demo ..."
    run_step cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQN_BUILD_TESTS=OFF >/dev/null
    run_step cmake --build build/demo -j"$(nproc)" --target quillnet quillnet-cli wayhelm orchsim
    BIN="$REPO/build/demo/bin"
fi
for program in quillnet quillnet-cli wayhelm orchsim; do
    if [ ! -x "$BIN/$program" ]; then
        echo "$BIN/$program is missing; the build did not produce it." >&2
        exit 1
    fi
done

HEADLESS=no
if [ "${QN_DEMO_HEADLESS:-0}" = 1 ] || [ -z "${DISPLAY:-}" ]; then
    HEADLESS=yes
fi
OUT="${QN_DEMO_OUT:-$REPO/build/demo}"
SHOTS="$OUT/screenshots"
LOGS="$OUT/logs"
rm -rf "$SHOTS" "$LOGS"
mkdir -p "$SHOTS" "$LOGS"

# shellcheck source=../tests/integration/lib/private-system-bus.sh
source "$REPO/tests/integration/lib/private-system-bus.sh"
# shellcheck source=../tests/integration/lib/netns.sh
source "$REPO/tests/integration/lib/netns.sh"
# shellcheck source=../tests/integration/lib/connect-env.sh
source "$REPO/tests/integration/lib/connect-env.sh"
# shellcheck source=../tests/integration/lib/checks.sh
source "$REPO/tests/integration/lib/checks.sh"
# shellcheck source=../tests/integration/lib/session-bus.sh
source "$REPO/tests/integration/lib/session-bus.sh"

WORK=$(mktemp -d /tmp/quillnet-demo.XXXXXX)
chmod 0755 "$WORK"
GUI_PGID=""
XVFB_PID=""
BACKGROUND=()
GROUPS_STARTED=()
STOPPING=no

stop_all() {
    set +e
    [ "$STOPPING" = yes ] && return
    STOPPING=yes
    trap '' INT TERM
    echo
    echo "Stopping: the client, traffic, simulator, route service, bus, display and namespaces ..."
    local pid i
    # The client first, while the route service is still there to take its routes back.
    if [ -n "$GUI_PGID" ]; then
        kill -TERM -- "-$GUI_PGID" 2>/dev/null
        for i in $(seq 1 50); do
            kill -0 -- "-$GUI_PGID" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL -- "-$GUI_PGID" 2>/dev/null
    fi
    for pid in "${GROUPS_STARTED[@]}"; do
        kill -TERM -- "-$pid" 2>/dev/null
    done
    for pid in "${BACKGROUND[@]}"; do
        kill -TERM "$pid" 2>/dev/null
    done
    for pid in "${BACKGROUND[@]}" "${GROUPS_STARTED[@]}"; do
        wait "$pid" 2>/dev/null
    done
    [ -n "$PSB_LOG" ] && cp "$PSB_LOG" "$LOGS/bus-and-wayhelm.log" 2>/dev/null
    psb_stop
    if [ -n "$XVFB_PID" ]; then
        kill -TERM "$XVFB_PID" 2>/dev/null
        wait "$XVFB_PID" 2>/dev/null
    fi
    cp "$WORK/data/quillnet/log" "$LOGS/quillnet.log" 2>/dev/null
    # Deleting the namespaces takes whatever link or route is still in them.
    netns_cleanup
    rm -rf "$WORK"
    release_state
    echo "Stopped. Nothing of the demo is left running; screenshots and logs stay in $OUT"
}
trap stop_all EXIT
# Ctrl-C at the terminal goes to every process of the foreground group: the programs started
# below ignore it (they inherit the ignored signal), so that the bus, the route service and the
# simulator are still there while the clean-up takes the client's routes back; this script alone
# stops, and returns the prompt once the clean-up is done.
trap '' INT
trap 'exit 0' TERM
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY no_proxy

# A namespace for the client with a gateway behind it (so routes around the tunnel have a next
# hop), and the route service's registration under a private root.
netns_create NS qn-demo
netns_create GW qn-demogw
netns_gateway "$NS" "$GW"
ROOT="$WORK/root"
wayhelm_register "$BIN/wayhelm" "$ROOT"
psb_install_polkit_action "$ROOT/usr/share/polkit-1/actions/com.tavix.wayhelm.policy"
psb_start "$ROOT/usr/share/dbus-1/system.d"
wayhelm_activation "$BIN/wayhelm" "$ROOT" "$NS" WAYHELM_LOG_STDERR=1

# The orchestrator simulator, inside the namespace so the client reaches it on loopback there.
orchsim_start "$LOGS/orchsim.log" "$NS" "$BIN/orchsim" --demo
BACKGROUND+=("$ORCHSIM_PID")
if ! orchsim_wait "$LOGS/orchsim.log"; then
    cat "$LOGS/orchsim.log" >&2
    echo "The orchestrator simulator did not start." >&2
    exit 1
fi
BASE="$ORCHSIM_URL"

deployment_write "$WORK/deployment.conf" "$BASE" DefaultIpsecName=kolm DefaultIpsecPassword=kolm \
    DefaultPsk=mantuvelor

# The client's own home: settings, log and runtime folder, and a session bus with no services
# (no keyring: the password is kept in memory for this run, as on a desktop without one).
mkdir -p "$WORK/home" "$WORK/config/Tavix Networks" "$WORK/data" "$WORK/runtime"
chmod 0700 "$WORK/runtime"
session_bus_config "$WORK/session.conf" "$WORK/runtime"

if [ "$HEADLESS" = yes ]; then
    # The demo signs in by itself: consent given, customer ID and user name filled in; the
    # password is typed into the sign-in dialog below.
    printf '[Settings]\nAgreePrivacyPolicy=1\nCustomerId="1001"\nUsername="demo"\n' \
        >"$WORK/config/Tavix Networks/Quillnet.conf"
    chmod 0600 "$WORK/config/Tavix Networks/Quillnet.conf"
    Xvfb -screen 0 1024x720x24 -nolisten tcp -displayfd 3 3>"$WORK/display" \
        >"$LOGS/xvfb.log" 2>&1 &
    XVFB_PID=$!
    if ! wait_for 20 test -s "$WORK/display"; then
        cat "$LOGS/xvfb.log" >&2
        echo "Xvfb did not start." >&2
        exit 1
    fi
    DISPLAY=":$(cat "$WORK/display")"
    XAUTH=""
    # The client runs inside the namespace: wait until the display answers from there (its
    # socket file, as the server's abstract socket belongs to the host's network namespace).
    if ! wait_for 20 ip netns exec "$NS" env -i DISPLAY="$DISPLAY" xdotool getdisplaygeometry \
        >/dev/null 2>&1; then
        {
            echo "The display $DISPLAY does not answer from the namespace $NS."
            ip netns exec "$NS" env -i DISPLAY="$DISPLAY" xdotool getdisplaygeometry
            ls -la /tmp/.X11-unix
            cat "$LOGS/xvfb.log"
        } >&2 2>&1
        exit 1
    fi
else
    XAUTH="${XAUTHORITY:-}"
    if [ -z "$XAUTH" ] && [ -n "${SUDO_USER:-}" ]; then
        XAUTH="$(getent passwd "$SUDO_USER" | cut -d: -f6)/.Xauthority"
    fi
fi

setsid ip netns exec "$NS" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" XDG_DATA_HOME="$WORK/data" \
    XDG_RUNTIME_DIR="$WORK/runtime" DISPLAY="$DISPLAY" XAUTHORITY="$XAUTH" QT_QPA_PLATFORM=xcb \
    DBUS_SYSTEM_BUS_ADDRESS="$DBUS_SYSTEM_BUS_ADDRESS" QUILLNET_DEPLOYMENT="$WORK/deployment.conf" \
    dbus-run-session --config-file="$WORK/session.conf" -- "$BIN/quillnet" \
    >"$LOGS/quillnet.out" 2>&1 &
GUI_PGID=$!

# Traffic: a ping every 0.2 s to a fixed host, which is routed through the tunnel once it is up
# (the simulated peer answers), so both rates move.
ip netns exec "$NS" ping -q -i 0.2 -s 1200 203.0.113.10 >/dev/null 2>&1 &
BACKGROUND+=("$!")

if [ "$HEADLESS" = yes ]; then
    # A screenshot every 3 s (the newest also as latest.png); at most 400 numbered ones.
    setsid bash -c '
        n=0
        while sleep 3; do
            import -display "$1" -window root "$2/.latest.png" 2>/dev/null || continue
            if [ "$n" -lt 400 ]; then
                n=$((n + 1))
                cp "$2/.latest.png" "$2/$(printf "shot-%03d.png" "$n")"
            fi
            mv "$2/.latest.png" "$2/latest.png"
        done' screenshots "$DISPLAY" "$SHOTS" &
    GROUPS_STARTED+=("$!")
    DISPLAY="$DISPLAY" setsid bash "$REPO/scripts/demo-drive.sh" "$NS" demo1234 \
        >"$LOGS/drive.log" 2>&1 &
    GROUPS_STARTED+=("$!")
fi

trap 'exit 0' INT

cat <<TEXT

QuillNET demo is running.
  orchestrator simulator  $BASE (pid $ORCHSIM_PID), inside network namespace $NS
  demo account            customer ID 1001, user name demo, password demo1234
                          (with SMS: user name sms, password sms12345, code 246810)
  private system bus      $DBUS_SYSTEM_BUS_ADDRESS (pid $PSB_PID);
                          wayhelm and polkitd start on demand through bus activation
  network namespace       $NS, gateway namespace $GW
  quillnet                process group $GUI_PGID, simulated dialer (link QuillNET_L2TP), on display $DISPLAY
  traffic                 ping every 0.2 s to 203.0.113.10, routed through the tunnel once it is up
  logs                    $LOGS
  programs                $BIN (quillnet, quillnet-cli, wayhelm, orchsim)
  command line            the client's endpoint is in the demo's runtime folder; ask it with
                          XDG_RUNTIME_DIR=$WORK/runtime $BIN/quillnet-cli status
                          XDG_RUNTIME_DIR=$WORK/runtime $BIN/quillnet-cli disconnect
TEXT
if [ "$HEADLESS" = yes ]; then
    cat <<TEXT
  display                 Xvfb $DISPLAY (pid $XVFB_PID); there is no screen here, so the demo signs
                          in, connects and opens the Log page by itself
  screenshots             $SHOTS  (every 3 s; the newest is latest.png)
                          view them with any image viewer, e.g. copy them to your desktop:
                          scp root@THIS-HOST:$SHOTS/*.png .
                          On a desktop, run the demo with a display (DISPLAY set) to use it yourself.
TEXT
else
    echo "  Sign in with the demo account in the QuillNET window, then press Connect."
fi
cat <<TEXT

Stop: press Ctrl-C here, or run: bash scripts/demo.sh stop

TEXT

# Reports what happens in the namespace until stopped.
TUNNEL_SEEN=no
TRAFFIC_SEEN=no
while kill -0 "$GUI_PGID" 2>/dev/null; do
    if [ "$TUNNEL_SEEN" = no ] && ip -n "$NS" link show QuillNET_L2TP >/dev/null 2>&1; then
        TUNNEL_SEEN=yes
        echo "tunnel up: link QuillNET_L2TP in $NS"
    fi
    if [ "$TUNNEL_SEEN" = yes ] && [ "$TRAFFIC_SEEN" = no ]; then
        routes=$(ip -n "$NS" -4 route show proto 171 2>/dev/null | awk '{print $1, $2, $3}' |
            paste -sd';' | sed 's/;/; /g')
        rx=$(ip netns exec "$NS" cat /sys/class/net/QuillNET_L2TP/statistics/rx_bytes 2>/dev/null || echo 0)
        if [ -n "$routes" ] && [ "${rx:-0}" -gt 0 ]; then
            TRAFFIC_SEEN=yes
            echo "routes from wayhelm: $routes"
            echo "traffic flows through the tunnel ($rx bytes received so far)"
        fi
    fi
    sleep 1 &
    wait $! || true
done
echo "quillnet ended (see $LOGS/quillnet.out)."
