#!/usr/bin/env bash
# WebDAV benchmark against a throwaway Apache with mod_dav on 127.0.0.1 (Basic auth):
#   (1) first upload of 2,000 files of 1-16 KiB in 100 directories
#   (2) a run with no changes
#   (3) after changing, adding, deleting and moving 1% of the files each
#   (4) one 200 MiB file
#   (5) and (6): (1) and (4) again over HTTPS (a second Apache with mod_ssl), against
#       rclone and curl --ssl-reqd
# each through parvolen, rclone sync with a webdav remote (one transfer, and its default of
# four), and curl -T for the single file; every tool into its own remote directory, checking
# after each run that the server's tree equals the local tree. Prints the times and each
# tool's time divided by parvolen's (above 1: parvolen is faster).
#
#   bench/dav.sh [PARVOLEN_BINARY]     (default: a Release build in build-bench/)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
. scripts/lib/dav-server.sh

parvolen=${1:-}
if [ -z "$parvolen" ]; then
    cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPARVOLEN_TESTS=OFF >/dev/null
    cmake --build build-bench -j 2 --target parvolen >/dev/null
    parvolen=$top/build-bench/parvolen
fi

user=bench
pass=bench-pass
port=$(( 26000 + RANDOM % 4000 ))
work=$(mktemp -d /tmp/parvolen-bench-dav-XXXXXX)
chmod 755 "$work"
cleanup() {
    dav_server_stop
    rm -rf "$work"
}
trap cleanup EXIT

dav_server_start "$work/server" "$port" "$user" "$pass"
served=$DAV_SERVER_DOCROOT/basic
url="http://127.0.0.1:$port/basic"
echo "Apache on port $port, serving $served"

tools=(parvolen)
command -v rclone >/dev/null && tools+=(rclone1 rclone)

home=$work/home
mkdir -p "$home/.parvolen"
cat >"$home/.parvolenrc" <<EOF
site small
  server 127.0.0.1
  port $port
  protocol http
  username $user
  password $pass
  remote /basic/parvolen-small/
  local $work/small/
  checkmoved

site big
  server 127.0.0.1
  port $port
  protocol http
  username $user
  password $pass
  remote /basic/parvolen-big/
  local $work/big/
EOF
chmod 600 "$home/.parvolenrc"

export RCLONE_CONFIG_BENCH_TYPE=webdav
export RCLONE_CONFIG_BENCH_URL=$url
export RCLONE_CONFIG_BENCH_VENDOR=other
export RCLONE_CONFIG_BENCH_USER=$user
RCLONE_CONFIG_BENCH_PASS=$(rclone obscure "$pass" 2>/dev/null || true)
export RCLONE_CONFIG_BENCH_PASS

# run_tool TOOL SET: mirrors $work/SET to the tool's remote directory for that set.
run_tool() {
    local tool=$1 set=$2
    case $tool in
        parvolen) HOME=$home "$parvolen" -u "$tls$set" >"$work/parvolen.out" 2>&1 ;;
        rclone1) rclone sync --transfers 1 "$work/$set" "bench:/rclone1-$set" >/dev/null 2>&1 ;;
        rclone) rclone sync "$work/$set" "bench:/rclone-$set" >/dev/null 2>&1 ;;
        curl) curl -s -f $curl_tls -o /dev/null -u "$user:$pass" -T "$work/$set/big.bin" "$url/curl-$set/big.bin" ;;
    esac
}

# Plain HTTP first; the TLS rows set these.
tls=
curl_tls=

. bench/lib.sh

# measure LABEL TOOL SET: runs one tool, checks the tree, records the time.
measure() { measure_into "$1" "$2" "$3" "$served/$2-$3"; }

# The remote roots exist before the first run, as for a site being set up.
for tool in "${tools[@]}" curl; do
    for set in small big; do
        curl -s -f -o /dev/null -u "$user:$pass" -X MKCOL "$url/$tool-$set/" || true
    done
done

python3 bench/workload.py small "$work/small"

small_workloads "${tools[@]}"

mkdir -p "$work/big"
head -c $((200 * 1024 * 1024)) /dev/urandom >"$work/big/big.bin"
echo "(4) one 200 MiB file"
big_tools=(parvolen curl)
command -v rclone >/dev/null && big_tools+=(rclone1)
for tool in "${big_tools[@]}"; do measure big "$tool" big; done

# --- the same over HTTPS ---------------------------------------------------------------------
dav_server_stop
. scripts/lib/tls-certs.sh
tls_certs_make "$work/certs" >/dev/null
port=$(( 26000 + RANDOM % 4000 ))
DAV_SERVER_CERTS=$work/certs dav_server_start "$work/server-tls" "$port" "$user" "$pass"
served=$DAV_SERVER_DOCROOT/basic
url="https://127.0.0.1:$port/basic"
echo "Apache with TLS on port $port, serving $served"
for set in small big; do
    cat >>"$home/.parvolenrc" <<EOF

site tls$set
  server 127.0.0.1
  port $port
  protocol https
  username $user
  password $pass
  remote /basic/parvolen-$set/
  local $work/$set/
  tls-ca $work/certs/ca.pem
EOF
done
tls=tls
curl_tls="--ssl-reqd --cacert $work/certs/ca.pem"
export RCLONE_CONFIG_BENCH_URL=$url
export SSL_CERT_FILE=$work/certs/ca.pem  # rclone's (Go's) trusted authorities
for tool in "${tools[@]}" curl; do
    for set in small big; do
        curl -s -f $curl_tls -o /dev/null -u "$user:$pass" -X MKCOL "$url/$tool-$set/" || true
    done
done
rm -rf "$work/small" && python3 bench/workload.py small "$work/small"
tls_tools=(parvolen)
command -v rclone >/dev/null && tls_tools+=(rclone1)
echo "(5) first upload over HTTPS: 2,000 files"
for tool in "${tls_tools[@]}"; do measure tlsfirst "$tool" small; done
echo "(6) one 200 MiB file over HTTPS"
for tool in parvolen curl; do measure tlsbig "$tool" big; done

echo
echo "Ratios (time of the tool / time of parvolen; targets: rclone1 >= 1 for (1) and (3),"
echo ">= 10 for (2); parvolen's throughput >= 80% of curl's for (4), that is curl/parvolen >= 0.8):"
echo "(1) first upload";  ratios first "${tools[@]:1}"
echo "(2) no changes";    ratios same "${tools[@]:1}"
echo "(3) 1% changes";    ratios delta "${tools[@]:1}"
echo "(4) 200 MiB file";  ratios big "${big_tools[@]:1}"
echo "(5) first upload over HTTPS";  ratios tlsfirst "${tls_tools[@]:1}"
echo "(6) 200 MiB file over HTTPS (target: curl >= 0.8)";  ratios tlsbig curl
