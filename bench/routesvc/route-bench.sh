#!/usr/bin/env bash
# Adds and removes blacklists of 10 000 and 100 000 /32 prefixes through the route service over
# D-Bus (AddRoute mode -1, RemoveRoute) in a network namespace, and side by side the same routes
# with `ip -batch`. Prints both times and their ratio. Root only.
# Usage: route-bench.sh WAYHELM_BINARY SOURCE_DIR [SIZES...]
set -euo pipefail
WAYHELM="$1"
SRC="$2"
shift 2
SIZES=("${@:-10000}")
[ $# -eq 0 ] && SIZES=(10000 100000)
if [ "$(id -u)" -ne 0 ]; then
    echo "needs root" >&2
    exit 77
fi
source "$SRC/tests/integration/lib/private-system-bus.sh"
source "$SRC/tests/integration/lib/netns.sh"
ROOT=$(mktemp -d /tmp/wayhelm-bench.XXXXXX)
trap 'psb_stop; netns_cleanup; rm -rf "$ROOT"' EXIT

WAYHELM_ROOT="$ROOT" "$WAYHELM" -RegServer
netns_create NS whb
netns_create GW whbgw
netns_gateway "$NS" "$GW"
netns_tun "$NS" QuillNET_L2TP
psb_install_polkit_action "$ROOT/usr/share/polkit-1/actions/com.tavix.wayhelm.policy"
psb_start
psb_add_service com.tavix.Wayhelm \
    "/usr/bin/env WAYHELM_ROOT=$ROOT /usr/sbin/ip netns exec $NS $WAYHELM"
CALL="$SRC/tests/integration/routesvc/whcall.py"
timed() { WHCALL_TIME=1 /usr/bin/python3 "$CALL" "$@" 2>&1 >/dev/null | tail -1; }
# Activation and polkitd start are not part of the figures.
/usr/bin/python3 "$CALL" remove ",," >/dev/null || true

now() { date +%s.%N; }
printf '%-8s %-7s %12s %12s %8s %16s\n' prefixes op "service (s)" "ip -batch (s)" ratio "service us/route"
for n in "${SIZES[@]}"; do
    /usr/bin/python3 - "$n" "$ROOT/add" "$ROOT/del" <<'PY'
import sys
n = int(sys.argv[1])
with open(sys.argv[2], "w") as add, open(sys.argv[3], "w") as rm:
    for i in range(1, n + 1):
        p = "172.%d.%d.%d" % (16 + (i >> 16), (i >> 8) & 255, i & 255)
        add.write("route add %s/32 via 192.168.77.2 dev v0\n" % p)
        rm.write("route del %s/32 via 192.168.77.2 dev v0\n" % p)
PY
    svc_add=$(timed add "@$n" "" -1)
    svc_del=$(timed remove "@$n")
    left=$(ip -n "$NS" -4 route show proto 171 | wc -l)
    t0=$(now); ip -n "$NS" -batch "$ROOT/add"; t1=$(now)
    ip -n "$NS" -batch "$ROOT/del"; t2=$(now)
    ip_add=$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')
    ip_del=$(awk -v a="$t1" -v b="$t2" 'BEGIN {print b - a}')
    for op in add remove; do
        if [ $op == add ]; then s=$svc_add; i=$ip_add; else s=$svc_del; i=$ip_del; fi
        awk -v n="$n" -v op="$op" -v s="$s" -v i="$i" \
            'BEGIN {printf "%-8s %-7s %12.3f %12.3f %8.2f %16.2f\n", n, op, s, i, s / i, s * 1e6 / n}'
    done
    [ "$left" -eq 0 ] || echo "warning: $left service routes left after RemoveRoute" >&2
done
