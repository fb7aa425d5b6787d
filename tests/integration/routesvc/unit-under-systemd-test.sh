#!/usr/bin/env bash
# wayhelm under its own systemd unit with systemd as PID 1: a container (systemd-nspawn --boot)
# whose root is this machine's root under a throw-away overlay, with a network of its own. In
# it `wayhelm -Service` registers and enables the unit, a call on the system bus activates the
# service through systemd, and the guest checks (unit-under-systemd-guest.sh) that it serves,
# runs inside the unit's sandbox, follows its tunnel link with the socket families the unit
# allows, and stops cleanly.
# Usage: unit-under-systemd-test.sh WAYHELM SOURCE_DIR
set -uo pipefail

WAYHELM="$1"
SRC="$2"
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: needs root"
    exit 77
fi
for need in systemd-nspawn /lib/systemd/systemd dbus-daemon busctl ip /usr/bin/python3; do
    if ! command -v "$need" >/dev/null; then
        echo "SKIP: no $need"
        exit 77
    fi
done
if ! /usr/bin/python3 -c 'import dbus' 2>/dev/null; then
    echo "SKIP: no python3-dbus"
    exit 77
fi

T=$(mktemp -d /tmp/wayhelm-systemd.XXXXXX)
cleanup() {
    umount "$T/root" 2>/dev/null
    umount "$T/lower" 2>/dev/null
    umount "$T/rw" 2>/dev/null
    rm -rf "$T"
}
trap cleanup EXIT
mkdir -p "$T/lower" "$T/rw" "$T/root" "$T/out"
# The root file system as it is (without what is mounted below it), written only in memory.
if ! mount --bind / "$T/lower" || ! mount -t tmpfs -o mode=0755 tmpfs "$T/rw" ||
    ! mkdir -p "$T/rw/upper" "$T/rw/work" ||
    ! mount -t overlay overlay \
        -o "lowerdir=$T/lower,upperdir=$T/rw/upper,workdir=$T/rw/work" "$T/root"; then
    echo "SKIP: cannot make an overlay of the root file system here"
    exit 77
fi
R="$T/root"
# A machine of its own: its own id, the program installed where a package puts it, and the
# guest's checks run once the system is up, then it powers off.
systemd-id128 new >"$R/etc/machine-id"
install -m 0755 "$WAYHELM" "$R/usr/sbin/wayhelm"
cat >"$R/etc/systemd/system/wayhelm-unit-check.service" <<UNIT
[Unit]
Description=Checks of wayhelm under its unit
After=multi-user.target dbus.service

[Service]
Type=oneshot
ExecStart=/bin/bash $SRC/tests/integration/routesvc/unit-under-systemd-guest.sh $SRC
StandardOutput=file:/check-out/guest.log
StandardError=inherit
ExecStopPost=/bin/systemctl poweroff --no-block

[Install]
WantedBy=multi-user.target
UNIT
# This machine's NetworkManager would take the container's links over: it stays off there.
ln -sf /dev/null "$R/etc/systemd/system/NetworkManager.service"
mkdir -p "$R/etc/systemd/system/multi-user.target.wants"
ln -sf /etc/systemd/system/wayhelm-unit-check.service \
    "$R/etc/systemd/system/multi-user.target.wants/wayhelm-unit-check.service"

# The checkout is bound in at its own path: the container has a /tmp of its own, and a
# checkout may live there.
start=$(date +%s.%N)
timeout 300 systemd-nspawn -q -D "$R" --boot --register=no --keep-unit --link-journal=no \
    --private-network --bind="$T/out:/check-out" --bind-ro="$SRC" --console=pipe \
    >"$T/out/console.log" 2>&1
status=$?
end=$(date +%s.%N)
echo "figure: container booted, checked and powered off in $(awk -v a="$start" -v b="$end" \
    'BEGIN { printf "%.1f", b - a }') s (systemd-nspawn exit status $status)"
if [ ! -s "$T/out/guest.log" ]; then
    echo "FAIL - the guest's checks did not run; the container's console:"
    tail -n 40 "$T/out/console.log"
    exit 1
fi
cat "$T/out/guest.log"
grep -q '^all checks passed$' "$T/out/guest.log"
