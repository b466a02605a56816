#!/usr/bin/env bash
# The manual pages format without a single warning, under both formatters people use.
# Usage: man_pages_test.sh PAGE...
set -eu
. "$(dirname "$0")/lib.sh"
need mandoc groff

for page in "$@"; do
    # Cross references are left out: whether netrc(5) is installed depends on the machine.
    out=$(mandoc -T lint -W warning "$page" 2>&1) || fail "mandoc on $page: $out"
    [ -z "$out" ] || fail "mandoc on $page: $out"
    out=$(groff -ww -z -mandoc "$page" 2>&1) || fail "groff on $page: $out"
    [ -z "$out" ] || fail "groff on $page: $out"
done
