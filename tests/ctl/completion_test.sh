#!/usr/bin/env bash
# The shipped bash completion of ostrand-ctl, with bash-completion's two
# helpers stood in for: commands, options by command, option values. With the
# program as second argument, also that the completion knows exactly the
# commands and options the program declares.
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
complete_words() {
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _ostrand_ctl
    echo "${COMPREPLY[*]:-}"
}
check() {
    local expected=$1; shift
    local got
    got=$(complete_words "$@")
    if [[ $got != "$expected" ]]; then
        echo "for '$*': expected '$expected', got '$got'"
        fail=1
    fi
}
sorted() { tr ' ' '\n' | sed '/^$/d' | sort | tr '\n' ' '; }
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

if [[ -n ${2:-} ]]; then
    declared=$("$2" --completion-words)
    commands=$(sed -n 's/^commands //p' <<<"$declared")
    common=$(sed -n 's/^common //p' <<<"$declared")
    valued=$(sed -n 's/^valued //p' <<<"$declared")
    got=$(complete_words ostrand-ctl "" | sorted)
    [[ $got == "$(sorted <<<"$commands")" ]] || { echo "commands: declared '$commands', completed '$got'"; fail=1; }
    got=$(complete_words ostrand-ctl -- | sorted)
    [[ $got == "$(sorted <<<"$common")" ]] || { echo "common options: declared '$common', completed '$got'"; fail=1; }
    for command in $commands; do
        own=$(sed -n "s/^$command\\b//p" <<<"$declared")
        got=$(complete_words ostrand-ctl "$command" -- | sorted)
        want=$(sorted <<<"$common $own")
        [[ $got == "$want" ]] || { echo "$command: declared '$want', completed '$got'"; fail=1; }
    done
    for option in $common $(sed -n '4,$p' <<<"$declared" | cut -s -d' ' -f2-); do
        # A value is never completed as an option, and the word after it is
        # not taken for the command; a switch is followed by the command.
        if [[ " $valued " == *" $option "* ]]; then
            got=$(complete_words ostrand-ctl list "$option" -)
            [[ $got != *--* ]] || { echo "$option takes a value, yet its value completes as '$got'"; fail=1; }
            check "show set save serve" ostrand-ctl "$option" VALUE s
        else
            check "show set save serve" ostrand-ctl "$option" s
        fi
    done
fi
exit $fail
