#!/usr/bin/env bash
# The shipped bash completion of ostrand-ctl, with bash-completion's two
# helpers stood in for: commands, options by command, option values.
set -euo pipefail
_init_completion() {
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
}
_filedir() { COMPREPLY=(FILES); }
# shellcheck source=/dev/null
source "$1"
fail=0
check() {
    local expected=$1; shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _ostrand_ctl
    local got="${COMPREPLY[*]:-}"
    if [[ $got != "$expected" ]]; then
        echo "for '$*': expected '$expected', got '$got'"
        fail=1
    fi
}
check "list label load" ostrand-ctl l
check "show set save serve" ostrand-ctl s
check "--osc --osc-allow --osc-phantom" ostrand-ctl serve --token-file F --os
check "FILES" ostrand-ctl serve --tls-key ""
check "" ostrand-ctl serve --listen ""
check "--gain" ostrand-ctl set "Stage Left" 1 --g
check "on off" ostrand-ctl set "Stage Left" 1 --phantom ""
check "--ddm --domain --dry-run" ostrand-ctl load RACK FILE --d
check "FILES" ostrand-ctl load RACK ""
check "domains" ostrand-ctl ddm d
check "--ca" ostrand-ctl list --c
check "FILES" ostrand-ctl list --ca ""
check "" ostrand-ctl list --wait ""
exit $fail
