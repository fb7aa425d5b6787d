#!/usr/bin/env bash
# The systemd unit wayhelm -Service writes (the same text the package installs): systemd's own
# offline analysis rates its exposure at 2.0 or less, it allows no socket family but AF_UNIX and
# AF_NETLINK, and -Service enables it through systemctl under the given root.
# Usage: unit-security-test.sh WAYHELM SOURCE_DIR
set -uo pipefail

WAYHELM="$1"
SRC="$2"
if ! command -v systemd-analyze >/dev/null; then
    echo "SKIP: no systemd-analyze"
    exit 77
fi
# shellcheck source=../lib/checks.sh
source "$SRC/tests/integration/lib/checks.sh"
ROOT=$(mktemp -d /tmp/wayhelm-unit.XXXXXX)
trap 'rm -rf "$ROOT"' EXIT

WAYHELM_ROOT="$ROOT" "$WAYHELM" -Service
check "-Service exit status" 0 $?
UNIT="$ROOT/etc/systemd/system/wayhelm.service"
check "-Service enabled the unit for boot" /etc/systemd/system/wayhelm.service \
    "$(readlink "$ROOT/etc/systemd/system/multi-user.target.wants/wayhelm.service")"
report=$(systemd-analyze security --offline=yes --no-pager "$UNIT" 2>&1)
echo "$report"
score=$(sed -n 's/.*Overall exposure level for wayhelm.service: \([0-9.]*\).*/\1/p' <<<"$report")
check "the exposure level is rated" yes "$([ -n "$score" ] && echo yes || echo no)"
check "exposure level $score is 2.0 or less" yes \
    "$(awk -v s="${score:-99}" 'BEGIN { print (s <= 2.0) ? "yes" : "no" }')"
check "only local and netlink sockets" "RestrictAddressFamilies=AF_UNIX AF_NETLINK" \
    "$(grep '^RestrictAddressFamilies=' "$UNIT")"
check "a system call filter" "SystemCallFilter=@system-service" \
    "$(grep -m1 '^SystemCallFilter=' "$UNIT")"
check "no IP traffic" "IPAddressDeny=any" "$(grep '^IPAddressDeny=' "$UNIT")"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
