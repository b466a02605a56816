#!/usr/bin/env bash
# Publishing from CI: a 2,000-file generated site (bench/workload.py small) is published
# once by each tool; then a fresh checkout of it (bench/workload.py clone: every file
# written anew with a new time, 1% with new content, half of those keeping their size) is
# published again with no local state, as a CI runner would. Measured on that second run:
#   parvolen with "checksum" and "remote-state" (a new HOME, so only the server's copy)
#   lftp mirror -R (size and time), and with --ignore-time (size only)
#   rclone sync (size and time), and with --size-only
# over FTP (vsftpd) and WebDAV (Apache mod_dav), direct and through bench/delay-proxy at a
# round trip of BENCH_RTT_MS (default 40). For each: the time, the files and bytes the
# server received (files whose ctime moved), and whether the server's tree equals the
# checkout (a tool comparing only sizes misses the same-size edits: "TREE DIFFERS").
# Then the scan: `parvolen -l` on 100,000 files with nothing to hash, with and without
# checksum (wall time and peak memory).
#
#   bench/ci.sh [PARVOLEN_BINARY]   (default: a Release build in build-bench/)
#   BENCH_PROTOCOLS="ftp dav" BENCH_PATHS="direct delayed" BENCH_SCAN=1 bench/ci.sh
#   BENCH_TOOLS="parvolen rclone" BENCH_CONNECTIONS=4 (parvolen's, as rclone's 4 transfers)
# Needs root (the servers), lftp, rclone, GNU time.
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
top=$(pwd)
. scripts/lib/ftp-server.sh
. scripts/lib/dav-server.sh

rtt=${BENCH_RTT_MS:-40}
protocols=${BENCH_PROTOCOLS:-ftp dav}
paths=${BENCH_PATHS:-direct delayed}
proxy_addr=${BENCH_PROXY_ADDR:-127.0.0.2}
pasv_span=400
python=$(command -v /usr/bin/python3 || command -v python3)

parvolen=${1:-}
if [ -z "$parvolen" ]; then
    cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPARVOLEN_TESTS=OFF >/dev/null
    cmake --build build-bench -j 2 --target parvolen >/dev/null
    parvolen=$top/build-bench/parvolen
fi

work=$(mktemp -d /tmp/parvolen-bench-ci-XXXXXX)
chmod 755 "$work"
proxy_pid=
cleanup() {
    if [ -n "$proxy_pid" ]; then
        kill "$proxy_pid" 2>/dev/null || true
        wait "$proxy_pid" 2>/dev/null || true
    fi
    ftp_server_stop
    dav_server_stop
    rm -rf "$work"
}
trap cleanup EXIT

FTP_PASV_SPAN=$pasv_span ftp_server_start "$work/ftp-served"
ftp_served=$FTP_ROOT
dav_user=bench
dav_pass=bench-pass
dav_port=$(FTP_PASV_SPAN=0 ftp_server_free_port)
while [ "$dav_port" -ge "$FTP_PORT" ] && [ "$dav_port" -le $((FTP_PORT + pasv_span)) ]; do
    dav_port=$(FTP_PASV_SPAN=0 ftp_server_free_port)
done
dav_server_start "$work/dav" "$dav_port" "$dav_user" "$dav_pass"
dav_served=$DAV_SERVER_DOCROOT/basic

"$python" bench/delay-proxy --rtt-ms "$rtt" --listen "$proxy_addr" --target 127.0.0.1 \
    --ports "$FTP_PORT,$((FTP_PORT + 1))-$((FTP_PORT + pasv_span)),$dav_port" \
    --time-limit 14400 2>"$work/proxy.log" &
proxy_pid=$!
for _ in $(seq 200); do
    if (exec 3<>"/dev/tcp/$proxy_addr/$dav_port") 2>/dev/null; then break; fi
    kill -0 "$proxy_pid" 2>/dev/null || { cat "$work/proxy.log"; exit 1; }
    sleep 0.05
done
echo "vsftpd on $FTP_PORT and Apache on $dav_port; delayed: through $proxy_addr at ${rtt} ms"

"$python" bench/workload.py small "$work/orig"

# BENCH_TOOLS picks some of them; parvolen first (the ratios are against it).
read -r -a tools <<<"${BENCH_TOOLS:-parvolen lftp lftp-size rclone rclone-size}"
# As many connections as rclone's default transfers.
connections=${BENCH_CONNECTIONS:-4}

# A fresh HOME for each parvolen run: a CI runner has no local state.
parvolen_home() {
    local home=$work/home-$RANDOM$RANDOM
    mkdir -p "$home/.parvolen"
    cat >"$home/.parvolenrc" <<EOF
site s
  server $host
  port $port
  $([ "$proto" = dav ] && echo "protocol http")
  username $user
  password $pass
  remote $(remote_of parvolen)/
  local $work/$set/
  checksum
  remote-state
  connections $connections
EOF
    chmod 600 "$home/.parvolenrc"
    echo "$home"
}

remote_of() {
    case $proto in
        ftp) echo "/$where-$1" ;;
        dav) echo "/basic/$where-$1" ;;
    esac
}

lftp_open() {
    case $proto in
        ftp) echo "set ftp:ignore-pasv-address yes; open -u $user,$pass ftp://$host:$port" ;;
        dav) echo "open -u $user,$pass http://$host:$port" ;;
    esac
}

run_tool() {
    local tool=$1
    case $tool in
        parvolen) HOME=$(parvolen_home) "$parvolen" -u s >"$work/parvolen.out" 2>&1 ;;
        lftp) lftp -c "$(lftp_open); mirror -R --delete --no-perms $work/$set/ $(remote_of lftp)/" >/dev/null 2>&1 ;;
        lftp-size) lftp -c "$(lftp_open); mirror -R --delete --no-perms --ignore-time $work/$set/ $(remote_of lftp-size)/" >/dev/null 2>&1 ;;
        rclone) rclone sync "$work/$set" "r$proto:$(remote_of rclone)" >/dev/null 2>&1 ;;
        rclone-size) rclone sync --size-only "$work/$set" "r$proto:$(remote_of rclone-size)" >/dev/null 2>&1 ;;
    esac
}

# The server's files with their change times: what a run rewrote shows there.
ctimes() { (cd "$1" && find . -type f ! -name '.ht*' -printf '%P %C@ %s\n' | sort); }

declare -A times
for proto in $protocols; do
    for where in $paths; do
        host=127.0.0.1
        [ "$where" = delayed ] && host=$proxy_addr
        case $proto in
            ftp) port=$FTP_PORT user=$FTP_USER pass=$FTP_PASS served=$ftp_served ;;
            dav) port=$dav_port user=$dav_user pass=$dav_pass served=$dav_served ;;
        esac
        export RCLONE_CONFIG_RFTP_TYPE=ftp RCLONE_CONFIG_RFTP_HOST=$host
        export RCLONE_CONFIG_RFTP_PORT=$FTP_PORT RCLONE_CONFIG_RFTP_USER=$FTP_USER
        RCLONE_CONFIG_RFTP_PASS=$(rclone obscure "$FTP_PASS")
        export RCLONE_CONFIG_RFTP_PASS
        export RCLONE_CONFIG_RDAV_TYPE=webdav RCLONE_CONFIG_RDAV_URL=http://$host:$dav_port
        export RCLONE_CONFIG_RDAV_VENDOR=other RCLONE_CONFIG_RDAV_USER=$dav_user
        RCLONE_CONFIG_RDAV_PASS=$(rclone obscure "$dav_pass")
        export RCLONE_CONFIG_RDAV_PASS
        echo
        echo "== $proto, $where: publish once, then the fresh checkout"
        for tool in "${tools[@]}"; do
            dir=$(remote_of "$tool")
            case $proto in
                ftp) mkdir -p "$ftp_served$dir"; chown "$FTP_USER" "$ftp_served$dir" ;;
                dav) curl -s -f -o /dev/null -u "$dav_user:$dav_pass" -X MKCOL \
                         "http://127.0.0.1:$dav_port$dir/" || true ;;
            esac
            set=orig
            run_tool "$tool" || echo "  $tool: first publish FAILED"
            remote_dir=$served/$where-$tool
            # The checkout comes after the first publish, as in CI: every time is newer
            # than the server's copy.
            rm -rf "$work/clone"
            "$python" bench/workload.py clone "$work/orig" "$work/clone"
            before=$(ctimes "$remote_dir")
            set=clone
            start=$(date +%s.%N)
            run_tool "$tool" || echo "  $tool: FAILED"
            end=$(date +%s.%N)
            times[$proto-$where-$tool]=$(awk "BEGIN { print $end - $start }")
            after=$(ctimes "$remote_dir")
            sent=$(join <(echo "$before" | awk '{print $1, $2}') <(echo "$after") |
                awk '$2 != $3 { n++; b += $4 } END { printf "%d files, %d bytes", n, b }')
            equal="tree equal"
            diff -r -q -x '.ht*' "$work/clone" "$remote_dir" >/dev/null 2>&1 || equal="TREE DIFFERS"
            printf '  %-12s %8.2f s  sent %-24s %s\n' "$tool" "${times[$proto-$where-$tool]}" \
                "$sent" "$equal"
        done
        for tool in "${tools[@]:1}"; do
            printf '  %s/parvolen = %.1f\n' "$tool" \
                "$(awk "BEGIN { print ${times[$proto-$where-$tool]} / ${times[$proto-$where-parvolen]} }")"
        done
    done
done

if [ "${BENCH_SCAN:-1}" = 1 ]; then
    echo
    echo "== the scan of 100,000 files with nothing to hash (parvolen -l)"
    tree=$work/scan
    mkdir -p "$tree"/d{0..99}/s{0..99}
    for d in "$tree"/d*/s*; do touch "$d"/f{0..9}; done
    for mode in plain checksum; do
        home=$work/scan-$mode
        mkdir -p "$home/.parvolen"
        printf 'site s\n  server 127.0.0.1\n  username u\n  password p\n  remote /x/\n  local %s/\n%s\n' \
            "$tree" "$([ $mode = checksum ] && echo '  checksum')" >"$home/.parvolenrc"
        chmod 600 "$home/.parvolenrc"
        HOME=$home "$parvolen" -c s >/dev/null
        # The state file's time must be later than the files' for the fast path.
        sleep 1
        touch "$home/.parvolen/s"
        best=
        for _ in 1 2 3; do
            out=$( { HOME=$home /usr/bin/time -f '%e %M' "$parvolen" -l s >/dev/null; } 2>&1 | tail -1)
            if [ -z "$best" ] || awk "BEGIN { exit !(${out% *} < ${best% *}) }"; then best=$out; fi
        done
        printf '  %-9s %6.2f s  %6d KiB peak\n' "$mode" "${best% *}" "${best#* }"
    done
fi
