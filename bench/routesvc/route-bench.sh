#!/usr/bin/env bash
# Adds and removes blacklists of 1 000, 10 000 and 100 000 /32 prefixes in a fresh network
# namespace three ways, side by side: through the route service over D-Bus (AddRoute mode -1,
# then RemoveRoute, from one caller), with a minimal batched netlink loader (nl-route-loader.c,
# the kernel's limit: one acknowledgement per 1 000 messages), the same loader asking one
# acknowledgement per message (the way the service once worked) and with `ip -batch`. Each is
# run RUNS times (default 3); prints min/median/max seconds, the ratios of the medians and the
# service's cost per route (ip -batch only up to IP_BATCH_MAX routes, default 100 000; 0 shown
# beyond). A second table puts the processor time of the calls side by side: what the service
# process used (its own work and the kernel's for it, read from its tasks' schedstat) against
# what the loader used (CLOCK_PROCESS_CPUTIME_ID), less bent by other load than wall time.
# Root only.
# Usage: route-bench.sh WAYHELM_BINARY SOURCE_DIR LOADER_BINARY [SIZES...]
set -euo pipefail
WAYHELM="$1"
SRC="$2"
LOADER="$3"
shift 3
SIZES=("$@")
[ $# -eq 0 ] && SIZES=(1000 10000 100000)
RUNS="${RUNS:-3}"
if [ "$(id -u)" -ne 0 ]; then
    echo "needs root" >&2
    exit 77
fi
source "$SRC/tests/integration/lib/private-system-bus.sh"
source "$SRC/tests/integration/lib/netns.sh"
WHCALL="$SRC/tests/integration/routesvc/whcall.py"
source "$SRC/tests/integration/routesvc/route-callers.sh"
ROOT=$(mktemp -d /tmp/wayhelm-bench.XXXXXX)
# The tear-down runs to its end whatever fails in it.
trap 'set +e; caller_stop bench; caller_stop keeper; psb_stop; netns_cleanup; rm -rf "$ROOT"' EXIT

WAYHELM_ROOT="$ROOT" "$WAYHELM" -RegServer
netns_create NS whb
netns_create GW whbgw
netns_gateway "$NS" "$GW"
netns_tun "$NS" QuillNET_L2TP
psb_install_polkit_action "$ROOT/usr/share/polkit-1/actions/com.tavix.wayhelm.policy"
psb_start
psb_add_service com.tavix.Wayhelm \
    "/usr/bin/env WAYHELM_ROOT=$ROOT /usr/sbin/ip netns exec $NS $WAYHELM"
caller_start bench
# Activation and polkitd start are not part of the figures.
caller bench remove ",," >/dev/null
# One route held by a caller of its own for the whole run keeps the same service process up (a
# local server ends 5 s after its last call once it holds nothing, and a call sent to it while it
# ends gets no answer); the loader's turns would otherwise leave it idle that long.
caller_start keeper
[ "$(caller keeper add "198.18.201.1" "" -1)" == 0x00000000 ] || { echo "keeper route failed" >&2; exit 1; }

# The routes of the sizes under test (not the keeper's).
ours() { ip -n "$NS" -4 route show proto 171 | grep -vc '^198\.18\.201\.1 '; }
# The route service's peak and present resident memory (MB), "peak now".
wh_mem() {
    local pid
    pid=$(psb_name_pid com.tavix.Wayhelm)
    awk '/^VmHWM:/ {p = $2} /^VmRSS:/ {r = $2} END {printf "%.1f %.1f", p / 1024, r / 1024}' \
        "/proc/$pid/status" 2>/dev/null
}
read -r _ IDLE_MB <<<"$(wh_mem)"
WH_PID=$(psb_name_pid com.tavix.Wayhelm)
# Nanoseconds the route service's tasks have run so far (as a float: mawk's %d stops at 2^31).
wh_cpu() { cat /proc/"$WH_PID"/task/*/schedstat | awk '{s += $1} END {printf "%.0f", s}'; }
# Seconds between two wh_cpu readings.
cpu_s() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.6f", (b - a) / 1e9}'; }
MEMORY=()
CPU=()
now() { date +%s.%N; }
# min/median/max of the numbers given
stats() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {printf "%.4f %.4f %.4f", v[1], v[int((NR + 1) / 2)], v[NR]}'; }
median() { stats "$@" | awk '{print $2}'; }

printf '%-7s %-6s %-26s %-26s %-26s %-26s %7s %7s %7s %9s\n' routes op "service min/med/max (s)" \
    "loader min/med/max (s)" "ldr ack-each min/med/max" "ip -batch min/med/max (s)" svc/ldr \
    each/ldr svc/ip "svc us/rt"
for n in "${SIZES[@]}"; do
    /usr/bin/python3 - "$n" "$ROOT/add" "$ROOT/del" <<'PY'
import sys
n = int(sys.argv[1])
with open(sys.argv[2], "w") as add, open(sys.argv[3], "w") as rm:
    for i in range(1, n + 1):
        p = "172.%d.%d.%d" % (16 + (i >> 16), (i >> 8) & 255, i & 255)
        add.write("route add %s/32 via 192.168.77.2 dev v0 proto 171\n" % p)
        rm.write("route del %s/32 via 192.168.77.2 dev v0 proto 171\n" % p)
PY
    declare -a s_add=() s_del=() l_add=() l_del=() e_add=() e_del=() i_add=() i_del=()
    declare -a sc_add=() sc_del=() lc_add=() lc_del=()
    for _ in $(seq 1 "$RUNS"); do
        c0=$(wh_cpu)
        read -r hr t <<<"$(caller bench time add "@$n" "" -1)"
        c1=$(wh_cpu)
        [ "$hr" == 0x00000000 ] && [ "$(ours)" -eq "$n" ] || { echo "service add failed: $hr $t" >&2; exit 1; }
        s_add+=("$t")
        sc_add+=("$(cpu_s "$c0" "$c1")")
        # What holding the routes costs, once the call that added them is over.
        if [ "${mem_n:-}" != "$n" ]; then
            read -r _ held <<<"$(wh_mem)"
        fi
        c0=$(wh_cpu)
        read -r hr t <<<"$(caller bench time remove "@$n")"
        c1=$(wh_cpu)
        [ "$hr" == 0x00000000 ] && [ "$(ours)" -eq 0 ] || { echo "service remove failed: $hr" >&2; exit 1; }
        s_del+=("$t")
        sc_del+=("$(cpu_s "$c0" "$c1")")
        # The first run of each size gives the memory figures.
        if [ "${mem_n:-}" != "$n" ]; then
            read -r peak now <<<"$(wh_mem)"
            MEMORY+=("$n $peak $now $held")
            mem_n=$n
        fi
        read -r t c <<<"$(ip netns exec "$NS" "$LOADER" add "$n" 192.168.77.2 v0)"
        l_add+=("$t") lc_add+=("$c")
        [ "$(ours)" -eq "$n" ] || { echo "loader add failed" >&2; exit 1; }
        read -r t c <<<"$(ip netns exec "$NS" "$LOADER" del "$n" 192.168.77.2 v0)"
        l_del+=("$t") lc_del+=("$c")
        [ "$(ours)" -eq 0 ] || { echo "loader del failed" >&2; exit 1; }
        read -r t _ <<<"$(ip netns exec "$NS" "$LOADER" add "$n" 192.168.77.2 v0 each)"
        e_add+=("$t")
        [ "$(ours)" -eq "$n" ] || { echo "loader (ack each) add failed" >&2; exit 1; }
        read -r t _ <<<"$(ip netns exec "$NS" "$LOADER" del "$n" 192.168.77.2 v0 each)"
        e_del+=("$t")
        [ "$(ours)" -eq 0 ] || { echo "loader (ack each) del failed" >&2; exit 1; }
        # ip -batch takes about 100 us a route: beyond IP_BATCH_MAX it is left out.
        if [ "$n" -gt "${IP_BATCH_MAX:-100000}" ]; then
            i_add+=(0) i_del+=(0)
            continue
        fi
        t0=$(now)
        ip -n "$NS" -batch "$ROOT/add"
        t1=$(now)
        [ "$(ours)" -eq "$n" ] || { echo "ip add failed" >&2; exit 1; }
        ip -n "$NS" -batch "$ROOT/del"
        t2=$(now)
        [ "$(ours)" -eq 0 ] || { echo "ip del failed" >&2; exit 1; }
        i_add+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')")
        i_del+=("$(awk -v a="$t1" -v b="$t2" 'BEGIN {print b - a}')")
    done
    for op in add remove; do
        if [ $op == add ]; then
            s=("${s_add[@]}") l=("${l_add[@]}") e=("${e_add[@]}") i=("${i_add[@]}")
        else
            s=("${s_del[@]}") l=("${l_del[@]}") e=("${e_del[@]}") i=("${i_del[@]}")
        fi
        awk -v n="$n" -v op="$op" -v s="$(stats "${s[@]}")" -v l="$(stats "${l[@]}")" \
            -v e="$(stats "${e[@]}")" -v i="$(stats "${i[@]}")" -v sm="$(median "${s[@]}")" \
            -v lm="$(median "${l[@]}")" -v em="$(median "${e[@]}")" \
            -v im="$(median "${i[@]}")" 'BEGIN {
                split(s, a, " "); split(l, b, " "); split(e, d, " "); split(i, c, " ")
                printf "%-7s %-6s %8s/%8s/%8s %8s/%8s/%8s %8s/%8s/%8s %8s/%8s/%8s %7.2f %7.2f %7.2f %9.2f\n",
                    n, op, a[1], a[2], a[3], b[1], b[2], b[3], d[1], d[2], d[3], c[1], c[2], c[3],
                    sm / lm, em / lm, (im > 0 ? sm / im : 0), sm * 1e6 / n}'
    done
    CPU+=("$n add $(median "${sc_add[@]}") $(median "${lc_add[@]}")")
    CPU+=("$n remove $(median "${sc_del[@]}") $(median "${lc_del[@]}")")
done
echo "processor seconds in the call (medians): the service process against the loader"
for c in "${CPU[@]}"; do
    read -r n op sc lc <<<"$c"
    printf '%-7s %-6s service %9.4f  loader %9.4f  svc/ldr %5.2f\n' "$n" "$op" "$sc" "$lc" \
        "$(awk -v a="$sc" -v b="$lc" 'BEGIN {print (b > 0 ? a / b : 0)}')"
done
# One route added and removed by a second caller while the first holds 0 / N routes (the
# largest size asked): what a small call costs beside a large holding.
caller_start probe
declare -a held_sizes=(0 "${SIZES[@]}")
echo "one-route call of a second caller while the first holds N routes (ms, add + remove, min/med/max)"
for held in "${held_sizes[@]}"; do
    if [ "$held" -gt 0 ]; then
        read -r hr t <<<"$(caller bench time add "@$held" "" -1)"
        [ "$hr" == 0x00000000 ] || { echo "service add failed: $hr $t" >&2; exit 1; }
    fi
    one=()
    for _ in $(seq 1 $((RUNS > 5 ? RUNS : 5))); do
        read -r hr ta <<<"$(caller probe time add "198.18.200.1" "" -1)"
        [ "$hr" == 0x00000000 ] || { echo "one-route add failed: $hr" >&2; exit 1; }
        read -r hr tr <<<"$(caller probe time remove "198.18.200.1")"
        [ "$hr" == 0x00000000 ] || { echo "one-route remove failed: $hr" >&2; exit 1; }
        one+=("$(awk -v a="$ta" -v b="$tr" 'BEGIN {print (a + b) * 1000}')")
    done
    printf '%-7s %s\n' "$held" "$(stats "${one[@]}" | awk '{printf "%8.2f/%8.2f/%8.2f", $1, $2, $3}')"
    if [ "$held" -gt 0 ]; then
        read -r hr _ <<<"$(caller bench time remove "@$held")"
        [ "$hr" == 0x00000000 ] || { echo "service remove failed: $hr" >&2; exit 1; }
    fi
done
caller_stop probe
echo "route service memory (MB; idle after its first call: ${IDLE_MB:-?}): peak while the routes were held, resident while held after the call (bytes per held route above idle), retained once removed"
for m in "${MEMORY[@]}"; do
    read -r n peak now held <<<"$m"
    printf '%-7s peak %7s  held %7s (%6.1f B/route)  retained %7s\n' "$n" "$peak" "$held" \
        "$(awk -v h="$held" -v i="${IDLE_MB:-0}" -v n="$n" 'BEGIN {print (h - i) * 1048576 / n}')" "$now"
done
