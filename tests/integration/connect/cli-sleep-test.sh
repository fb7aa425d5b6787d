#!/usr/bin/env bash
# quillnet-cli connect across suspend and resume, as root in a network namespace: a logind double
# (python3-dbusmock's logind template) on a private system bus beside the real route service,
# the orchestrator simulator and the simulated dialer. While connected the client holds a delay
# inhibitor lock for sleep; PrepareForSleep(true) takes the connection down (routes removed, link
# gone, "idle-for-sleep") and only then lets the lock go; PrepareForSleep(false) connects again.
# Usage: cli-sleep-test.sh QUILLNET_CLI ORCHSIM WAYHELM SOURCE_DIR   (root; exits 77 otherwise)
set -uo pipefail

CLI="$1"
ORCHSIM="$2"
WAYHELM="$3"
SRC="$4"
LIB="$SRC/tests/integration/lib"
LOGIND="$SRC/tests/integration/connect/logind-double.py"

if ! /usr/bin/python3 -c 'import dbusmock, dbus' 2>/dev/null; then
    echo "SKIP: needs python3-dbusmock"
    exit 77
fi

# shellcheck source=../lib/connect-test.sh
source "$LIB/connect-test.sh" qn-sleep

has_link() { ip -n "$NS" link show QuillNET_L2TP >/dev/null 2>&1; }
locks() { /usr/bin/python3 "$LOGIND" inhibitors 2>/dev/null; }
lock_count() { locks | grep -c . || true; }
one_lock() { [ "$(lock_count)" -eq 1 ]; }
no_lock() { [ "$(lock_count)" -eq 0 ]; }

netns_create NS qns
netns_create GW qnsgw
netns_gateway "$NS" "$GW"

ROOT="$WORK/root"
wayhelm_register "$WAYHELM" "$ROOT" || exit 1
wayhelm_action_copy "$ROOT" || exit 1
# The double takes logind's name on the private bus.
cat >"$ROOT/usr/share/dbus-1/system.d/login1-double.conf" <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <policy user="root"><allow own="org.freedesktop.login1"/></policy>
  <policy context="default"><allow send_destination="org.freedesktop.login1"/></policy>
</busconfig>
CONF
psb_start "$ROOT/usr/share/dbus-1/system.d" || exit 1
wayhelm_activation "$WAYHELM" "$ROOT" "$NS" WAYHELM_LOG_STDERR=1

/usr/bin/python3 -m dbusmock --system -t logind >"$WORK/logind.out" 2>&1 &
PIDS+=($!)
wait_until "the logind double is on the bus" 20 sh -c "/usr/bin/python3 '$LOGIND' inhibitors 2>/dev/null"

orchsim_start "$WORK/orchsim.out" "$NS" "$ORCHSIM" --scenario "$LIB/connect-scenario.json" \
    --record "$WORK/record.jsonl"
PIDS+=("$ORCHSIM_PID")
orchsim_wait "$WORK/orchsim.out"
check "orchsim listening" 0 $?
[ -n "$ORCHSIM_URL" ] || exit 1
deployment_write "$WORK/deployment.conf" "$ORCHSIM_URL"
printf 'delay=0\n' >"$WORK/simdial"

echo demo1234 | ip netns exec "$NS" env \
    QUILLNET_DEPLOYMENT="$WORK/deployment.conf" QUILLNET_SIMDIAL_SCRIPT="$WORK/simdial" \
    XDG_CONFIG_HOME="$WORK/config" XDG_DATA_HOME="$WORK/data" XDG_RUNTIME_DIR="$WORK/runtime" HOME="$WORK" \
    "$CLI" connect --customer-id 1001 --user demo --password-stdin --accept-privacy-policy \
    >"$WORK/out" 2>"$WORK/out.err" &
CLI_PID=$!
PIDS+=("$CLI_PID")
OUT="$WORK/out"

wait_until "connected" 60 grep -q '^state: connected' "$OUT"
wait_until "routes installed" 20 sh -c "ip -n $NS -4 route show proto 171 | grep -q 198.18.6.7"
wait_until "a sleep inhibitor lock is held while connected" 20 one_lock
check "the lock delays sleep" "sleep QuillNET delay" "$(locks)"

# Going to sleep: disconnected, the routes removed, and only then the lock let go.
/usr/bin/python3 "$LOGIND" sleep true
wait_until "the lock is let go" 20 no_lock
check "routes removed before the lock went" "" "$(ours)"
check "the link is gone" no "$(has_link && echo yes || echo no)"
check "the state line" "state: idle-for-sleep" "$(grep '^state:' "$OUT" | tail -1)"
check "still running while asleep" yes "$(kill -0 "$CLI_PID" 2>/dev/null && echo yes || echo no)"

# Resumed: connected again, with a new lock.
/usr/bin/python3 "$LOGIND" sleep false
wait_until "connected again after resume" 60 at_least '^state: connected' "$OUT" 2
wait_until "routes installed again" 20 \
    sh -c "ip -n $NS -4 route show proto 171 | grep -q 198.18.6.7"
wait_until "the lock is taken again" 20 one_lock

kill -TERM "$CLI_PID"
wait "$CLI_PID"
check "SIGTERM: exit status 0" 0 $?
check "SIGTERM: no route of ours left" "" "$(ours)"
wait_until "SIGTERM: no lock left" 20 no_lock
check "no failure text" "" "$(grep '^quillnet-cli:' "$WORK/out.err")"

if [ "$failures" -ne 0 ]; then
    echo "--- bus and service log"
    cat "$PSB_LOG"
    echo "--- logind double"
    cat "$WORK/logind.out"
    echo "--- quillnet-cli output"
    cat "$OUT" "$WORK/out.err"
    echo "--- client log"
    cat "$WORK/data/quillnet/log"
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
