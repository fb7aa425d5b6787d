#!/usr/bin/env bash
# A real L2TP/IPsec tunnel end to end, inside a User-Mode Linux kernel (this machine's kernel
# has no ESP, L2TP or PPP): one boot runs every scenario of guest-scenarios.sh against the real
# strongSwan, xl2tpd, pppd and NetworkManager with its L2TP plugin, with quillnet-cli and the
# quillnet window (on an Xvfb of the guest) as the client and the real route service.
# Usage: uml-tunnel-test.sh QUILLNET_CLI ORCHSIM WAYHELM SOURCE_DIR QUILLNET [PICTURES]
#   PICTURES: the folder that receives the window's pictures (PNG, tunnel-window-*.png);
#   without it they stay with the guest's logs (QN_UML_KEEP).
#   QN_SCENARIOS (optional): a shell pattern of the scenarios to run, e.g. 'whitelist'.
#   QN_UML_KEEP (optional): a folder that receives the guest's logs and figures.
# Exits 77 (skipped) without root, without the user-mode-linux package, or when the stack's own
# reference dial (nmcli connection up, no product involved) cannot bring the tunnel up within
# NetworkManager's budget on this machine now; a product failure after it succeeded fails.
set -uo pipefail
CLI=$(readlink -f "$1")
ORCHSIM=$(readlink -f "$2")
WAYHELM=$(readlink -f "$3")
SRC=$(readlink -f "$4")
WINDOW=$(readlink -f "${5:-}")
PICTURES=${6:-}

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: the tunnel test needs root"
    exit 77
fi
UML=$(command -v linux.uml || true)
if [ -z "$UML" ] || [ ! -d /usr/lib/uml/modules ]; then
    echo "SKIP: user-mode-linux is not installed (scripts/install-deps.sh installs it)"
    exit 77
fi
for tool in xl2tpd pppd NetworkManager nmcli swanctl modprobe /usr/lib/ipsec/charon \
    /usr/lib/NetworkManager/nm-l2tp-service Xvfb xdotool; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool is not installed (scripts/install-deps.sh installs it)"
        exit 77
    fi
done

WORK=$(mktemp -d /tmp/qn-uml.XXXXXX)
mkdir -p "$WORK/out" "$WORK/uml"
UML_PID=""
cleanup() {
    if [ -n "$UML_PID" ] && kill -0 "$UML_PID" 2>/dev/null; then
        # The kernel and its helper processes form one process group of their own.
        kill -KILL -- "-$UML_PID" 2>/dev/null
        wait "$UML_PID" 2>/dev/null
    fi
    if [ -n "${QN_UML_KEEP:-}" ]; then
        mkdir -p "$QN_UML_KEEP"
        cp -r "$WORK/out/." "$QN_UML_KEEP/"
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# One CPU for the guest, at a raised priority: its timers are steadier there, and NetworkManager's
# 10 s for the L2TP plugin's Connect call (spent on a dozen process starts of a third of a second
# each in this kernel) are less at the mercy of whatever else the host runs.
cpus=$(nproc)
cpu=$((cpus - 1))
echo "host load before the boot: $(cut -d' ' -f1-3 /proc/loadavg) on $cpus CPUs; guest on CPU $cpu"

start=$(date +%s.%N)
# setsid: the kernel and its helper processes form a process group of their own.
setsid nice -n -10 taskset -c "$cpu" "$UML" mem=1G root=/dev/root rootfstype=hostfs rootflags=/ ro \
    init="$SRC/tests/integration/tunnel/guest-init.sh" quiet \
    con0=null,fd:1 con=null ssl=null uml_dir="$WORK/uml" umid=qn-tunnel \
    QN_SRC="$SRC" QN_OUT="$WORK/out" QN_CLI="$CLI" QN_ORCHSIM="$ORCHSIM" QN_WAYHELM="$WAYHELM" \
    QN_WINDOW="$WINDOW" \
    QN_SCENARIOS="${QN_SCENARIOS:-}" QN_HOST_LOAD="$(cut -d' ' -f1 /proc/loadavg)" </dev/null >"$WORK/out/console" 2>&1 &
UML_PID=$!
# setsid gave the guest a scheduling group of its own (the kernel's automatic grouping by
# session), and groups share a CPU evenly whatever their processes' nice values: the group
# itself gets the raised priority, or a build in another session takes half the guest's CPU.
# That group exists once setsid has made the session: until then the process is still in this
# script's group, which must keep its own share.
for _ in $(seq 1 50); do
    read -r stat <"/proc/$UML_PID/stat" 2>/dev/null || break
    read -ra fields <<<"${stat##*) }"
    if [ "${fields[3]}" = "$UML_PID" ]; then  # its session is its own
        echo -10 >"/proc/$UML_PID/autogroup" 2>/dev/null || true
        break
    fi
    sleep 0.1
done
echo "the guest's scheduling group: $(cat "/proc/$UML_PID/autogroup" 2>/dev/null || echo none)"
# The guest powers itself off at the end; this bound only catches a guest that hangs.
limit=${QN_UML_TIMEOUT:-1380}
for _ in $(seq 1 "$limit"); do
    kill -0 "$UML_PID" 2>/dev/null || break
    [ -e "$WORK/out/guest-rc" ] && break
    sleep 1
done
for _ in $(seq 1 20); do
    kill -0 "$UML_PID" 2>/dev/null || break
    sleep 0.5
done
if kill -0 "$UML_PID" 2>/dev/null; then
    echo "the guest did not end within ${limit}s"
    kill -KILL -- "-$UML_PID" 2>/dev/null
fi
wait "$UML_PID" 2>/dev/null
UML_PID=""
# The window's pictures: X window dumps of the guest's screen, each with the window's rectangle
# on it, made into PNG files here (on the host, out of the guest's CPU).
if [ -d "$WORK/out/window" ]; then
    pictures=${PICTURES:-$WORK/out/window}
    mkdir -p "$pictures"
    made=0
    for dump in "$WORK"/out/window/*.xwd; do
        [ -e "$dump" ] || continue
        name=$(basename "$dump" .xwd)
        rect=$(cat "${dump%.xwd}.crop" 2>/dev/null)
        crop=()
        [[ "$rect" =~ ^[0-9]+x[0-9]+\+[0-9]+\+[0-9]+$ ]] && crop=(-crop "$rect" +repage)
        picture="$pictures/tunnel-window-$name.png"
        if convert "xwd:$dump" "${crop[@]}" "png:$picture"; then
            made=$((made + 1))
            # Black nearly all over: taken before the window had painted.
            if [ "$(convert "$picture" -format '%[fx:mean < 0.05]' info:)" = 1 ]; then
                echo "note: the picture $name is black nearly all over (not painted yet)"
            fi
        fi
        rm -f "$dump"
    done
    echo "the window's pictures ($made): $pictures/tunnel-window-*.png"
fi
echo "--- the guest's console"
tr -d '\r' <"$WORK/out/console"
wall=$(echo "$(date +%s.%N) - $start" | bc)
echo "host load after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "--- scenarios"
cat "$WORK/out/scenarios" 2>/dev/null
echo "--- figures"
cat "$WORK/out/figures" 2>/dev/null
printf 'wall time of the boot with every scenario: %.1f s\n' "$wall"
rc=$(cat "$WORK/out/guest-rc" 2>/dev/null || echo none)
if [ "$rc" = 77 ] && [ -s "$WORK/out/skip" ]; then
    echo "SKIP: $(tr '\n' ' ' <"$WORK/out/skip")"
    exit 77
fi
if [ "$rc" != 0 ]; then
    echo "the guest's run ended with status $rc"
    for f in "$WORK"/out/logs/*; do
        [ -e "$f" ] || continue
        echo "--- $(basename "$f") (tail)"
        tail -60 "$f"
    done
    exit 1
fi
echo "all scenarios passed"
