#!/usr/bin/env bash
# Every benchmark in one run, each figure beside its comparison as a ratio, min/median/max:
#   routes    the route service against the batched netlink loader (one acknowledgement per
#             batch, and one per message as before) and `ip -batch`, adding and removing 10 000,
#             100 000 and 1 000 000 /32 routes (ROUTE_SIZES), with the service's cost per route
#             and its peak and retained memory
#   idle      CPU of quillnet-cli and of the window (shown, then minimised) connected and left
#             alone, against the goal of 0.05 % of one core and against a Qt clock window
#   start-up  `quillnet-cli logout` against a bare Qt Core program; the window's first paint
#             against a Qt hello-world's (both offscreen)
#   masking   secret masking of 1 MB and 10 MB texts against one plain pass over them
#   log page  100 000 lines into the Log page against a plain list
# Root for routes and idle (skipped otherwise). Usage: bench/run-all.sh BUILD_DIR [RUNS]
# (RUNS: runs per figure, default 3; start-up uses 10 at least). Environment: ONLY="startup idle"
# runs those parts alone (routes idle startup masking logpage); BEFORE=OTHER_BUILD_DIR adds the
# idle and start-up figures of another build's quillnet and quillnet-cli (an earlier version);
# BEFORE_WAYHELM=PROGRAM adds the route figures of another route service program.
set -uo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:?usage: run-all.sh BUILD_DIR [RUNS]}" && pwd)
RUNS="${2:-3}"
export RUNS
bin() { find "$BUILD" -type f -name "$1" -perm -u+x | head -1; }
QUILLNET=$(bin quillnet)
CLI=$(bin quillnet-cli)
ORCHSIM=$(bin orchsim)
WAYHELM=$(bin wayhelm)
LOADER=$(bin nl_route_loader)
CORE_FLOOR=$(bin qt_core_floor)
HELLO_FLOOR=$(bin qt_hello_floor)
CLOCK_FLOOR=$(bin qt_clock_floor)
WAKE_FLOOR=$(bin wake_floor)
PROBE=$(find "$BUILD" -name 'libfirst_paint_probe.so' | head -1)
MASK=$(bin qn_mask_bench)
LOGPAGE=$(bin logpage_bench)
for f in QUILLNET CLI ORCHSIM WAYHELM LOADER CORE_FLOOR HELLO_FLOOR CLOCK_FLOOR WAKE_FLOOR PROBE MASK LOGPAGE; do
    [ -n "${!f}" ] || { echo "not built: $f (build the tests and benchmarks into $BUILD)" >&2; exit 1; }
done
# min/median/max of the numbers given
stats() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {printf "%.4f %.4f %.4f", v[1], v[int((NR + 1) / 2)], v[NR]}'; }
root() { [ "$(id -u)" -eq 0 ]; }
want() { [ -z "${ONLY:-}" ] || [[ " $ONLY " == *" $1 "* ]]; }
BEFORE_QUILLNET=""
BEFORE_CLI=""
if [ -n "${BEFORE:-}" ]; then
    BEFORE_QUILLNET=$(find "$BEFORE" -type f -name quillnet -perm -u+x | head -1)
    BEFORE_CLI=$(find "$BEFORE" -type f -name quillnet-cli -perm -u+x | head -1)
fi

if want routes; then
echo "== routes: service vs batched loader vs ip -batch (seconds; ratios of medians; service cost per route)"
if root; then
    # shellcheck disable=SC2086
    bash "$SRC/bench/routesvc/route-bench.sh" "$WAYHELM" "$SRC" "$LOADER" ${ROUTE_SIZES:-10000 100000 1000000}
    if [ -n "${BEFORE_WAYHELM:-}" ]; then
        echo "-- before: $BEFORE_WAYHELM"
        # shellcheck disable=SC2086
        bash "$SRC/bench/routesvc/route-bench.sh" "$BEFORE_WAYHELM" "$SRC" "$LOADER" ${ROUTE_SIZES:-10000 100000 1000000}
    fi
else
    echo "(skipped: needs root)"
fi
echo
fi

if want idle; then
echo "== idle connected: percent of one core over ${IDLE_SECONDS:-20} s windows, against the goal 0.05 % and the floors"
echo "   (qt-clock-floor: a Qt window that only sets a clock label each second; wake-floor-2s: a thread"
echo "   that only wakes every 2 s, the monitor's cycle)"
idle() {
    "$@" bash "$SRC/bench/connect/idle-bench.sh" "$QN" "$QN_CLI" "$ORCHSIM" "$WAYHELM" "$SRC" \
        "${IDLE_SECONDS:-20}" "$RUNS" |
        awk -v tag="$TAG" '/^idle / {printf "%-19s %-7s min %.4f  median %.4f  max %.4f  %%core   median/goal %.2f\n",
                       $2, tag, $3, $4, $5, $4 / 0.05; next} {print}' |
        awk '{print} /^qt-clock-floor/ {f = $6} /^quillnet  / {w = $6} /^memory / {r[$2] = $3; p[$2] = $4}
             END {if (f > 0 && w > 0) printf "quillnet/qt-clock-floor  ratio of medians %.2f\n", w / f
                  if (r["quillnet-cli"] > 0 && r["qt-core-floor"] > 0)
                      printf "memory quillnet-cli/qt-core-floor   RSS ratio %.2f  PSS ratio %.2f\n",
                          r["quillnet-cli"] / r["qt-core-floor"], p["quillnet-cli"] / p["qt-core-floor"]
                  if (r["quillnet"] > 0 && r["qt-clock-floor"] > 0)
                      printf "memory quillnet/qt-clock-floor      RSS ratio %.2f  PSS ratio %.2f\n",
                          r["quillnet"] / r["qt-clock-floor"], p["quillnet"] / p["qt-clock-floor"]}'
}
if root; then
    QN="$QUILLNET" QN_CLI="$CLI" TAG=now idle env CLOCK_FLOOR="$CLOCK_FLOOR" WAKE_FLOOR="$WAKE_FLOOR" \
        CORE_FLOOR="$CORE_FLOOR"
    if [ -n "$BEFORE_CLI" ]; then
        # The floors again, so the earlier build's memory has its ratios too.
        QN="$BEFORE_QUILLNET" QN_CLI="$BEFORE_CLI" TAG=before idle env CLOCK_FLOOR="$CLOCK_FLOOR" \
            CORE_FLOOR="$CORE_FLOOR"
    fi
else
    echo "(skipped: needs root)"
fi
echo
fi

echo
if want startup; then
STARTUP_RUNS=$((RUNS > 10 ? RUNS : 10))
echo "== start-up ($STARTUP_RUNS runs after one warm-up, seconds)"
W=$(mktemp -d /tmp/qn-startup-bench.XXXXXX)
trap 'rm -rf "$W"' EXIT
mkdir -p "$W/config/Tavix Networks" "$W/run"
chmod 0700 "$W/run" "$W/config/Tavix Networks"
printf '[Settings]\nAgreePrivacyPolicy=1\nCustomerId="1001"\nUsername="demo"\n' \
    >"$W/config/Tavix Networks/Quillnet.conf"
printf '[Deployment]\nDiscoveryUrl=http://127.0.0.1:9/a\nDiscoveryBackupUrl=http://127.0.0.1:9/b\nFixedHost1=203.0.113.10\nFixedHost2=203.0.113.11\nDialer=simulated\n' \
    >"$W/deployment.conf"
clean_env() {
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME="$W" XDG_CONFIG_HOME="$W/config" \
        XDG_DATA_HOME="$W/data" XDG_RUNTIME_DIR="$W/run" QT_QPA_PLATFORM=offscreen \
        QUILLNET_DEPLOYMENT="$W/deployment.conf" "$@"
}
# Seconds from the start of the command to its end.
until_exit() {
    local t0=${EPOCHREALTIME/./} t1
    clean_env "$@" >/dev/null 2>&1
    t1=${EPOCHREALTIME/./}
    awk -v d=$((t1 - t0)) 'BEGIN {printf "%.4f", d / 1e6}'
}
# Seconds from the start of the command to the end of its first paint.
until_paint() {
    clean_env QN_T0_US="${EPOCHREALTIME/./}" LD_PRELOAD="$PROBE" "$@" 2>&1 >/dev/null |
        awk '/^first-paint / {printf "%.4f", $2 / 1e6}'
}
compare() {
    local label="$1" ours="$2" floor_label="$3" floor="$4"
    awk -v l="$label" -v o="$ours" -v fl="$floor_label" -v f="$floor" 'BEGIN {
        split(o, a, " "); split(f, b, " ")
        printf "%-28s %8.4f/%8.4f/%8.4f   %-22s %8.4f/%8.4f/%8.4f   ratio of medians %.2f\n",
            l, a[1], a[2], a[3], fl, b[1], b[2], b[3], a[2] / b[2]}'
}
# Ours and its floor run in turns (after one warm-up each), so a machine that gets busier or
# quieter during the series weighs on both alike: sets OURS and FLOOR to min/median/max.
interleaved() {
    local how="$1" ours=() floor=() side=ours a i o=() f=()
    shift
    for a in "$@"; do
        if [ "$a" = "--" ]; then side=floor; elif [ "$side" = ours ]; then ours+=("$a"); else floor+=("$a"); fi
    done
    "$how" "${ours[@]}" >/dev/null
    "$how" "${floor[@]}" >/dev/null
    for i in $(seq 1 "$STARTUP_RUNS"); do
        o+=("$("$how" "${ours[@]}")")
        f+=("$("$how" "${floor[@]}")")
    done
    OURS=$(stats "${o[@]}")
    FLOOR=$(stats "${f[@]}")
}
interleaved until_exit "$CLI" logout -- "$CORE_FLOOR"
compare "quillnet-cli logout" "$OURS" "bare Qt Core program" "$FLOOR"
interleaved until_paint "$QUILLNET" -- "$HELLO_FLOOR"
compare "window to first paint" "$OURS" "Qt hello-world" "$FLOOR"
if [ -n "$BEFORE_CLI" ]; then
    interleaved until_exit "$BEFORE_CLI" logout -- "$CORE_FLOOR"
    compare "before: quillnet-cli logout" "$OURS" "bare Qt Core program" "$FLOOR"
    interleaved until_paint "$BEFORE_QUILLNET" -- "$HELLO_FLOOR"
    compare "before: window first paint" "$OURS" "Qt hello-world" "$FLOOR"
fi
libs() { ldd "$1" | grep -c '=>\|ld-linux'; }
printf 'shared libraries at start: quillnet-cli %d, quillnet %d, Qt Core floor %d, Qt hello-world %d\n' \
    "$(libs "$CLI")" "$(libs "$QUILLNET")" "$(libs "$CORE_FLOOR")" "$(libs "$HELLO_FLOOR")"
if [ -n "$BEFORE_CLI" ]; then
    printf 'before: quillnet-cli %d, quillnet %d\n' "$(libs "$BEFORE_CLI")" "$(libs "$BEFORE_QUILLNET")"
fi
echo
fi

if want masking; then
    echo "== masking (milliseconds; x = ratio to one plain pass over the text)"
    "$MASK" "$((RUNS > 5 ? RUNS : 5))"
    echo
fi

if want logpage; then
    echo "== log page"
    QT_QPA_PLATFORM=offscreen "$LOGPAGE" "$RUNS"
fi
