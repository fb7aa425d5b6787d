#!/bin/bash
# Inside the guest, in the overlay root: prepares the system the way a booted machine would have
# it (tmpfs folders, kernel modules, a machine id), then runs the scenarios. Its output is the
# guest's console, which the host prints; the checks' summary also goes to /mnt/out.
# Environment: QN_SRC (source folder), QN_CLI, QN_WINDOW, QN_ORCHSIM, QN_WAYHELM (programs under
# test), QN_SCENARIOS (a pattern of scenario names to run; all when empty).
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
set -u

mount -t tmpfs tmpfs /run
mkdir -p /run/lock
# /tmp stays the overlay's (what the guest writes there lands in its tmpfs): a checkout or a
# build folder under the host's /tmp, where the programs under test and these scripts may live,
# must stay in sight.
mkdir -p /dev/pts /dev/shm
mount -t devpts -o newinstance,ptmxmode=0666 devpts /dev/pts
ln -sf /dev/pts/ptmx /dev/ptmx
mount -t tmpfs tmpfs /dev/shm

# The guest's modules, loaded up front: every module the kernel asks for on demand costs about
# 0.3 s here, and a dozen such requests fall inside the L2TP plugin's Connect call, which
# NetworkManager gives 10 s. drbg must be there before an SA is installed (the kernel's other
# random generator does not load in this kernel).
rm -rf /usr/lib/modules
ln -s /usr/lib/uml/modules /usr/lib/modules
modprobe -a veth tun xfrm_user af_key esp4 authenc cbc hmac sha1_generic sha256_generic \
    sha512 echainiv seqiv gcm ctr drbg des_generic l2tp_ppp ppp_async ppp_synctty \
    ppp_deflate bsd_comp ppp_mppe ipv6 dummy 2>&1 | sed 's/^/modprobe: /'
printf '\n' >/proc/sys/kernel/modprobe

# strongSwan's ipsec script sleeps 2 s in every restart, and the L2TP plugin restarts it for
# each dial inside its Connect budget: the guest's copy goes without the pause.
sed -i 's/^\(\s*\)sleep 2$/\1:/' /usr/sbin/ipsec

dbus-uuidgen --ensure
hostname qn-uml
ip link set lo up

cd /tmp || exit 1
bash "$QN_SRC/tests/integration/tunnel/guest-scenarios.sh"
