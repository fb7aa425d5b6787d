#!/usr/bin/env bash
# The README's package step word for word, in a fresh copy of the repository: the commands shown
# in its "Debian package" section run from the copy's top folder, with nothing built before, and
# make the package the README names where it names it; lintian finds no error and no warning in
# it and its programs carry Debian's hardening.
# Usage: readme-package-test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail

BUILD="$1"
SRC="$2"

if ! command -v git >/dev/null 2>&1 || ! git -C "$SRC" rev-parse --git-dir >/dev/null 2>&1; then
    echo "SKIP: $SRC is not a git checkout"
    exit 77
fi

# shellcheck source=../lib/checks.sh
source "$SRC/tests/integration/lib/checks.sh"
# shellcheck source=deb-checks.sh
source "$SRC/tests/integration/package/deb-checks.sh"

WORK=$(mktemp -d /tmp/qn-readme-package.XXXXXX)
# The copy lives at the same place on every run, so a compiler cache can serve the next one.
COPY="$BUILD/readme-package/quillnet"
cleanup() {
    rm -rf "$WORK" "$BUILD/readme-package"
}
trap cleanup EXIT
rm -rf "$BUILD/readme-package"
mkdir -p "$COPY"

# What a clone of this checkout holds: the tracked files and the new ones git does not ignore,
# as they are now.
(cd "$SRC" && git ls-files -z --cached --others --exclude-standard |
    tar --null --ignore-failed-read -T - -cf -) | tar -xf - -C "$COPY"
check "the copy holds no build" no "$([ -e "$COPY/build" ] && echo yes || echo no)"

section=$(awk '/^## Debian package$/ {on = 1; next} /^## / {on = 0} on' "$COPY/README.md")
step=$(sed -n 's/^    //p' <<<"$section")
echo "--- the README's package step"
echo "$step"
check "the README shows a package step" yes "$([ -n "$step" ] && echo yes || echo no)"

(cd "$COPY" && bash -euo pipefail -c "$step") >"$WORK/step.log" 2>&1
check "the README's package step succeeds" 0 $?

named=$(grep -o '`[^`]*quillnet_<version>_amd64\.deb`' <<<"$section" | head -1 | tr -d '`')
version=$(sed -n 's/^project(Quillnet VERSION \([0-9.]*\).*/\1/p' "$COPY/CMakeLists.txt")
DEB="$COPY/${named/<version>/$version}"
check "the README names the package's path" yes "$([ -n "$named" ] && echo yes || echo no)"
check "the package is where the README says ($named)" yes "$([ -f "$DEB" ] && echo yes || echo no)"

if [ -f "$DEB" ]; then
    check "lintian --pedantic reports no error and no warning" "" \
        "$(lintian_findings "$DEB" "$WORK/lintian.txt")"
    mkdir -p "$WORK/unpacked"
    dpkg-deb -x "$DEB" "$WORK/unpacked"
    for program in usr/bin/quillnet-cli usr/lib/quillnet/quillnet usr/sbin/wayhelm; do
        check "/$program has Debian's hardening" "" "$(hardening_gaps "$WORK/unpacked/$program")"
    done
fi

if [ "$failures" -ne 0 ]; then
    echo "--- the step's output (last 40 lines)"
    tail -40 "$WORK/step.log"
    [ -f "$WORK/lintian.txt" ] && { echo "--- lintian"; cat "$WORK/lintian.txt"; }
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
