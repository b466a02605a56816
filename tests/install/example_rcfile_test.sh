#!/usr/bin/env bash
# The installed example run-control file is one parvolen reads without complaint, and
# it defines the sites its comments describe.
# Usage: example_rcfile_test.sh PARVOLEN EXAMPLE
set -eu
. "$(dirname "$0")/lib.sh"
bin=$1
example=$2

mkdir -m 0700 "$scratch/store"
status=0
out=$(HOME=$scratch "$bin" -r "$example" -p "$scratch/store" -v) || status=$?
[ "$status" -eq 0 ] || fail "exit status $status: $out"
grep -qx 'Site: homepage' <<<"$out" || fail "no site homepage: $out"
grep -qx 'Site: docs' <<<"$out" || fail "no site docs: $out"
grep -qx $'\tProtocol: WebDAV' <<<"$out" || fail "docs is not a WebDAV site: $out"
