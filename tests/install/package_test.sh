#!/usr/bin/env bash
# Builds the Debian package of this build tree, unpacks it into a scratch root, and checks
# what a user of the installed package meets: the binary runs and names its version, man
# finds both pages and formats them without warnings, the completions and the example
# sit where Debian's tools look, and the dependencies were computed from the binary.
# Usage: package_test.sh BUILD_DIR
set -eu
. "$(dirname "$0")/lib.sh"
build=$1
need cpack dpkg-deb dpkg-shlibdeps man

(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >cpack.log 2>&1) ||
    fail "cpack: $(cat "$scratch/cpack.log")"
debs=("$scratch"/out/parvolen_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no single parvolen_*.deb in: $(ls "$scratch/out")"
deb=${debs[0]}

depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'libc6 (>=' <<<"$depends" || fail "dependencies not computed: '$depends'"
grep -q 'libssl3 (>=' <<<"$depends" || fail "no OpenSSL library among the dependencies: '$depends'"
grep -q 'libssh-4 (>=' <<<"$depends" || fail "no libssh among the dependencies: '$depends'"

root=$scratch/root
dpkg-deb -x "$deb" "$root"
for f in usr/bin/parvolen \
         usr/share/man/man1/parvolen.1.gz usr/share/man/man5/parvolenrc.5.gz \
         usr/share/bash-completion/completions/parvolen usr/share/zsh/vendor-completions/_parvolen \
         usr/share/doc/parvolen/parvolenrc.example; do
    [ -f "$root/$f" ] || fail "$f is not in the package: $(cd "$root" && find . -type f)"
done

version=$("$root/usr/bin/parvolen" -V) && fail "-V exited with 0"
[[ $version =~ ^parvolen\ [0-9.]+:\ FTP,\ WebDAV,\ SFTP(,\ [^,]+)*,\ Linux\.$ ]] ||
    fail "version line: '$version'"

for page in "1 parvolen" "5 parvolenrc"; do
    set -- $page
    where=$(MANPATH=$root/usr/share/man man -w "$1" "$2") || fail "man -w $1 $2 found nothing"
    [ "$where" = "$root/usr/share/man/man$1/$2.$1.gz" ] || fail "man -w $1 $2 gave $where"
    warnings=$(MANPATH=$root/usr/share/man MANWIDTH=80 man --warnings "$1" "$2" 2>&1 >/dev/null) ||
        fail "man $1 $2 failed: $warnings"
    [ -z "$warnings" ] || fail "man $1 $2 warns: $warnings"
done
