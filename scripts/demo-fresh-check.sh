#!/usr/bin/env bash
# Checks that scripts/demo.sh needs nothing but what it installs itself: a fresh clone of this
# checkout's HEAD runs the demo inside a minimal Debian 12 (debootstrap --variant=minbase) that
# starts with none of the build or test packages, until traffic flows through the tunnel; then
# the demo is stopped and the packages it brought in are listed. Takes 15 to 40 minutes
# (download, install, build). As root:
#
#   bash scripts/demo-fresh-check.sh [WORK_FOLDER]
#
# WORK_FOLDER (default: a new folder under /var/tmp) keeps the system, the logs and the
# screenshots; it is left for looking at, with nothing mounted in it. With CCACHE_DIR set, the
# build inside uses that compiler cache (ccache is then added to the fresh system first).
set -uo pipefail
cd "$(dirname "$0")/.."
REPO=$(pwd)
if [ "$(id -u)" -ne 0 ]; then
    echo "Run as root: it makes a chroot with mounts and network namespaces." >&2
    exit 1
fi
if ! command -v debootstrap >/dev/null; then
    apt-get install -y -q --no-install-recommends debootstrap >/dev/null || exit 1
fi
W="${1:-$(mktemp -d /var/tmp/quillnet-fresh.XXXXXX)}"
R="$W/root"
OUT="$W/out"
mkdir -p "$OUT"
log() { echo "$(date +%T) $*" | tee -a "$OUT/timeline.txt"; }
undo_mounts() {
    local m
    for m in work/.ccache run dev sys proc; do
        umount -R "$R/$m" 2>/dev/null
    done
    umount "$R" 2>/dev/null
}
trap undo_mounts EXIT
in_root() {
    chroot "$R" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"
}

if [ ! -x "$R/bin/bash" ]; then
    log "debootstrap --variant=minbase bookworm"
    debootstrap --variant=minbase bookworm "$R" http://deb.debian.org/debian >"$OUT/debootstrap.log" 2>&1 ||
        { tail -n 20 "$OUT/debootstrap.log"; exit 1; }
fi
cp /etc/resolv.conf "$R/etc/resolv.conf"
# Packages' scripts start no services in the chroot.
printf '#!/bin/sh\nexit 101\n' >"$R/usr/sbin/policy-rc.d"
chmod 0755 "$R/usr/sbin/policy-rc.d"
rm -rf "$R/work/quillnet"
mkdir -p "$R/work"
git clone -q --no-local "$REPO" "$R/work/quillnet" || exit 1
git -C "$R/work/quillnet" log --oneline -1 | tee "$OUT/commit.txt"
# The system's root is a mount point of its own, as on a machine: `ip netns exec` makes "/" a
# slave mount, which fails on a plain folder.
mount --bind "$R" "$R"
mount -t proc proc "$R/proc"
mount --rbind /sys "$R/sys"
mount --rbind /dev "$R/dev"
mount -t tmpfs tmpfs "$R/run"
in_root dpkg-query -W -f '${Package}\n' | sort >"$OUT/packages-before.txt"
CACHE=()
if [ -n "${CCACHE_DIR:-}" ]; then
    mkdir -p "$R/work/.ccache"
    mount --bind "$CCACHE_DIR" "$R/work/.ccache"
    in_root sh -c 'apt-get update -q && apt-get install -y -q --no-install-recommends ccache' \
        >"$OUT/ccache.log" 2>&1
    CACHE=(CCACHE_DIR=/work/.ccache CCACHE_BASEDIR=/work CCACHE_NOHASHDIR=1
        CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
in_root dpkg-query -W -f '${Package}\n' | sort >"$OUT/packages-base.txt"

log "demo.sh: installs the demo's packages, builds, runs"
in_root TERM=dumb "${CACHE[@]}" bash /work/quillnet/scripts/demo.sh >"$OUT/demo.out" 2>&1 &
DEMO=$!
result=fail
phase=install
while kill -0 "$DEMO" 2>/dev/null; do
    if [ "$phase" = install ] && grep -q '^Building quillnet' "$OUT/demo.out"; then
        phase=build
        log "packages installed, building"
    fi
    if [ "$phase" = build ] && grep -q 'QuillNET demo is running' "$OUT/demo.out"; then
        phase=run
        log "the demo runs"
    fi
    if grep -q 'traffic flows through the tunnel' "$OUT/demo.out"; then
        result=ok
        log "traffic flows through the tunnel"
        break
    fi
    sleep 1
done
in_root dpkg-query -W -f '${Package}\n' | sort >"$OUT/packages-after.txt"
cp -r "$R/work/quillnet/build/demo/screenshots" "$OUT/" 2>/dev/null
in_root bash /work/quillnet/scripts/demo.sh stop >"$OUT/stop.out" 2>&1
wait "$DEMO"
log "demo.sh ended with status $?"
cp -r "$R/work/quillnet/build/demo/logs" "$OUT/" 2>/dev/null

# What the demo installed, and none of the packages only the tests need.
comm -13 "$OUT/packages-base.txt" "$OUT/packages-after.txt" >"$OUT/packages-added.txt"
test_only=$(sed -n '/^TEST_PACKAGES=(/,/^)/p' scripts/install-deps.sh | sed '1d;$d' | tr ' ' '\n' |
    grep -v '^$' | sort | comm -12 - "$OUT/packages-added.txt" | paste -sd' ')
echo "$(wc -l <"$OUT/packages-added.txt") packages added by the demo (list: $OUT/packages-added.txt)"
if [ -n "$test_only" ]; then
    echo "of these, also on the tests' list (pulled in as dependencies): $test_only"
fi
if [ "$result" = ok ]; then
    echo "The demo ran from a fresh clone on a minimal Debian 12 with only its own packages."
    exit 0
fi
echo "The demo did not get traffic through the tunnel; see $OUT/demo.out:" >&2
tail -n 30 "$OUT/demo.out" >&2
exit 1
