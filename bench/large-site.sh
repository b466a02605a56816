#!/usr/bin/env bash
# A first upload of a large site to a throwaway vsftpd on 127.0.0.1: 100,000 files of
# 1-4 KiB in 10,000 directories, by default with 8 connections. So many data connections in
# a few minutes leave thousands of sockets in TIME_WAIT, and servers start refusing passive
# mode or the connect fails with EADDRNOTAVAIL; the run must ride that out. Checks that the
# run ends with status 0 and that every file is on the server with its content, and prints
# the run's time and peak memory beside those of lftp mirror -R --parallel (same number of
# connections, into a directory of its own) when lftp is installed. Target: parvolen's peak
# under 80 MB. Needs root, like the tests. Not part of the test suite: it takes minutes.
#
#   bench/large-site.sh [PARVOLEN_BINARY]     (default: a Release build in build-bench/)
#   LARGE_FILES=100000 LARGE_PER_DIR=10 LARGE_CONNECTIONS=8 LARGE_LFTP=0 bench/large-site.sh
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
. scripts/lib/ftp-server.sh

files=${LARGE_FILES:-100000}
per_dir=${LARGE_PER_DIR:-10}
connections=${LARGE_CONNECTIONS:-8}
with_lftp=${LARGE_LFTP:-1}
command -v lftp >/dev/null || with_lftp=0
python=$(command -v /usr/bin/python3 || command -v python3)

parvolen=${1:-}
if [ -z "$parvolen" ]; then
    cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPARVOLEN_TESTS=OFF >/dev/null
    cmake --build build-bench -j 2 --target parvolen >/dev/null
    parvolen=$top/build-bench/parvolen
fi

work=$(mktemp -d /tmp/parvolen-bench-large-XXXXXX)
chmod 755 "$work"
cleanup() {
    ftp_server_stop
    rm -rf "$work"
}
trap cleanup EXIT

FTP_PASV_SPAN=400 ftp_server_start "$work/served"
served=$FTP_ROOT
mkdir -p "$served/large" "$served/large-lftp"
chown "$FTP_USER" "$served/large" "$served/large-lftp"
echo "vsftpd on port $FTP_PORT, serving $served"

home=$work/home
mkdir -p "$home/.parvolen"
cat >"$home/.parvolenrc" <<EOF
site large
  server 127.0.0.1
  port $FTP_PORT
  username $FTP_USER
  password $FTP_PASS
  remote /large/
  local $work/large/
  connections $connections
EOF
chmod 600 "$home/.parvolenrc"

echo "making $files files"
"$python" - "$work/large" "$files" "$per_dir" <<'EOF'
import os
import random
import sys

root, count, per_dir = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
random.seed(100000)
for i in range(count):
    d = os.path.join(root, "d%05d" % (i // per_dir))
    if i % per_dir == 0:
        os.makedirs(d)
    with open(os.path.join(d, "f%03d.txt" % (i % per_dir)), "wb") as out:
        out.write(os.urandom(random.randint(1024, 4096)))
EOF

echo "first upload with $connections connection(s)"
start=$(date +%s.%N)
status=0
HOME=$home /usr/bin/time -f '%M' -o "$work/parvolen.rss" "$parvolen" -q -u large \
    >"$work/parvolen.out" 2>&1 || status=$?
end=$(date +%s.%N)
seconds=$(awk "BEGIN { print $end - $start }")
arrived=$(find "$served/large" -type f | wc -l)
peak_mb=$(awk '{ printf "%.1f", $1 / 1024 }' "$work/parvolen.rss")
printf 'parvolen: exit status %d after %.1f s, %d of %d files on the server (%.0f files/s), peak %s MB\n' \
    "$status" "$seconds" "$arrived" "$files" "$(awk "BEGIN { print $arrived / $seconds }")" "$peak_mb"
echo "sockets in TIME_WAIT now: $(ss -tan state time-wait 2>/dev/null | tail -n +2 | wc -l)"

ok=1
if [ "$status" -ne 0 ]; then
    ok=0
    echo "the run failed; its last lines:"
    tail -n 20 "$work/parvolen.out"
fi
if ! diff -r -q "$work/large" "$served/large" >"$work/diff.out" 2>&1; then
    ok=0
    echo "the server's tree differs from the local tree ($(wc -l <"$work/diff.out") differences):"
    head -n 10 "$work/diff.out"
fi

if [ "$with_lftp" -eq 1 ]; then
    echo "the same with lftp mirror -R --parallel=$connections"
    start=$(date +%s.%N)
    lftp_status=0
    /usr/bin/time -f '%M' -o "$work/lftp.rss" lftp -c "open -u $FTP_USER,$FTP_PASS ftp://127.0.0.1:$FTP_PORT; \
        mirror -R --no-perms --parallel=$connections $work/large/ /large-lftp/" \
        >"$work/lftp.out" 2>&1 || lftp_status=$?
    end=$(date +%s.%N)
    lftp_seconds=$(awk "BEGIN { print $end - $start }")
    printf 'lftp: exit status %d after %.1f s, %d files on the server, peak %s MB\n' "$lftp_status" \
        "$lftp_seconds" "$(find "$served/large-lftp" -type f | wc -l)" \
        "$(awk '{ printf "%.1f", $1 / 1024 }' "$work/lftp.rss")"
    printf 'time of lftp / time of parvolen: %.2fx\n' "$(awk "BEGIN { print $lftp_seconds / $seconds }")"
fi

if [ "$ok" -eq 1 ]; then
    echo "every file arrived"
else
    exit 1
fi
