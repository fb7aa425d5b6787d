# shellcheck shell=bash
# The common start of a connect test, sourced at its top once LIB is set:
#   source "$LIB/connect-test.sh" NAME
# Without root it skips (exit 77). It sources the shared helpers (private system bus,
# namespaces, connect set-up, checks), makes WORK (/tmp/NAME.XXXXXX) with a runtime folder of its
# own (the per-user endpoint lets one client run at a time, and other tests run theirs beside
# this one), ends every process in PIDS, the bus and the namespaces at exit, and clears proxy
# settings so requests reach orchsim directly. It also gives:
#   ours                      the IPv4 routes of the route service's protocol in NS
#   count_lines TEXT FILE     lines of FILE holding TEXT (0 for a missing file)
#   at_least TEXT FILE N      at least N such lines

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: needs root (network namespaces, polkit files)"
    exit 77
fi

# shellcheck source=private-system-bus.sh
source "$LIB/private-system-bus.sh"
# shellcheck source=netns.sh
source "$LIB/netns.sh"
# shellcheck source=connect-env.sh
source "$LIB/connect-env.sh"
# shellcheck source=checks.sh
source "$LIB/checks.sh"

WORK=$(mktemp -d "/tmp/$1.XXXXXX")
mkdir -m 0700 "$WORK/runtime"
PIDS=()
cleanup() {
    local pid
    for pid in "${PIDS[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    psb_stop
    netns_cleanup
    rm -rf "$WORK"
}
trap cleanup EXIT
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY no_proxy

count_lines() { grep -c -- "$1" "$2" 2>/dev/null || true; }
at_least() { [ "$(count_lines "$1" "$2")" -ge "$3" ]; }
ours() { ip -n "$NS" -4 route show proto 171; }
