#!/usr/bin/env bash
# The Debian source package from a clean tree (this checkout's committed HEAD, nothing of its
# build folders): dpkg-buildpackage -us -uc builds the .dsc, the binary package and its -dbgsym
# package; lintian --pedantic finds no error and no warning in the .dsc and the .deb; the package
# holds the programs and system files (the route service's unit and the user unit installed but
# not enabled), its Depends name no package twice, and its programs are hardened.
# Usage: source-package-test.sh SOURCE_DIR   (root; exits 77 to skip otherwise)
set -uo pipefail

SRC="$1"
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: needs root (the build dependencies are checked against the machine)"
    exit 77
fi
for tool in dpkg-buildpackage dh lintian git; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool is missing (bash scripts/install-deps.sh installs it)"
        exit 77
    fi
done

# shellcheck source=../lib/checks.sh
source "$SRC/tests/integration/lib/checks.sh"
# shellcheck source=deb-checks.sh
source "$SRC/tests/integration/package/deb-checks.sh"

VERSION=$(cd "$SRC" && dpkg-parsechangelog -S Version)
# A fixed folder, so that a compiler cache (CMAKE_CXX_COMPILER_LAUNCHER=ccache) serves the next
# run; emptied before and after.
WORK=/var/tmp/quillnet-source-package
TREE="$WORK/quillnet-$VERSION"
rm -rf "$WORK"
mkdir -p "$TREE"
trap 'rm -rf "$WORK"' EXIT

git -C "$SRC" archive --format=tar HEAD | tar -x -C "$TREE"
check "the clean tree has debian/rules" yes "$([ -x "$TREE/debian/rules" ] && echo yes || echo no)"
(cd "$TREE" && dpkg-buildpackage -us -uc -j"$(nproc)") >"$WORK/build.log" 2>&1
status=$?
check "dpkg-buildpackage -us -uc exit status" 0 "$status"
if [ "$status" -ne 0 ]; then
    tail -40 "$WORK/build.log"
    exit 1
fi
ARCH=$(dpkg --print-architecture)
DSC="$WORK/quillnet_$VERSION.dsc"
DEB="$WORK/quillnet_${VERSION}_$ARCH.deb"
DBG="$WORK/quillnet-dbgsym_${VERSION}_$ARCH.deb"
for file in "$DSC" "$DEB" "$DBG" "$WORK/quillnet_$VERSION.tar.xz"; do
    check "built $(basename "$file")" yes "$([ -s "$file" ] && echo yes || echo no)"
done
check "lintian --pedantic on the .dsc: no error, no warning" "" \
    "$(lintian_findings "$DSC" "$WORK/lintian-dsc.txt")"
check "lintian --pedantic on the .deb: no error, no warning" "" \
    "$(lintian_findings "$DEB" "$WORK/lintian-deb.txt")"
echo "--- lintian on the .dsc (pedantic, with info tags)"
cat "$WORK/lintian-dsc.txt"
echo "--- lintian on the .deb (pedantic, with info tags)"
cat "$WORK/lintian-deb.txt"

contents=$(dpkg-deb -c "$DEB")
for path in ./usr/bin/quillnet-cli ./usr/sbin/wayhelm ./usr/lib/quillnet/quillnet \
    ./lib/systemd/system/wayhelm.service ./usr/lib/systemd/user/quillnet-connect.service \
    ./usr/share/dbus-1/system-services/com.tavix.Wayhelm.service \
    ./usr/share/polkit-1/actions/com.tavix.wayhelm.policy ./etc/quillnet/deployment.conf \
    ./usr/share/man/man1/quillnet-cli.1.gz ./usr/share/bash-completion/completions/quillnet-cli \
    ./usr/share/zsh/vendor-completions/_quillnet-cli \
    ./usr/share/fish/vendor_completions.d/quillnet-cli.fish \
    ./usr/share/doc/quillnet/copyright ./usr/share/doc/quillnet/changelog.gz; do
    check_contains "package holds $path" " $path" "$contents"
done
check "no test program or simulator in the package" "" "$(grep -Ei 'test|bench|orchsim' <<<"$contents")"
dbg_contents=$(dpkg-deb -c "$DBG")
check "the -dbgsym package holds the debug information" yes \
    "$(grep -q '/usr/lib/debug/.build-id/.*\.debug$' <<<"$dbg_contents" && echo yes || echo no)"
depends=$(dpkg-deb -f "$DEB" Depends)
check "Depends names no package twice" "" \
    "$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/[ (].*//' | sort | uniq -d)"
check_contains "Depends has the Qt SVG library (from the shared-library scan)" libqt6svg6 "$depends"
check "conffiles" "/etc/quillnet/deployment.conf" "$(dpkg-deb -I "$DEB" conffiles)"
postinst=$(dpkg-deb -I "$DEB" postinst)
check_contains "postinst records the route service's unit" "deb-systemd-helper" "$postinst"
# Each unit enabled only where it was enabled before (the form of --no-enable: behind
# "was-enabled"); nothing started; the user unit enabled globally for nobody.
check_contains "postinst enables the unit only where it was enabled" \
    "deb-systemd-helper debian-installed 'wayhelm.service'" "$postinst"
check "postinst enables every unit only behind was-enabled" yes \
    "$(awk '/was-enabled/ { guarded = 1 } /^[[:space:]]*fi/ { guarded = 0 }
        /deb-systemd-helper (--user )?enable/ && !guarded { bad = 1 }
        END { print bad ? "no" : "yes" }' <<<"$postinst")"
check "postinst starts nothing and enables no unit globally" "" \
    "$(grep -E 'deb-systemd-invoke (start|restart)|--global enable' <<<"$postinst")"
mkdir -p "$WORK/unpacked"
dpkg-deb -x "$DEB" "$WORK/unpacked"
for program in usr/bin/quillnet-cli usr/lib/quillnet/quillnet usr/sbin/wayhelm; do
    check "/$program has Debian's hardening" "" "$(hardening_gaps "$WORK/unpacked/$program")"
done

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
