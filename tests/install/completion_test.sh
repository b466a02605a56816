#!/usr/bin/env bash
# The shell completions offer the site names of the run-control file the command line
# names (or of ~/.parvolenrc without one), and the options.
# Usage: completion_test.sh BASH_COMPLETION ZSH_COMPLETION
set -eu
. "$(dirname "$0")/lib.sh"
bash_completion=$1
zsh_completion=$2
need bash
if [ ! -r /usr/share/bash-completion/bash_completion ]; then
    [ "${PARVOLEN_REQUIRE_PEERS:-0}" = 1 ] && fail "bash-completion is not installed"
    echo "skipped: bash-completion is not installed"
    exit 77
fi

# Site names the way parvolen reads them: quoted with a backslash escape, cut at "#",
# indented, with comments and look-alike keywords around them.
cat >"$scratch/sites.rc" <<'RC'
# site commented
site alpha
  server ftp.example.org
 site "be ta"   # a name with a blank
site gamma#comment
sitex notasite
	site	"q\"uote"
RC
printf 'site home1\nsite home2\n' >"$scratch/.parvolenrc"

# Prints the completions bash offers for the words given, the last being the one under
# the cursor, one per line.
bash_complete() {
    HOME=$scratch bash --norc -c '
        . /usr/share/bash-completion/bash_completion
        . "$0"
        COMP_WORDS=("$@")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE="${COMP_WORDS[*]}"
        COMP_POINT=${#COMP_LINE}
        _parvolen 2>/dev/null
        printf "%s\n" "${COMPREPLY[@]}"' "$bash_completion" "$@"
}

all_sites=$'alpha\nbe\\ ta\ngamma\nq\\"uote'
cases=(
    # expected offers | words
    "$all_sites|parvolen -r $scratch/sites.rc "
    "$all_sites|parvolen -u --rcfile = $scratch/sites.rc -k "
    "$all_sites|parvolen -ar$scratch/sites.rc "
    "$all_sites|parvolen -ar $scratch/sites.rc "
    "gamma|parvolen -r $scratch/sites.rc g"
    $'home1\nhome2|parvolen -u '
    $'home1\nhome2|parvolen -r ~/.parvolenrc home'
    "--update|parvolen --up"
    "--rcfile=|parvolen --rcf"
    $'-l\n-ll|parvolen -l'
)
for c in "${cases[@]}"; do
    want=${c%%|*}
    line=${c#*|}
    read -ra words <<<"$line"
    [[ $line == *" " ]] && words+=("")
    got=$(bash_complete "${words[@]}" | sort)
    want=$(sort <<<"$want")
    [ "$got" = "$want" ] || fail "bash, '$line': offered [$got], expected [$want]"
done

# zsh: the site-name function, with the completion system's builtins replaced by ones
# that print what would be offered.
command -v zsh >/dev/null 2>&1 || { echo "zsh missing: its completion is not checked"; exit 0; }
zsh_sites() {
    HOME=$scratch zsh -f -c '
        _arguments() { :; }
        compadd() { print -rl -- "${(@P)2}"; }
        source "$1"; shift
        words=("$@")
        CURRENT=$#words
        _parvolen_sites' sh "$zsh_completion" "$@"
}
zcases=(
    "$all_sites|parvolen -r $scratch/sites.rc "
    "$all_sites|parvolen --rcfile=$scratch/sites.rc -u "
    "$all_sites|parvolen -ar$scratch/sites.rc "
    "$all_sites|parvolen -ar $scratch/sites.rc "
    $'home1\nhome2|parvolen -u '
)
for c in "${zcases[@]}"; do
    want=$(sed 's/\\//g' <<<"${c%%|*}" | sort)
    line=${c#*|}
    read -ra words <<<"$line"
    [[ $line == *" " ]] && words+=("")
    got=$(zsh_sites "${words[@]}" | sort)
    [ "$got" = "$want" ] || fail "zsh, '$line': offered [$got], expected [$want]"
done
