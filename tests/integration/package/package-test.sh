#!/usr/bin/env bash
# The Debian package end to end, as root: built with cpack from the build folder, its contents and
# control data, lintian (pedantic) without an error or a warning, Debian's hardening in every
# program, installed with dpkg (the route service recorded but not enabled for boot), the
# installed system files where Debian looks for them and identical to what the installed route
# service writes itself, its registration verbs leaving the package's files alone, the manual
# pages and the bash completion working, the route service reached through bus activation from
# the installed activation file on a private system bus with the real polkitd, AddRoute changing
# a real routing table, and removal and purge leaving the machine as it was.
# Usage: package-test.sh BUILD_DIR SOURCE_DIR   (root; exits 77 to skip otherwise)
set -uo pipefail

BUILD="$1"
SRC="$2"
LIB="$SRC/tests/integration/lib"

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: needs root (dpkg, network namespaces)"
    exit 77
fi
if dpkg-query -W -f='${Status}' quillnet 2>/dev/null | grep -q installed; then
    echo "SKIP: a quillnet package is installed on this machine; it is not touched"
    exit 77
fi

# shellcheck source=../lib/netns.sh
source "$LIB/netns.sh"

WORK=$(mktemp -d /tmp/qn-package.XXXXXX)
chmod 0755 "$WORK"
INSTALLED=no
cleanup() {
    if [ "$INSTALLED" = yes ]; then
        dpkg --purge quillnet >/dev/null 2>&1 || true
    fi
    netns_cleanup
    rm -rf "$WORK"
}
trap cleanup EXIT

# shellcheck source=../lib/checks.sh
source "$LIB/checks.sh"
# shellcheck source=deb-checks.sh
source "$SRC/tests/integration/package/deb-checks.sh"
yes_no() { if "$@"; then echo yes; else echo no; fi; }

# Everything of the machine a package like ours could touch, to compare before and after.
SNAPSHOT_DIRS=(/etc/systemd /etc/quillnet /usr/share/dbus-1 /usr/share/polkit-1/actions
    /usr/share/applications /usr/share/icons/hicolor /usr/lib/quillnet /lib/systemd/system
    /usr/lib/systemd/system /usr/bin /usr/sbin /var/lib/systemd /usr/share/man/man1
    /usr/share/man/man8 /usr/share/bash-completion/completions /usr/share/doc)
# Route-service tests running beside this one put polkit actions of their own ("-test-" in the
# name) there for a while; the package has no such file.
snapshot() {
    find "${SNAPSHOT_DIRS[@]}" \( -name '*quillnet*' -o -name '*wayhelm*' -o -name '*Wayhelm*' \
        -o -path '/usr/lib/quillnet*' -o -path '/etc/quillnet*' \) -not -name '*-test-*' \
        -printf '%p %y %l\n' 2>/dev/null | sort
}
snapshot >"$WORK/before"
# Route-service tests running beside this one put the polkit action there for their private
# buses; dpkg takes such an unowned file over, so it is left out of the comparison.
ACTION=/usr/share/polkit-1/actions/com.tavix.wayhelm.policy
ACTION_FOREIGN=no
if [ -e "$ACTION" ]; then
    ACTION_FOREIGN=yes
    echo "note - $ACTION is there before the installation (another test's); not compared"
    sed -i "\#^$ACTION #d" "$WORK/before"
fi

# --- Build ----------------------------------------------------------------------------------
(cd "$BUILD" && cpack -G DEB -B "$WORK/out" >"$WORK/cpack.log" 2>&1)
check "cpack exit status" 0 $?
DEB=$(ls "$WORK"/out/quillnet_*.deb 2>/dev/null | head -1)
if [ -z "$DEB" ]; then
    cat "$WORK/cpack.log"
    echo "no package was built"
    exit 1
fi
contents=$(dpkg-deb -c "$DEB")
for path in ./usr/bin/quillnet-cli ./usr/sbin/wayhelm ./usr/lib/quillnet/quillnet \
    ./usr/lib/quillnet/res/anim.png ./usr/lib/quillnet/res/anim15.png \
    ./usr/lib/quillnet/res/anim2x.png ./usr/lib/systemd/system/wayhelm.service \
    ./usr/share/dbus-1/system-services/com.tavix.Wayhelm.service \
    ./usr/share/dbus-1/system.d/com.tavix.Wayhelm.conf \
    ./usr/share/polkit-1/actions/com.tavix.wayhelm.policy \
    ./usr/lib/quillnet/quillnet-install-update \
    ./usr/share/polkit-1/actions/com.tavix.quillnet.install-update.policy \
    ./usr/share/applications/quillnet.desktop \
    ./usr/share/icons/hicolor/scalable/apps/quillnet.svg \
    ./usr/share/icons/hicolor/48x48/apps/quillnet.png \
    ./usr/share/icons/hicolor/256x256/apps/quillnet.png ./etc/quillnet/deployment.conf \
    ./usr/share/man/man1/quillnet.1.gz ./usr/share/man/man1/quillnet-cli.1.gz \
    ./usr/share/man/man8/wayhelm.8.gz ./usr/share/bash-completion/completions/quillnet-cli \
    ./usr/share/doc/quillnet/copyright ./usr/share/doc/quillnet/changelog.gz \
    ./usr/lib/quillnet/libcurl-quillnet.so.4 ./usr/share/lintian/overrides/quillnet; do
    check_contains "package holds $path" " $path" "$contents"
done
check_contains "pkexec may run the install step only from the package's place" \
    '<annotate key="org.freedesktop.policykit.exec.path">/usr/lib/quillnet/quillnet-install-update</annotate>' \
    "$(dpkg-deb --fsys-tarfile "$DEB" | tar -xOf - ./usr/share/polkit-1/actions/com.tavix.quillnet.install-update.policy)"
check_contains "/usr/bin/quillnet links to the program's folder" \
    "./usr/bin/quillnet -> ../lib/quillnet/quillnet" "$contents"
check "orchsim is not part of the product" "" "$(grep -E '/orchsim$' <<<"$contents")"
check "no test program in the package" "" "$(grep -Ei 'test|bench' <<<"$contents")"
depends=$(dpkg-deb -f "$DEB" Depends)
for dep in libqt6widgets6 libssl3 libnl-route-3 libsystemd0 libsecret-1 dbus polkitd qt6-qpa-plugins; do
    check_contains "Depends names $dep" "$dep" "$depends"
done
check "conffiles" "/etc/quillnet/deployment.conf" "$(dpkg-deb -I "$DEB" conffiles)"
for script in postinst prerm postrm; do
    dpkg-deb -I "$DEB" "$script" >"$WORK/$script" 2>/dev/null
    check "$script is in the control data" yes "$(yes_no test -s "$WORK/$script")"
    check "$script is valid shell" 0 "$(sh -n "$WORK/$script" 2>&1; echo $?)"
done
check "binaries are stripped" no \
    "$(dpkg-deb --fsys-tarfile "$DEB" | tar -xO ./usr/sbin/wayhelm | file - | grep -q 'not stripped' && echo yes || echo no)"
check "lintian --pedantic reports no error and no warning" "" \
    "$(lintian_findings "$DEB" "$WORK/lintian.txt")"
mkdir -p "$WORK/unpacked"
dpkg-deb -x "$DEB" "$WORK/unpacked"
for program in usr/bin/quillnet-cli usr/lib/quillnet/quillnet usr/sbin/wayhelm; do
    check "/$program has Debian's hardening (PIE, RELRO, BIND_NOW, fortify, stack protector)" "" \
        "$(hardening_gaps "$WORK/unpacked/$program")"
done
# A shared library is position-independent code, not a position-independent executable.
check "the client's libcurl has Debian's hardening (RELRO, BIND_NOW, fortify, stack protector)" \
    "no-pie" "$(hardening_gaps "$WORK/unpacked/usr/lib/quillnet/libcurl-quillnet.so.4")"
# quillnet-cli in usr/bin finds the client's libcurl in ../lib/quillnet: its sign-in's first
# request is made and fails to connect to a closed port, not for want of the library.
mkdir -p "$WORK/cli/runtime"
chmod 0700 "$WORK/cli/runtime"
closed=http://127.0.0.1:9/api/mobile/v1/orchinfo
printf '[Deployment]\nDiscoveryUrl=%s\nDiscoveryBackupUrl=%s\n%s\n%s\nDialer=simulated\n' \
    "$closed" "$closed" FixedHost1=203.0.113.10 FixedHost2=203.0.113.11 >"$WORK/cli/deployment.conf"
echo demo1234 | env -i PATH=/usr/bin:/bin HOME="$WORK/cli" XDG_CONFIG_HOME="$WORK/cli/config" \
    XDG_DATA_HOME="$WORK/cli/data" XDG_RUNTIME_DIR="$WORK/cli/runtime" \
    DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent QUILLNET_DEPLOYMENT="$WORK/cli/deployment.conf" \
    timeout 60 "$WORK/unpacked/usr/bin/quillnet-cli" connect --customer-id 1001 --user demo \
    --password-stdin --accept-privacy-policy >/dev/null 2>&1
cli_log=$(cat "$WORK/cli/data/quillnet/log" 2>/dev/null)
check "the unpacked quillnet-cli loads the package's libcurl" "" \
    "$(grep 'HTTP requests fail' <<<"$cli_log")"
check_contains "the unpacked quillnet-cli's request is made" "Request to 127.0.0.1 failed with 12029" \
    "$cli_log"
check "the changelog's version is the package's" "quillnet ($(dpkg-deb -f "$DEB" Version))" \
    "$(zcat "$WORK/unpacked/usr/share/doc/quillnet/changelog.gz" | head -1 | cut -d' ' -f1,2)"
check "the copyright file is machine-readable" \
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
    "$(head -1 "$WORK/unpacked/usr/share/doc/quillnet/copyright")"

# --- Install ------------------------------------------------------------------------------
INSTALLED=yes
dpkg -i "$DEB" >"$WORK/dpkg-i.log" 2>&1
check "dpkg -i exit status" 0 $?
check "package is configured" "install ok installed" "$(dpkg-query -W -f='${Status}' quillnet)"

UNIT=/usr/lib/systemd/system/wayhelm.service
ACT=/usr/share/dbus-1/system-services/com.tavix.Wayhelm.service
POLICY=/usr/share/dbus-1/system.d/com.tavix.Wayhelm.conf
ACTION=/usr/share/polkit-1/actions/com.tavix.wayhelm.policy
check "quillnet on PATH is the program in its folder" /usr/lib/quillnet/quillnet \
    "$(readlink -f "$(command -v quillnet)")"
check "wayhelm on PATH" /usr/sbin/wayhelm "$(PATH=/usr/sbin:/usr/bin command -v wayhelm)"
check "activation file" "$(printf '[D-BUS Service]\nName=com.tavix.Wayhelm\nExec=/usr/sbin/wayhelm\nUser=root\nSystemdService=wayhelm.service')" \
    "$(cat "$ACT")"
check_contains "unit runs the installed program" "ExecStart=/usr/sbin/wayhelm" "$(cat "$UNIT")"
check_contains "unit names its manual page" "Documentation=man:wayhelm(8)" "$(cat "$UNIT")"
check_contains "unit creates files for its owner only" "UMask=0077" "$(cat "$UNIT")"
# Bus activation starts the service; the package does not enable it for boot, but records it so
# that an administrator's enabling is cleaned up at purge.
check "postinst left the unit disabled for boot" no \
    "$(yes_no test -e /etc/systemd/system/multi-user.target.wants/wayhelm.service)"
WANTS=/etc/systemd/system/multi-user.target.wants/wayhelm.service
check "postinst recorded the unit's boot link with deb-systemd-helper" "$WANTS" \
    "$(cat /var/lib/systemd/deb-systemd-helper-enabled/wayhelm.service.dsh-also 2>&1)"
for page in quillnet quillnet-cli wayhelm; do
    path=$(man -w "$page" 2>&1)
    check "man finds $page" yes "$(case "$path" in /usr/share/man/man[18]/"$page".[18].gz) echo yes ;; *) echo "$path" ;; esac)"
    check "$page's manual page renders without a warning" "" \
        "$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$path" 2>&1 >/dev/null)"
done
completion=$(bash "$SRC/tests/integration/package/completion-check.sh" 2>&1)
check "bash completion of quillnet-cli" 0 $?
echo "$completion"
check "desktop entry is valid" "" "$(desktop-file-validate /usr/share/applications/quillnet.desktop 2>&1)"
check "icon renders at 48 px" "PNG 48x48" \
    "$(identify -format '%m %wx%h' /usr/share/icons/hicolor/48x48/apps/quillnet.png 2>&1)"
for xml in "$POLICY" "$ACTION"; do
    check "$xml is well-formed XML" ok \
        "$(/usr/bin/python3 -c 'import sys, xml.dom.minidom as m; m.parse(sys.argv[1]); print("ok")' "$xml" 2>&1)"
done

# The installed route service writes the same files with its own registration verb.
WAYHELM_ROOT="$WORK/reg" /usr/sbin/wayhelm -Service
check "wayhelm -Service under a staging root" 0 $?
for pair in "$ACT:usr/share/dbus-1/system-services/com.tavix.Wayhelm.service" \
    "$POLICY:usr/share/dbus-1/system.d/com.tavix.Wayhelm.conf" \
    "$ACTION:usr/share/polkit-1/actions/com.tavix.wayhelm.policy" \
    "$UNIT:etc/systemd/system/wayhelm.service"; do
    check "${pair%%:*} equals the registration's copy" same \
        "$(cmp -s "${pair%%:*}" "$WORK/reg/${pair#*:}" && echo same || echo differs)"
done

# On the live system the package owns the registration: the verbs say so and change nothing, so
# that the purge below leaves nothing behind; --force still writes (shown under a root that
# carries dpkg's record of the package).
before_verbs=$(snapshot)
for verb in -Service -RegServer; do
    out=$(/usr/sbin/wayhelm "$verb" 2>&1)
    check "wayhelm $verb with the package installed exit status" 0 $?
    check "wayhelm $verb names the package" \
        "wayhelm: the package quillnet already registered the route service; nothing was changed (--force writes the files anyway)" \
        "$out"
done
/usr/sbin/wayhelm -UnregServer >/dev/null 2>&1
check "wayhelm -UnregServer with the package installed is refused" 1 $?
check "the registration verbs changed no file" "$before_verbs" "$(snapshot)"
check "the activation file is the package's still" same \
    "$(cmp -s "$ACT" "$WORK/unpacked$ACT" && echo same || echo differs)"
FORCED="$WORK/forced"
mkdir -p "$FORCED/var/lib/dpkg/info" "$FORCED/var/lib/dpkg/updates"
cp /var/lib/dpkg/info/quillnet.list /var/lib/dpkg/info/format "$FORCED/var/lib/dpkg/info/"
dpkg-query --status quillnet >"$FORCED/var/lib/dpkg/status"
WAYHELM_ROOT="$FORCED" /usr/sbin/wayhelm -Service >/dev/null 2>&1
check "-Service under a root with the package's record writes nothing" no \
    "$(yes_no test -e "$FORCED/etc/systemd/system/wayhelm.service")"
WAYHELM_ROOT="$FORCED" /usr/sbin/wayhelm -Service --force
check "-Service --force exit status" 0 $?
check "-Service --force writes the unit" yes "$(yes_no test -f "$FORCED/etc/systemd/system/wayhelm.service")"

# The deployment template is a valid deployment: the installed client gets past reading it and
# fails only at discovery (no network in a fresh namespace); a broken file is reported instead.
netns_create NS qnpkg
cli_login() {
    echo pw | ip netns exec "$NS" env HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/home/config" \
        XDG_DATA_HOME="$WORK/home/data" "$@" quillnet-cli login --customer-id 1001 \
        --user demo --password-stdin --accept-privacy-policy 2>&1
}
out=$(cli_login)
check "the template passes the deployment check" "" "$(grep -i 'deployment file' <<<"$out")"
check_contains "the template's discovery URL is what fails" "quillnet-cli:" "$out"
printf '[Deployment]\nDiscoveryUrl=nope\n' >"$WORK/broken.conf"
check_contains "a broken deployment file is named" "Deployment file $WORK/broken.conf" \
    "$(cli_login QUILLNET_DEPLOYMENT="$WORK/broken.conf")"
out=$(ip netns exec "$NS" env QT_QPA_PLATFORM=offscreen HOME="$WORK/home" \
    XDG_CONFIG_HOME="$WORK/home/config" XDG_DATA_HOME="$WORK/home/data" \
    XDG_RUNTIME_DIR="$WORK/home" QUILLNET_DEPLOYMENT="$WORK/broken.conf" quillnet 2>&1)
check_contains "the installed desktop client loads and checks its deployment" \
    "quillnet: Deployment file $WORK/broken.conf" "$out"

# --- The route service through bus activation, inside the namespace -------------------------
netns_create GW qnpkggw
netns_gateway "$NS" "$GW"
netns_tun "$NS" QuillNET_L2TP
ip netns exec "$NS" bash "$SRC/tests/integration/package/installed-service-calls.sh" \
    "$SRC" "$WORK/calls" >"$WORK/calls.log" 2>&1
calls_status=$?
cat "$WORK/calls.log"
check "service calls on the private bus" 0 "$calls_status"
routes=$(cat "$WORK/calls/routes-added" 2>/dev/null)
check_contains "AddRoute put the whitelist through the tunnel" "10.0.0.0/8 dev QuillNET_L2TP" "$routes"
check_contains "AddRoute put the blacklist around it" "198.51.100.0/24 via 192.168.77.2 dev v0" "$routes"
check "the host's table is untouched" "" "$(ip -4 route show proto 171)"

# --- An administrator enables a boot start: an upgrade keeps it, the purge removes it -------
mkdir -p "$(dirname "$WANTS")"
ln -s "$UNIT" "$WANTS"
dpkg -i "$DEB" >"$WORK/dpkg-upgrade.log" 2>&1
check "dpkg -i over the installed package exit status" 0 $?
check "the administrator's boot start survives the upgrade" "$UNIT" "$(readlink -f "$WANTS")"

# --- Remove, then purge -------------------------------------------------------------------
dpkg -r quillnet >"$WORK/dpkg-r.log" 2>&1
check "dpkg -r exit status" 0 $?
check "programs are gone after removal" no "$(yes_no test -e /usr/sbin/wayhelm -o -e /usr/bin/quillnet)"
check "activation file is gone after removal" no "$(yes_no test -e "$ACT")"
check "the edited-or-not template stays until purge" yes "$(yes_no test -f /etc/quillnet/deployment.conf)"
check "the removed unit is masked" /dev/null "$(readlink /etc/systemd/system/wayhelm.service)"
dpkg --purge quillnet >"$WORK/dpkg-purge.log" 2>&1
check "dpkg --purge exit status" 0 $?
INSTALLED=no
snapshot >"$WORK/after"
[ "$ACTION_FOREIGN" = yes ] && sed -i "\#^$ACTION #d" "$WORK/after"
check "purge leaves the machine as it was" "" "$(diff "$WORK/before" "$WORK/after")"

if [ "$failures" -ne 0 ]; then
    echo "--- cpack"
    tail -20 "$WORK/cpack.log"
    echo "--- dpkg -i"
    cat "$WORK/dpkg-i.log"
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
