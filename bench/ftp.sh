#!/usr/bin/env bash
# FTP benchmark against a throwaway vsftpd on 127.0.0.1 (needs root, like the tests):
#   (1) first upload of 2,000 files of 1-16 KiB in 100 directories
#   (2) a run with no changes
#   (3) after changing, adding, deleting and moving 1% of the files each
#   (4) one 200 MiB file
#   (5) and (6): (1) and (4) again over FTPS (explicit TLS, a second vsftpd demanding it),
#       against lftp with ftp:ssl-force and curl --ssl-reqd
# each through parvolen and the usual alternatives (lftp mirror -R, rclone sync, weex when
# installed, and curl -T for the single file), every tool into its own remote directory,
# checking after each run that the server's tree equals the local tree. Prints the times and
# each tool's time divided by parvolen's (above 1: parvolen is faster).
#
#   bench/ftp.sh [PARVOLEN_BINARY]     (default: a Release build in build-bench/)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
. scripts/lib/ftp-server.sh

parvolen=${1:-}
if [ -z "$parvolen" ]; then
    cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPARVOLEN_TESTS=OFF >/dev/null
    cmake --build build-bench -j 2 --target parvolen >/dev/null
    parvolen=$top/build-bench/parvolen
fi

work=$(mktemp -d /tmp/parvolen-bench-ftp-XXXXXX)
chmod 755 "$work"
cleanup() {
    ftp_server_stop
    rm -rf "$work"
}
trap cleanup EXIT

FTP_PASV_SPAN=400 ftp_server_start "$work/served"
served=$FTP_ROOT
url="ftp://127.0.0.1:$FTP_PORT"
echo "vsftpd on port $FTP_PORT, serving $served"

tools=(parvolen lftp)
command -v rclone >/dev/null && tools+=(rclone)
command -v weex >/dev/null && tools+=(weex)

# --- the tools ---------------------------------------------------------------------------
home=$work/home
mkdir -p "$home/.parvolen"
cat >"$home/.parvolenrc" <<EOF
site small
  server 127.0.0.1
  port $FTP_PORT
  username $FTP_USER
  password $FTP_PASS
  remote /parvolen-small/
  local $work/small/
  checkmoved

site big
  server 127.0.0.1
  port $FTP_PORT
  username $FTP_USER
  password $FTP_PASS
  remote /parvolen-big/
  local $work/big/
EOF
chmod 600 "$home/.parvolenrc"

export RCLONE_CONFIG_BENCH_TYPE=ftp
export RCLONE_CONFIG_BENCH_HOST=127.0.0.1
export RCLONE_CONFIG_BENCH_PORT=$FTP_PORT
export RCLONE_CONFIG_BENCH_USER=$FTP_USER
RCLONE_CONFIG_BENCH_PASS=$(rclone obscure "$FTP_PASS" 2>/dev/null || true)
export RCLONE_CONFIG_BENCH_PASS

mkdir -p "$work/weex"
cat >"$work/weex/.weexrc" <<EOF
[default]
HostName = 127.0.0.1:$FTP_PORT
LoginName = $FTP_USER
Password = $FTP_PASS
SrcDir = $work/small
DestDir = /weex-small
EOF

# run_tool TOOL SET: mirrors $work/SET to the tool's remote directory for that set.
run_tool() {
    local tool=$1 set=$2
    case $tool in
        parvolen) HOME=$home "$parvolen" -u "$tls$set" >"$work/parvolen.out" 2>&1 ;;
        lftp) lftp -c "$lftp_tls open -u $FTP_USER,$FTP_PASS $url; mirror -R --delete --no-perms $work/$set/ /lftp-$set/" >/dev/null 2>&1 ;;
        rclone) rclone sync "$work/$set" "bench:/rclone-$set" >/dev/null 2>&1 ;;
        weex) HOME=$work/weex weex default >/dev/null 2>&1 ;;
        curl) curl -s $curl_tls -T "$work/$set/big.bin" --ftp-create-dirs "$url/curl-$set/" -u "$FTP_USER:$FTP_PASS" ;;
    esac
}

# Plain FTP first; the TLS rows set these.
tls=
lftp_tls=
curl_tls=

. bench/lib.sh

# measure LABEL TOOL SET: runs one tool, checks the tree, records the time.
measure() {
    local label=$1 tool=$2 set=$3
    [ "$tool" = weex ] && [ "$set" != small ] && return 0
    local remote=$served/$tool-$set
    [ "$tool" = weex ] && remote=$served/weex-small
    measure_into "$label" "$tool" "$set" "$remote"
}

# --- the data ----------------------------------------------------------------------------
python3 bench/workload.py small "$work/small"
for tool in "${tools[@]}"; do mkdir -p "$served/$tool-small" "$served/$tool-big"; done
mkdir -p "$served/weex-small" "$served/curl-big"
chown -R "$FTP_USER" "$served"

small_workloads "${tools[@]}"

mkdir -p "$work/big"
head -c $((200 * 1024 * 1024)) /dev/urandom >"$work/big/big.bin"
echo "(4) one 200 MiB file"
big_tools=(parvolen curl lftp)
command -v rclone >/dev/null && big_tools+=(rclone)
for tool in "${big_tools[@]}"; do measure big "$tool" big; done

# --- the same over FTPS ----------------------------------------------------------------------
ftp_server_stop
. scripts/lib/tls-certs.sh
tls_certs_make "$work/certs" >/dev/null
FTP_SERVER_TLS=explicit FTP_SERVER_CERTS=$work/certs FTP_PASV_SPAN=400 ftp_server_start "$work/served-tls"
served=$FTP_ROOT
url="ftp://127.0.0.1:$FTP_PORT"
echo "vsftpd with TLS on port $FTP_PORT, serving $served"
for set in small big; do
    cat >>"$home/.parvolenrc" <<EOF

site tls$set
  protocol ftps
  server 127.0.0.1
  port $FTP_PORT
  username $FTP_USER
  password $FTP_PASS
  remote /parvolen-$set/
  local $work/$set/
  tls-ca $work/certs/ca.pem
EOF
done
tls=tls
lftp_tls="set ftp:ssl-force true; set ftp:ssl-protect-data true; set ssl:ca-file $work/certs/ca.pem;"
curl_tls="--ssl-reqd --cacert $work/certs/ca.pem"
for tool in parvolen lftp curl; do mkdir -p "$served/$tool-small" "$served/$tool-big"; done
chown -R "$FTP_USER" "$served"
rm -rf "$work/small" && python3 bench/workload.py small "$work/small"
echo "(5) first upload over FTPS: 2,000 files"
for tool in parvolen lftp; do measure tlsfirst "$tool" small; done
echo "(6) one 200 MiB file over FTPS"
for tool in parvolen curl lftp; do measure tlsbig "$tool" big; done

echo
echo "Ratios (time of the tool / time of parvolen; targets: lftp >= 1 for (1) and (3), >= 10 for (2);"
echo "parvolen's throughput >= 80% of curl's for (4), that is curl/parvolen >= 0.8):"
echo "(1) first upload";  ratios first "${tools[@]:1}"
echo "(2) no changes";    ratios same "${tools[@]:1}"
echo "(3) 1% changes";    ratios delta "${tools[@]:1}"
echo "(4) 200 MiB file";  ratios big "${big_tools[@]:1}"
echo "(5) first upload over FTPS (target: lftp >= 1)";  ratios tlsfirst lftp
echo "(6) 200 MiB file over FTPS (target: curl >= 0.8)";  ratios tlsbig curl lftp
