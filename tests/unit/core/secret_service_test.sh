#!/usr/bin/env bash
# The settings' secrets against a real Secret Service: a private session bus with
# gnome-keyring, first unlocked (values stored in the keyring and read by the next process),
# then locked (its prompt cannot run: the client falls back to memory with one warning).
set -euo pipefail
probe="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
mkdir -p "$HOME"
unset XDG_RUNTIME_DIR DISPLAY WAYLAND_DISPLAY
export PROBE="$probe" PW="Canary-Pw-$$-x" TOKEN="Canary-Tok-$$-y"

fail() { echo "FAIL: $*" >&2; exit 1; }
check_clean() {  # no canary in the settings file or the log
    for f in "$XDG_CONFIG_HOME/Tavix Networks/Quillnet.conf" "$XDG_DATA_HOME/quillnet/log"; do
        [ -s "$f" ] || fail "$f missing"
        if grep -q -e "$PW" -e "$TOKEN" "$f"; then fail "canary found in $f"; fi
    done
}
export -f fail check_clean

# Unlocked keyring: values go there and survive the process.
dbus-run-session -- bash -c '
    set -euo pipefail
    echo -n test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    out="$("$PROBE" canary "$PW" "$TOKEN")"
    echo "$out"
    grep -qx "roundtrip ok" <<<"$out" || fail "roundtrip"
    grep -qx "store keyring" <<<"$out" || fail "not stored in the keyring"
    [ "$(secret-tool lookup setting Password)" = "$PW" ] || fail "keyring lacks the password"
    [ "$(secret-tool lookup setting AuthToken)" = "$TOKEN" ] || fail "keyring lacks the token"
    [ "$("$PROBE" get-string Password none)" = "$PW" ] || fail "next process cannot read it"
    "$PROBE" set-string Password ""
    [ "$("$PROBE" get-string Password none)" = "" ] || fail "emptied password is not empty"
    [ "$("$PROBE" get-string AuthToken none)" = "$TOKEN" ] || fail "token lost by sign-out"
    check_clean
    if grep -q "kept in memory" "$XDG_DATA_HOME/quillnet/log"; then fail "fell back to memory"; fi
'

# A locked keyring whose unlock prompt cannot appear: memory for the run, one warning line.
rm -rf "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$HOME/.local/share/keyrings"
dbus-run-session -- bash -c '
    set -euo pipefail
    out="$("$PROBE" canary "$PW" "$TOKEN")"
    echo "$out"
    grep -qx "roundtrip ok" <<<"$out" || fail "roundtrip"
    grep -qx "store memory" <<<"$out" || fail "expected the memory fall-back"
    check_clean
    [ "$(grep -c "kept in memory for this run only" "$XDG_DATA_HOME/quillnet/log")" = 1 ] ||
        fail "expected exactly one warning line"
'
echo "secret service: ok"
