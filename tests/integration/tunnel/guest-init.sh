#!/bin/bash
# The first process of the tunnel test's User-Mode Linux guest. The host's root arrives
# read-only through hostfs; everything the guest writes lands in an overlay on a tmpfs, and the
# results go to the host through one folder (QN_OUT, mounted at /mnt/out inside). The guest then
# runs guest-main.sh and powers off; its exit status is left in /mnt/out/guest-rc.
# Environment (from the kernel command line): QN_SRC, QN_OUT and what guest-main.sh reads.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export LANG=C.UTF-8 HOME=/root
power_off() {
    sync
    echo o >/mnt/root/proc/sysrq-trigger 2>/dev/null || echo o >/proc/sysrq-trigger
    sleep 30
}
fail() {
    echo "guest: $*"
    power_off
}

mount -n -t proc proc /proc || fail "no /proc"
mount -n -t sysfs sysfs /sys || fail "no /sys"
mountpoint -q /dev || mount -n -t devtmpfs devtmpfs /dev || fail "no /dev"
release=$(uname -r)
insmod "/usr/lib/uml/modules/$release/kernel/fs/overlayfs/overlay.ko" || fail "no overlay module"
mount -n -t tmpfs -o size=700m tmpfs /mnt || fail "no tmpfs"
mkdir -p /mnt/upper /mnt/work /mnt/root
mount -n -t overlay overlay -o lowerdir=/,upperdir=/mnt/upper,workdir=/mnt/work /mnt/root ||
    fail "no overlay root"
for d in proc sys dev; do
    mount -n --move "/$d" "/mnt/root/$d" || fail "cannot move /$d"
done
mkdir -p /mnt/root/mnt/out
mount -n -t hostfs -o "$QN_OUT" hostfs /mnt/root/mnt/out || fail "cannot mount $QN_OUT"

chroot /mnt/root /bin/bash "$QN_SRC/tests/integration/tunnel/guest-main.sh"
echo "$?" >/mnt/root/mnt/out/guest-rc
power_off
