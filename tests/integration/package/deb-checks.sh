# Checks of a built Debian package shared by the package tests. Source it.

# lintian_findings DEB REPORT: lintian (pedantic, with info tags) writes its full report to REPORT;
# prints its errors and warnings, which fail the package. Empty when there are none.
lintian_findings() {
    local status
    lintian --pedantic --display-info --tag-display-limit 0 --fail-on error,warning "$1" >"$2" 2>&1
    status=$?
    grep -E '^[EW]: ' "$2"
    # A failure without a tag is lintian's own: an unreadable package, a crash.
    if [ "$status" -ne 0 ] && ! grep -qE '^[EW]: ' "$2"; then
        echo "lintian could not check $1 (exit status $status): $(tail -1 "$2")"
    fi
}

# hardening_gaps ELF: the Debian hardening features the program lacks (no-pie, no-relro,
# no-bindnow, no-fortify, no-stack-protector), space-separated; empty when it has them all.
hardening_gaps() {
    local elf="$1" gaps=() dynamic symbols
    dynamic=$(readelf -dW "$elf" 2>&1)
    symbols=$(readelf --dyn-syms -W "$elf" 2>&1 | awk '{print $8}')
    grep -Eq 'FLAGS_1.*PIE' <<<"$dynamic" || gaps+=(no-pie)
    readelf -lW "$elf" 2>&1 | grep -q GNU_RELRO || gaps+=(no-relro)
    grep -Eq '\(BIND_NOW\)|FLAGS.* NOW' <<<"$dynamic" || gaps+=(no-bindnow)
    grep -E '^__[a-z0-9_]+_chk(@|$)' <<<"$symbols" | grep -vq '^__stack_chk' || gaps+=(no-fortify)
    grep -q '^__stack_chk_fail' <<<"$symbols" || gaps+=(no-stack-protector)
    echo "${gaps[*]}"
}
