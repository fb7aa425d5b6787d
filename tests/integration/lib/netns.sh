# shellcheck shell=bash
# Network namespaces for integration tests (root). Names carry the caller's PID so parallel
# tests never collide.
#
# Usage:
#   source tests/integration/lib/netns.sh
#   trap netns_cleanup EXIT
#   netns_create ns qn                    # sets $ns to "qn-<pid>-<n>", loopback up
#   netns_create gw gw                    # (a variable name, not $(...): the list of
#                                         #  namespaces to clean up lives in this shell)
#   netns_gateway "$ns" "$gw"             # veth v0 (192.168.77.1/24) in ns, v1 (.2) in gw,
#                                         # "default via 192.168.77.2 dev v0" in ns
#   netns_tun "$ns" QuillNET_L2TP [ADDR]  # a TUN link (persistent, so NO-CARRIER: routes show
#                                         # "linkdown" but are accepted), up, optional address
#   ip -n "$ns" route ...                 # look at or change its table
#   ip netns exec "$ns" PROGRAM ...       # run something inside it
#   netns_cleanup                         # deletes every namespace created here

NETNS_CREATED=()

netns_create() {
    local var="$1" name="${2:-qn}-$$-${#NETNS_CREATED[@]}"
    ip netns add "$name" || return 1
    NETNS_CREATED+=("$name")
    ip -n "$name" link set lo up
    printf -v "$var" '%s' "$name"
}

netns_gateway() {
    local ns="$1" gw="$2"
    ip link add v0 netns "$ns" type veth peer name v1 netns "$gw" || return 1
    ip -n "$ns" addr add 192.168.77.1/24 dev v0
    ip -n "$gw" addr add 192.168.77.2/24 dev v1
    ip -n "$ns" link set v0 up
    ip -n "$gw" link set v1 up
    ip -n "$ns" route add default via 192.168.77.2 dev v0
}

netns_tun() {
    local ns="$1" name="$2" addr="${3:-}"
    ip -n "$ns" tuntap add dev "$name" mode tun || return 1
    ip -n "$ns" link set "$name" up
    if [ -n "$addr" ]; then
        ip -n "$ns" addr add "$addr" dev "$name"
    fi
}

netns_cleanup() {
    local ns
    for ns in "${NETNS_CREATED[@]}"; do
        ip netns delete "$ns" 2>/dev/null || true
    done
    NETNS_CREATED=()
}
