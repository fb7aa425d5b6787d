#!/usr/bin/env bash
# Prints the CPU time and peak memory of `quillnet-cli connect` over SECONDS of a connected run
# with the monitor going and echo traffic through the tunnel: orchsim, the simulated dialer and
# the route service on a private system bus, all inside a network namespace (root).
# Usage: connect-bench.sh QUILLNET_CLI ORCHSIM WAYHELM SOURCE_DIR [SECONDS]
set -uo pipefail

CLI="$1"
ORCHSIM="$2"
WAYHELM="$3"
SRC="$4"
SECONDS_CONNECTED="${5:-60}"
LIB="$SRC/tests/integration/lib"

# The connect tests' own start: root, helpers, WORK with a private runtime folder, PIDS and the
# clean-up of processes, bus and namespaces at exit, no proxy.
source "$LIB/connect-test.sh" qn-connect-bench

netns_create NS qnb
netns_create GW qnbgw
netns_gateway "$NS" "$GW"
wayhelm_register "$WAYHELM" "$WORK/root" || exit 1
wayhelm_action_copy "$WORK/root" || exit 1
psb_start "$WORK/root/usr/share/dbus-1/system.d" || exit 1
wayhelm_activation "$WAYHELM" "$WORK/root" "$NS"

orchsim_start "$WORK/orchsim.out" "$NS" "$ORCHSIM" --scenario "$LIB/connect-scenario.json"
PIDS+=("$ORCHSIM_PID")
orchsim_wait "$WORK/orchsim.out" || { echo "orchsim did not start"; exit 1; }
deployment_write "$WORK/deployment.conf" "$ORCHSIM_URL"

echo demo1234 | ip netns exec "$NS" env QUILLNET_DEPLOYMENT="$WORK/deployment.conf" \
    XDG_CONFIG_HOME="$WORK/config" XDG_DATA_HOME="$WORK/data" HOME="$WORK" \
    "$CLI" connect --customer-id 1001 --user demo --password-stdin --accept-privacy-policy \
    >"$WORK/out" 2>"$WORK/err" &
CLI_PID=$!
PIDS+=("$CLI_PID")
wait_for 60 grep -q '^state: connected' "$WORK/out" || { echo "not connected"; cat "$WORK/err"; exit 1; }

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$CLI_PID/stat"; }
start_ticks=$(cpu_ticks)
ip netns exec "$NS" /usr/bin/python3 "$SRC/tests/integration/connect/icmp-traffic.py" 10.20.0.1 \
    "$SECONDS_CONNECTED" >"$WORK/traffic.out" 2>&1
end_ticks=$(cpu_ticks)
total_ticks=$(awk '{print $14 + $15}' "/proc/$CLI_PID/stat")
peak_kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$CLI_PID/status")
readings=$(grep -c '^rate: ' "$WORK/out")
kill -INT "$CLI_PID"
wait "$CLI_PID"
status=$?

echo "connected run:          ${SECONDS_CONNECTED} s, $(cat "$WORK/traffic.out") to echo requests"
echo "rate lines printed:     $readings"
echo "CPU while connected:    $(awk -v t=$((end_ticks - start_ticks)) -v h="$ticks" 'BEGIN {printf "%.2f s", t / h}')"
echo "CPU whole run:          $(awk -v t="$total_ticks" -v h="$ticks" 'BEGIN {printf "%.2f s", t / h}') (sign-in and connect included)"
echo "peak resident memory:   $((peak_kb / 1024)) MiB (${peak_kb} kB)"
echo "exit status after SIGINT: $status"
