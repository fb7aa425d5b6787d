# shellcheck shell=bash
# The pieces a connect runs against, for integration tests, benchmarks and the demo (root):
# the route service activated on a private system bus, the orchestrator simulator inside a
# network namespace, and the client's deployment file pointing at it. Needs
# private-system-bus.sh sourced first.
#
# Usage:
#   source tests/integration/lib/private-system-bus.sh
#   source tests/integration/lib/connect-env.sh
#   wayhelm_register WAYHELM ROOT            # -RegServer under the private root ROOT
#   wayhelm_action_copy ROOT                 # ROOT's polkit action under a name of this run
#                                            #   (removed again by psb_stop)
#   psb_start "$ROOT/usr/share/dbus-1/system.d"
#   wayhelm_activation WAYHELM ROOT NS [VAR=VALUE...]
#                                            # com.tavix.Wayhelm activates WAYHELM inside NS
#                                            #   with WAYHELM_ROOT=ROOT and the given variables
#   orchsim_start OUT NS ORCHSIM ARGS...     # orchsim in NS in the background, output to OUT:
#                                            #   ORCHSIM_PID (for the caller's clean-up)
#   orchsim_wait OUT                         # waits (20 s at most, less if it ends) for its
#                                            #   address: ORCHSIM_URL; false if there is none
#   deployment_write FILE URL [LINE...]      # a simulated-dialer deployment file for URL, with
#                                            #   extra lines of the [Deployment] section

wayhelm_register() {
    local wayhelm="$1" root="$2"
    mkdir -p "$root"
    WAYHELM_ROOT="$root" "$wayhelm" -RegServer
}

# A copy rather than the usual file name: another test installing and removing the usual file at
# the same time cannot take it away from this one.
wayhelm_action_copy() {
    local target="/usr/share/polkit-1/actions/com.tavix.wayhelm-test-$$.policy"
    cp "$1/usr/share/polkit-1/actions/com.tavix.wayhelm.policy" "$target" || return 1
    PSB_INSTALLED+=("$target")
}

wayhelm_activation() {
    local wayhelm="$1" root="$2" ns="$3"
    shift 3
    local extra=""
    if [ $# -gt 0 ]; then
        extra="$* "
    fi
    psb_add_service com.tavix.Wayhelm \
        "/usr/bin/env WAYHELM_ROOT=$root ${extra}/usr/sbin/ip netns exec $ns $wayhelm"
}

ORCHSIM_PID=""
ORCHSIM_URL=""

orchsim_start() {
    local out="$1" ns="$2"
    shift 2
    ip netns exec "$ns" "$@" >"$out" 2>&1 &
    ORCHSIM_PID=$!
}

orchsim_wait() {
    local out="$1" i
    ORCHSIM_URL=""
    # It prints its address once it listens; a port of its own choosing, so no collisions.
    for i in $(seq 1 200); do
        if grep -q '^listening on ' "$out"; then
            ORCHSIM_URL=$(sed -n 's/^listening on //p' "$out" | head -1)
            return 0
        fi
        kill -0 "$ORCHSIM_PID" 2>/dev/null || break
        sleep 0.1
    done
    return 1
}

deployment_write() {
    local file="$1" url="$2"
    shift 2
    {
        printf '[Deployment]\n'
        printf 'DiscoveryUrl=%s/api/mobile/v1/orchinfo\n' "$url"
        printf 'DiscoveryBackupUrl=%s/api/mobile/v1/orchinfo\n' "$url"
        printf 'FixedHost1=203.0.113.10\nFixedHost2=203.0.113.11\nDialer=simulated\n'
        if [ $# -gt 0 ]; then
            printf '%s\n' "$@"
        fi
    } >"$file"
}
