#!/usr/bin/env bash
# The installed bash completion of quillnet-cli, loaded the way an interactive shell loads it
# (bash-completion's loader finds it by the command's name), offers the verbs and each verb's
# options. Prints one line per case: "ok - ..." or "FAIL - ...".
# Usage: completion-check.sh
set -u
# shellcheck source=/dev/null
source /usr/share/bash-completion/bash_completion
status=0

if ! __load_completion quillnet-cli || ! complete -p quillnet-cli >/dev/null 2>&1; then
    echo "FAIL - bash-completion finds no completion for quillnet-cli"
    exit 1
fi
function_name=$(complete -p quillnet-cli | sed -n 's/.*-F \([^ ]*\) .*/\1/p')

# offered LINE: what the completion offers for the last word of LINE (a line ending in a blank
# completes a new word).
offered() {
    local line="$1"
    COMP_LINE="$line"
    COMP_POINT=${#line}
    read -ra COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    "$function_name" quillnet-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    echo "${COMPREPLY[*]}"
}

while IFS='|' read -r line want; do
    got=$(offered "$line")
    if [ "$got" == "$want" ]; then
        echo "ok   - '$line' offers '$want'"
    else
        echo "FAIL - '$line' offers '$got', expected '$want'"
        status=1
    fi
done <<'CASES'
quillnet-cli |login connect status disconnect logout --help --version
quillnet-cli dis|disconnect
quillnet-cli login --|--customer-id --user --password-stdin --accept-privacy-policy --help
quillnet-cli connect --|--customer-id --user --password-stdin --accept-privacy-policy --json --quiet --wait --background --help
quillnet-cli connect --json --password-stdin --|--customer-id --user --accept-privacy-policy --quiet --wait --background --help
quillnet-cli login --customer-id=1001 --|--user --password-stdin --accept-privacy-policy --help
quillnet-cli login --user |
quillnet-cli status |--json --check --follow --help
quillnet-cli disconnect |--help
quillnet-cli logout --|--help
CASES
exit "$status"
