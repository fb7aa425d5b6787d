# shellcheck shell=bash
# Long-lived callers of the route service for tests and benchmarks: each keeps one bus
# connection (whcall.py session), so the routes it adds stay until it ends or leaves the bus.
# Needs PSB_DIR and DBUS_SYSTEM_BUS_ADDRESS (private-system-bus.sh) and WHCALL (whcall.py).
#
#   caller_start NAME [USER]      starts caller NAME (as USER when given)
#   caller NAME WORD...           one call (words as for whcall.py); prints its answer line
#   caller_send NAME WORD...      the first half of `caller`, so that callers run in parallel
#   caller_read NAME              ... and its second half
#   caller_stop NAME              ends the caller cleanly and waits for it
#   caller_forget NAME            drops a caller that was killed

declare -A CALLER_IN CALLER_OUT CALLER_PID
# A caller that died makes a write fail, not end the script.
trap "" PIPE

caller_start() {
    local name="$1" user="${2:-}" dir fd
    dir=$(mktemp -d "$PSB_DIR/caller.XXXXXX")
    chmod 0755 "$dir"
    mkfifo -m 0666 "$dir/in" "$dir/out"
    (
        # Only its own pipes: another caller's input held open here would never see its end.
        for fd in "${CALLER_IN[@]}" "${CALLER_OUT[@]}"; do
            exec {fd}>&-
        done
        if [ -n "$user" ]; then
            exec runuser -u "$user" -- env DBUS_SYSTEM_BUS_ADDRESS="$DBUS_SYSTEM_BUS_ADDRESS" \
                /usr/bin/python3 "$WHCALL" session <"$dir/in" >"$dir/out"
        fi
        exec /usr/bin/python3 "$WHCALL" session <"$dir/in" >"$dir/out"
    ) &
    CALLER_PID[$name]=$!
    exec {fd}>"$dir/in"
    CALLER_IN[$name]=$fd
    exec {fd}<"$dir/out"
    CALLER_OUT[$name]=$fd
}

caller_send() {
    local name="$1"
    shift
    local IFS=$'\t'
    printf "%s\n" "$*" >&"${CALLER_IN[$name]}" 2>/dev/null
}

caller_read() {
    local line=""
    IFS= read -r line <&"${CALLER_OUT[$1]}"
    printf '%s\n' "$line"
}

caller() {
    caller_send "$@"
    caller_read "$1"
}

caller_forget() {
    local name="$1" fd
    if [ -n "${CALLER_IN[$name]:-}" ]; then
        fd=${CALLER_IN[$name]}
        exec {fd}>&-
        fd=${CALLER_OUT[$name]}
        exec {fd}<&-
        wait "${CALLER_PID[$name]}" 2>/dev/null
    fi
    unset "CALLER_IN[$name]" "CALLER_OUT[$name]" "CALLER_PID[$name]"
}

caller_stop() {
    # Other programs started in the background may hold its input open too: ask it to end.
    caller_send "$1" exit
    caller_forget "$1"
}
