# shellcheck shell=bash
# Checks and bounded waits for the integration test scripts.
#
# Usage:
#   source tests/integration/lib/checks.sh
#   check DESCRIPTION EXPECTED ACTUAL          # "ok   - ..." or "FAIL - ..." (counted)
#   check_contains DESCRIPTION NEEDLE HAYSTACK # the same for a part of a text
#   wait_until DESCRIPTION SECONDS COMMAND...  # polls COMMAND; not within SECONDS is a failed
#                                              # check (a bound against hanging, not a measurement)
#   wait_for SECONDS COMMAND...                # polls COMMAND quietly; false after SECONDS
#   [ "$failures" -eq 0 ]                      # every failed check adds one

failures=0

check() {
    if [ "$2" == "$3" ]; then
        echo "ok   - $1"
    else
        echo "FAIL - $1: expected '$2', got '$3'"
        failures=$((failures + 1))
    fi
}

check_contains() {
    if [[ "$3" == *"$2"* ]]; then
        echo "ok   - $1"
    else
        echo "FAIL - $1: '$2' not in: $3"
        failures=$((failures + 1))
    fi
}

wait_until() {
    local what="$1" seconds="$2" i
    shift 2
    for i in $(seq 1 $((seconds * 10))); do
        if "$@"; then
            echo "ok   - $what"
            return 0
        fi
        sleep 0.1
    done
    echo "FAIL - $what (not within ${seconds}s)"
    failures=$((failures + 1))
    return 1
}

wait_for() {
    local seconds="$1" i
    shift
    for i in $(seq 1 $((seconds * 10))); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}
