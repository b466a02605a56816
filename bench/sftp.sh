#!/usr/bin/env bash
# SFTP against the SSH clients users have: a throwaway OpenSSH sshd (unpacked from the .debs
# in /var/cache/parvolen-peers, run unprivileged with internal-sftp) on 127.0.0.1, reached
# directly or through bench/delay-proxy on 127.0.0.2 at a round trip of BENCH_RTT_MS:
#   (1) first upload of 2,000 files of 1-16 KiB in 100 directories
#   (2) a run with no changes
#   (3) after changing, adding, deleting and moving 1% of the files each
#   (4) one 200 MiB file
# through parvolen with 8 and with 1 connection, OpenSSH's sftp -b (put -r: first upload
# and the large file only, it cannot mirror), lftp mirror -R over sftp with one connection
# and with --parallel=8, and rclone sync --transfers 8; each into its own remote directory,
# checking after each run that the server's tree equals the local one. Prints the times and
# each tool's time divided by that of parvolen -j 8. Needs root, like the tests.
#
#   bench/sftp.sh [PARVOLEN_BINARY]     (default: a Release build in build-bench/)
#   BENCH_RTT_MS=0 bench/sftp.sh        (direct, no proxy)
#   BENCH_LARGE_MIB=200 BENCH_TOOLS="parvolen parvolen1 sftp lftp1 lftp8 rclone" bench/sftp.sh
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

rtt=${BENCH_RTT_MS:-40}
large_mib=${BENCH_LARGE_MIB:-200}
python=$(command -v /usr/bin/python3 || command -v python3)

parvolen=${1:-}
if [ -z "$parvolen" ]; then
    cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPARVOLEN_TESTS=OFF >/dev/null
    cmake --build build-bench -j 2 --target parvolen >/dev/null
    parvolen=$top/build-bench/parvolen
fi

. scripts/lib/sftp-server.sh

work=$(mktemp -d /tmp/parvolen-bench-sftp-XXXXXX)
chmod 755 "$work"
proxy_pid=
cleanup() {
    if [ -n "$proxy_pid" ]; then
        kill "$proxy_pid" 2>/dev/null || true
        wait "$proxy_pid" 2>/dev/null || true
    fi
    sftp_server_stop
    rm -rf "$work"
}
trap cleanup EXIT

# --- the server and the proxy in front of it ---------------------------------------------
sftp_server_start "$work/sshd"
served=$SFTP_ROOT
port=$SFTP_PORT
user=$SFTP_USER
key=$SFTP_KEY
host=127.0.0.1
if [ "$rtt" -gt 0 ]; then
    host=127.0.0.2
    "$python" bench/delay-proxy --rtt-ms "$rtt" --listen "$host" --target 127.0.0.1 \
        --ports "$port" --time-limit 14400 2>"$work/proxy.log" &
    proxy_pid=$!
fi
for _ in $(seq 200); do
    if (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; then break; fi
    sleep 0.05
done
echo "sshd on $port, reached at $host (round trip ${rtt} ms added)"

# --- the tools ---------------------------------------------------------------------------
home=$work/home
mkdir -p "$home/.parvolen" "$home/.ssh"
echo "[$host]:$port $(cut -d' ' -f1-2 "$SFTP_HOST_PUB")" >"$home/.ssh/known_hosts"
for set in small large; do
    for n in 8 1; do
        cat <<EOF
site $set$n
  protocol sftp
  server $host
  port $port
  username $user
  ssh-key $key
  remote $served/parvolen$n-$set/
  local $work/$set/
  checkmoved
  connections $n

EOF
    done
done >"$home/.parvolenrc"
chmod 600 "$home/.parvolenrc"

ssh_opts="-i $key -o UserKnownHostsFile=$home/.ssh/known_hosts -o StrictHostKeyChecking=yes -o BatchMode=yes"
export RCLONE_CONFIG=/dev/null
export RCLONE_CONFIG_PSFTP_TYPE=sftp
export RCLONE_CONFIG_PSFTP_HOST=$host
export RCLONE_CONFIG_PSFTP_PORT=$port
export RCLONE_CONFIG_PSFTP_USER=$user
export RCLONE_CONFIG_PSFTP_KEY_FILE=$key
export RCLONE_CONFIG_PSFTP_KNOWN_HOSTS_FILE=$home/.ssh/known_hosts

tools=(${BENCH_TOOLS:-parvolen parvolen1 sftp lftp1 lftp8 rclone})

# run_tool TOOL SET: mirrors $work/SET to the tool's remote directory for that set.
run_tool() {
    local tool=$1 set=$2
    case $tool in
        parvolen) HOME=$home SSH_AUTH_SOCK= "$parvolen" -u "${set}8" >"$work/parvolen.out" 2>&1 ;;
        parvolen1) HOME=$home SSH_AUTH_SOCK= "$parvolen" -u "${set}1" >"$work/parvolen1.out" 2>&1 ;;
        sftp)
            # put -r creates the directory it is given; it can only send everything again.
            printf 'put -r %s %s\n' "$work/$set" "$served/sftp-$set" >"$work/batch"
            sftp -q $ssh_opts -P "$port" -b "$work/batch" "$user@$host" >/dev/null 2>&1 ;;
        lftp1 | lftp8)
            local par=1
            [ "$tool" = lftp8 ] && par=8
            lftp -c "set sftp:connect-program 'ssh -a -x $ssh_opts -p $port'; open -u $user, sftp://$host:$port;
                     mirror -R --delete --no-perms --parallel=$par $work/$set/ $served/$tool-$set/" \
                >/dev/null 2>&1 ;;
        rclone) rclone sync --transfers 8 "$work/$set" "psftp:$served/rclone-$set" >/dev/null 2>&1 ;;
    esac
}

. bench/lib.sh

dir_of() { if [ "$1" = parvolen ]; then echo parvolen8; else echo "$1"; fi; }
measure() {
    local label=$1 tool=$2 set=$3
    measure_into "$label" "$tool" "$set" "$served/$(dir_of "$tool")-$set"
}
# The remote roots exist before the first run, as for a site being set up (sftp's put -r
# makes its own).
for set in small large; do
    for tool in "${tools[@]}"; do
        [ "$tool" = sftp ] && continue
        mkdir -p "$served/$(dir_of "$tool")-$set"
        chown "$user" "$served/$(dir_of "$tool")-$set"
    done
done

"$python" bench/workload.py small "$work/small"
echo "(1) first upload: 2,000 files of 1-16 KiB in 100 directories"
for tool in "${tools[@]}"; do measure first "$tool" small; done
mirrors=()
for tool in "${tools[@]}"; do [ "$tool" = sftp ] || mirrors+=("$tool"); done
echo "(2) no changes"
for tool in "${mirrors[@]}"; do measure same "$tool" small; done
"$python" bench/workload.py delta "$work/small"
echo "(3) 1% changed, added, deleted and moved"
for tool in "${mirrors[@]}"; do measure delta "$tool" small; done

mkdir -p "$work/large"
head -c "$((large_mib * 1024 * 1024))" /dev/urandom >"$work/large/big.bin"
echo "(4) one file of $large_mib MiB"
for tool in "${tools[@]}"; do measure large "$tool" large; done

echo
echo "Ratios (time of the tool / time of parvolen -j 8; above 1: parvolen is faster):"
echo "(1) first upload"; ratios first "${tools[@]:1}"
echo "(2) no changes"; ratios same "${mirrors[@]:1}"
echo "(3) 1% changes"; ratios delta "${mirrors[@]:1}"
echo "(4) large file"; ratios large "${tools[@]:1}"
