#!/usr/bin/env bash
# Parallel transfers over a real round trip: a throwaway vsftpd and a throwaway Apache with
# mod_dav on 127.0.0.1, both reached through bench/delay-proxy on 127.0.0.2, which delays
# every connection (control, passive data, HTTP) by the round trip (default 40 ms):
#   (1) first upload of 2,000 files of 1-16 KiB in 100 directories
#   (2) a run with no changes
#   (3) after changing, adding, deleting and moving 1% of the files each
# each through parvolen with 8 and with 1 connection, lftp mirror -R with one connection and
# with --parallel=8, and rclone sync with its defaults (four transfers), every tool into its
# own remote directory, checking after each run that the server's tree equals the local
# tree. Prints the times and each tool's time divided by that of parvolen -j 8. Needs root,
# like the tests.
#
#   bench/parallel.sh [PARVOLEN_BINARY]     (default: a Release build in build-bench/)
#   BENCH_RTT_MS=40 BENCH_PROTOCOLS="ftp dav" bench/parallel.sh
#   BENCH_FTP_LINES="ftp pipeline" adds site lines to parvolen's FTP sites;
#   BENCH_TOOLS="parvolen parvolen1" runs only those tools (parvolen, -j 8, must be one).
#   BENCH_FTP_TLS=1 puts FTPS (explicit TLS, demanded by vsftpd) in place of plain FTP; the
#   test certificate does not name the proxy's address, so it is not checked.
#   BENCH_PROTOCOLS may also name ftps (a second vsftpd, demanding TLS) and davs (a second
#   Apache, over TLS): each is then measured in the same run as its plain form, and the
#   ratios end with each parvolen's time over TLS divided by its time in the clear.
#   BENCH_DAV_LINES="http limit" adds site lines to parvolen's WebDAV sites (dav and davs).
#   BENCH_PROXY_ADDR=127.0.0.3 puts the delay proxy on another loopback address.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
. scripts/lib/ftp-server.sh
. scripts/lib/dav-server.sh

rtt=${BENCH_RTT_MS:-40}
protocols=${BENCH_PROTOCOLS:-ftp dav}
proxy_addr=${BENCH_PROXY_ADDR:-127.0.0.2}
pasv_span=400
# The proxy is a Python program: run by the interpreter itself, not through a version
# manager's shim (which can take seconds to start on a loaded machine).
python=$(command -v /usr/bin/python3 || command -v python3)

parvolen=${1:-}
if [ -z "$parvolen" ]; then
    cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPARVOLEN_TESTS=OFF >/dev/null
    cmake --build build-bench -j 2 --target parvolen >/dev/null
    parvolen=$top/build-bench/parvolen
fi

work=$(mktemp -d /tmp/parvolen-bench-par-XXXXXX)
chmod 755 "$work"
proxy_pid=
ftps_pid= ftps_dir= davs_pid=
cleanup() {
    if [ -n "$proxy_pid" ]; then
        kill "$proxy_pid" 2>/dev/null || true
        wait "$proxy_pid" 2>/dev/null || true
    fi
    ftp_server_stop
    dav_server_stop
    if [ -n "$ftps_pid" ]; then FTP_SERVER_PID=$ftps_pid FTP_SERVER_DIR=$ftps_dir ftp_server_stop; fi
    if [ -n "$davs_pid" ]; then DAV_SERVER_PID=$davs_pid dav_server_stop; fi
    rm -rf "$work"
}
trap cleanup EXIT

# --- the servers and the proxy in front of them ------------------------------------------
ftp_tls_lines=
if [ -n "${BENCH_FTP_TLS:-}" ]; then
    . scripts/lib/tls-certs.sh
    tls_certs_make "$work/certs" >/dev/null
    export FTP_SERVER_TLS=explicit FTP_SERVER_CERTS=$work/certs
    ftp_tls_lines=$'  protocol ftps\n  tls noverify'
fi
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

# The TLS forms, measured beside the plain ones: a second vsftpd (its port and passive range
# apart from the first's) and a second Apache. Their certificate does not name the proxy's
# address either.
proxy_ports="$FTP_PORT,$((FTP_PORT + 1))-$((FTP_PORT + pasv_span)),$dav_port"
ftps_port= davs_port=
if [[ " $protocols " == *" ftps "* || " $protocols " == *" davs "* ]]; then
    . scripts/lib/tls-certs.sh
    tls_certs_make "$work/certs-tls" >/dev/null
fi
# apart PORT: true when PORT and a passive range above it stay clear of the ports taken.
apart() {
    local p
    for p in $FTP_PORT $dav_port ${ftps_port:-}; do
        if [ "$1" -le $((p + pasv_span)) ] && [ $(($1 + pasv_span)) -ge "$p" ]; then return 1; fi
    done
}
if [[ " $protocols " == *" ftps "* ]]; then
    # Checked before it is taken: apart compares with ftps_port too (for the davs port).
    port=$(FTP_PASV_SPAN=$pasv_span ftp_server_free_port)
    while ! apart "$port"; do port=$(FTP_PASV_SPAN=$pasv_span ftp_server_free_port); done
    ftps_port=$port
    plain_ftp=("$FTP_PORT" "$FTP_ROOT" "$FTP_SERVER_PID" "$FTP_SERVER_DIR")
    FTP_SERVER_TLS=explicit FTP_SERVER_CERTS=$work/certs-tls FTP_PASV_SPAN=$pasv_span \
        ftp_server_start "$work/ftps-served" "$ftps_port"
    ftps_served=$FTP_ROOT ftps_pid=$FTP_SERVER_PID ftps_dir=$FTP_SERVER_DIR
    FTP_PORT=${plain_ftp[0]} FTP_ROOT=${plain_ftp[1]}
    FTP_SERVER_PID=${plain_ftp[2]} FTP_SERVER_DIR=${plain_ftp[3]}
    proxy_ports+=",$ftps_port,$((ftps_port + 1))-$((ftps_port + pasv_span))"
fi
if [[ " $protocols " == *" davs "* ]]; then
    davs_port=$(FTP_PASV_SPAN=0 ftp_server_free_port)
    while ! apart "$davs_port"; do davs_port=$(FTP_PASV_SPAN=0 ftp_server_free_port); done
    plain_dav=("$DAV_SERVER_PID" "$DAV_SERVER_DOCROOT")
    DAV_SERVER_CERTS=$work/certs-tls dav_server_start "$work/davs" "$davs_port" "$dav_user" "$dav_pass"
    davs_served=$DAV_SERVER_DOCROOT/basic davs_pid=$DAV_SERVER_PID
    DAV_SERVER_PID=${plain_dav[0]} DAV_SERVER_DOCROOT=${plain_dav[1]}
    proxy_ports+=",$davs_port"
fi

"$python" bench/delay-proxy --rtt-ms "$rtt" --listen "$proxy_addr" --target 127.0.0.1 \
    --ports "$proxy_ports" \
    --time-limit 14400 2>"$work/proxy.log" &
proxy_pid=$!
for _ in $(seq 200); do
    if (exec 3<>"/dev/tcp/$proxy_addr/$dav_port") 2>/dev/null; then break; fi
    kill -0 "$proxy_pid" 2>/dev/null || { cat "$work/proxy.log"; exit 1; }
    sleep 0.05
done
echo "vsftpd on $FTP_PORT and Apache on $dav_port, through $proxy_addr at ${rtt} ms round trip"
[ -z "$ftps_port" ] || echo "vsftpd over TLS on $ftps_port"
[ -z "$davs_port" ] || echo "Apache over TLS on $davs_port"

# --- the tools ---------------------------------------------------------------------------
home=$work/home
mkdir -p "$home/.parvolen"
for n in 8 1; do
    cat <<EOF
site ftp$n
  server $proxy_addr
  port $FTP_PORT
  username $FTP_USER
  password $FTP_PASS
  remote /parvolen$n-small/
  local $work/small/
  checkmoved
  connections $n
  ${BENCH_FTP_LINES:-}
$ftp_tls_lines

site dav$n
  server $proxy_addr
  port $dav_port
  protocol http
  username $dav_user
  password $dav_pass
  remote /basic/parvolen$n-small/
  local $work/small/
  checkmoved
  connections $n
  ${BENCH_DAV_LINES:-}

EOF
    [ -z "$ftps_port" ] || cat <<EOF
site ftps$n
  server $proxy_addr
  port $ftps_port
  protocol ftps
  tls noverify
  username $FTP_USER
  password $FTP_PASS
  remote /parvolen$n-small/
  local $work/small/
  checkmoved
  connections $n
  ${BENCH_FTP_LINES:-}

EOF
    [ -z "$davs_port" ] || cat <<EOF
site davs$n
  server $proxy_addr
  port $davs_port
  protocol https
  tls noverify
  username $dav_user
  password $dav_pass
  remote /basic/parvolen$n-small/
  local $work/small/
  checkmoved
  connections $n
  ${BENCH_DAV_LINES:-}

EOF
done >"$home/.parvolenrc"
chmod 600 "$home/.parvolenrc"

export RCLONE_CONFIG_PFTP_TYPE=ftp
export RCLONE_CONFIG_PFTP_HOST=$proxy_addr
export RCLONE_CONFIG_PFTP_PORT=$FTP_PORT
export RCLONE_CONFIG_PFTP_USER=$FTP_USER
RCLONE_CONFIG_PFTP_PASS=$(rclone obscure "$FTP_PASS" 2>/dev/null || true)
export RCLONE_CONFIG_PFTP_PASS
export RCLONE_CONFIG_PDAV_TYPE=webdav
export RCLONE_CONFIG_PDAV_URL=http://$proxy_addr:$dav_port/basic
export RCLONE_CONFIG_PDAV_VENDOR=other
export RCLONE_CONFIG_PDAV_USER=$dav_user
RCLONE_CONFIG_PDAV_PASS=$(rclone obscure "$dav_pass" 2>/dev/null || true)
export RCLONE_CONFIG_PDAV_PASS
export RCLONE_CONFIG_PFTPS_TYPE=ftp RCLONE_CONFIG_PFTPS_HOST=$proxy_addr
export RCLONE_CONFIG_PFTPS_PORT=${ftps_port:-0} RCLONE_CONFIG_PFTPS_USER=$FTP_USER
export RCLONE_CONFIG_PFTPS_PASS=$RCLONE_CONFIG_PFTP_PASS RCLONE_CONFIG_PFTPS_EXPLICIT_TLS=true
export RCLONE_CONFIG_PDAVS_TYPE=webdav RCLONE_CONFIG_PDAVS_URL=https://$proxy_addr:${davs_port:-0}/basic
export RCLONE_CONFIG_PDAVS_VENDOR=other RCLONE_CONFIG_PDAVS_USER=$dav_user
export RCLONE_CONFIG_PDAVS_PASS=$RCLONE_CONFIG_PDAV_PASS

# "parvolen" is parvolen -j 8, the one the others are compared with.
tools=(parvolen parvolen1 lftp1 lftp8)
command -v rclone >/dev/null && tools+=(rclone)
if [ -n "${BENCH_TOOLS:-}" ]; then read -r -a tools <<<"$BENCH_TOOLS"; fi

# lftp_open: lftp's commands to log in to the server of the protocol being measured. The
# PASV replies carry the server's own address, 127.0.0.1; lftp is told to ignore it, as
# parvolen and rclone (EPSV) do by themselves, so that its data goes through the proxy too.
lftp_open() {
    case $proto in
        ftp) echo "set ftp:ignore-pasv-address yes; ${BENCH_FTP_TLS:+set ftp:ssl-force true; set ftp:ssl-protect-data true; set ssl:verify-certificate no;} open -u $FTP_USER,$FTP_PASS ftp://$proxy_addr:$FTP_PORT" ;;
        ftps) echo "set ftp:ignore-pasv-address yes; set ftp:ssl-force true; set ftp:ssl-protect-data true; set ssl:verify-certificate no; open -u $FTP_USER,$FTP_PASS ftp://$proxy_addr:$ftps_port" ;;
        dav) echo "open -u $dav_user,$dav_pass http://$proxy_addr:$dav_port" ;;
        davs) echo "set ssl:verify-certificate no; open -u $dav_user,$dav_pass https://$proxy_addr:$davs_port" ;;
    esac
}

# remote_of TOOL: the tool's remote directory as the tool names it.
remote_of() {
    case $proto in
        ftp | ftps) echo "/$1-small" ;;
        dav | davs) echo "/basic/$1-small" ;;
    esac
}

# run_tool TOOL SET: mirrors $work/SET to the tool's remote directory for that set.
run_tool() {
    local tool=$1 set=$2
    case $tool in
        parvolen) HOME=$home "$parvolen" -j 8 -u "${proto}8" >"$work/parvolen.out" 2>&1 ;;
        parvolen1) HOME=$home "$parvolen" -j 1 -u "${proto}1" >"$work/parvolen1.out" 2>&1 ;;
        lftp1) lftp -c "$(lftp_open); mirror -R --delete --no-perms $work/$set/ $(remote_of lftp1)/" >/dev/null 2>&1 ;;
        lftp8) lftp -c "$(lftp_open); mirror -R --delete --no-perms --parallel=8 $work/$set/ $(remote_of lftp8)/" >/dev/null 2>&1 ;;
        rclone)
            # The TLS servers' certificate names neither the proxy's address nor a known signer.
            rclone sync --no-check-certificate "$work/$set" "p$proto:/rclone-$set" >/dev/null 2>&1 ;;
    esac
}

. bench/lib.sh

# dir_of TOOL: the tool's remote directory's name.
dir_of() { if [ "$1" = parvolen ]; then echo parvolen8; else echo "$1"; fi; }

# measure LABEL TOOL SET: runs one tool, checks the tree, records the time under the
# protocol's own label.
measure() {
    local label=$1 tool=$2 set=$3 served
    case $proto in
        ftp) served=$ftp_served ;;
        ftps) served=$ftps_served ;;
        dav) served=$dav_served ;;
        davs) served=$davs_served ;;
    esac
    measure_into "$proto-$label" "$tool" "$set" "$served/$(dir_of "$tool")-$set"
}

# The three workloads on each protocol, from a fresh tree each time. The remote roots exist
# before the first run, as for a site being set up.
for proto in $protocols; do
    echo
    echo "== $proto"
    rm -rf "$work/small"
    "$python" bench/workload.py small "$work/small"
    for tool in "${tools[@]}"; do
        dir=$(dir_of "$tool")-small
        case $proto in
            ftp) mkdir -p "$ftp_served/$dir"; chown "$FTP_USER" "$ftp_served/$dir" ;;
            ftps) mkdir -p "$ftps_served/$dir"; chown "$FTP_USER" "$ftps_served/$dir" ;;
            dav) curl -s -f -o /dev/null -u "$dav_user:$dav_pass" -X MKCOL \
                     "http://127.0.0.1:$dav_port/basic/$dir/" || true ;;
            davs) curl -k -s -f -o /dev/null -u "$dav_user:$dav_pass" -X MKCOL \
                      "https://127.0.0.1:$davs_port/basic/$dir/" || true ;;
        esac
    done
    small_workloads "${tools[@]}"
done

echo
echo "Ratios (time of the tool / time of parvolen -j 8; targets: lftp8 >= 1 on every workload,"
echo "parvolen1 >= 4 on the first upload):"
for proto in $protocols; do
    echo "$proto (1) first upload"; ratios "$proto-first" "${tools[@]:1}"
    echo "$proto (2) no changes";   ratios "$proto-same" "${tools[@]:1}"
    echo "$proto (3) 1% changes";   ratios "$proto-delta" "${tools[@]:1}"
done
# tls_ratios TLS PLAIN: each parvolen's time over TLS divided by its time in the clear.
tls_ratios() {
    local label tool
    for label in first same delta; do
        for tool in parvolen parvolen1; do
            [ -n "${times[$1-$label.$tool]:-}" ] && [ -n "${times[$2-$label.$tool]:-}" ] || continue
            printf '  %-9s %-5s %s/%s = %.2f\n' "$tool" "$label" "$1" "$2" \
                "$(awk "BEGIN { print ${times[$1-$label.$tool]} / ${times[$2-$label.$tool]} }")"
        done
    done
}
if [[ " $protocols " == *" ftp "* && " $protocols " == *" ftps "* ]]; then
    echo "over TLS / in the clear"; tls_ratios ftps ftp
fi
if [[ " $protocols " == *" dav "* && " $protocols " == *" davs "* ]]; then
    echo "over TLS / in the clear"; tls_ratios davs dav
fi

kill "$proxy_pid"
wait "$proxy_pid" || true
proxy_pid=
echo
tail -n 1 "$work/proxy.log"
