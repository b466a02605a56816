# Sourced by scripts/try and bench/: starts a throwaway OpenSSH sshd on 127.0.0.1.
#
#   sftp_server_start DIR [PORT]
#
# unpacks sshd from the .debs in /var/cache/parvolen-peers (scripts/install-deps fetches
# them) once, and runs it unprivileged as SFTP_USER (created if missing), with internal-sftp,
# on PORT (default: a free port in 26000-30000). DIR (created) holds the served tree below
# DIR/served, the server's host key and config, and a client key the server accepts. Needs
# root (to create the user and run sshd as it); DIR's parents must let SFTP_USER pass. Sets:
#   SFTP_PORT SFTP_USER SFTP_ROOT        where and as whom to log in (SFTP_ROOT is absolute)
#   SFTP_KEY                             the client's private key
#   SFTP_KNOWN_HOSTS_LINE                the server's key as a known_hosts line (for 127.0.0.1)
#   SFTP_HOST_PUB                        the server's public host key file
#   SFTP_SERVER_PID
#
#   sftp_server_stop
#
# ends the daemon.

SFTP_USER=${SFTP_USER:-parvolenssh}
SFTP_PEERS=${SFTP_PEERS:-/var/cache/parvolen-peers}

sftp_server_start() {
    local dir=$1 port=${2:-}
    local sshd_root=$SFTP_PEERS/openssh-root
    if [ ! -x "$sshd_root/usr/sbin/sshd" ]; then
        local tmp deb
        tmp=$(mktemp -d "$SFTP_PEERS/openssh-root.XXXXXX")
        for deb in "$SFTP_PEERS"/openssh-server_*.deb "$SFTP_PEERS"/openssh-sftp-server_*.deb; do
            dpkg-deb -x "$deb" "$tmp" || return 1
        done
        mv "$tmp" "$sshd_root" 2>/dev/null || rm -rf "$tmp"
    fi
    id "$SFTP_USER" >/dev/null 2>&1 || useradd -M -d /nonexistent -s /bin/sh "$SFTP_USER" || return 1
    if [ -z "$port" ]; then
        for _ in $(seq 200); do
            port=$((26000 + RANDOM % 4000))
            (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
        done
    fi
    mkdir -p "$dir/served" "$dir/etc"
    chmod 755 "$dir" "$dir/etc"
    chown "$SFTP_USER" "$dir/served"
    rm -f "$dir/etc/host_ed25519" "$dir/key"
    ssh-keygen -q -t ed25519 -N '' -f "$dir/etc/host_ed25519" -C parvolen-sftp
    chown "$SFTP_USER" "$dir/etc/host_ed25519"
    ssh-keygen -q -t ed25519 -N '' -f "$dir/key" -C parvolen-client
    cp "$dir/key.pub" "$dir/etc/authorized_keys"
    chmod 644 "$dir/etc/authorized_keys"
    cat >"$dir/etc/sshd_config" <<CONF
ListenAddress 127.0.0.1:$port
HostKey $dir/etc/host_ed25519
PidFile $dir/etc/sshd.pid
AuthorizedKeysFile $dir/etc/authorized_keys
StrictModes no
UsePAM yes
PasswordAuthentication no
KbdInteractiveAuthentication no
Subsystem sftp internal-sftp
MaxStartups 100:30:200
MaxSessions 100
CONF
    setpriv --reuid="$(id -u "$SFTP_USER")" --regid="$(id -g "$SFTP_USER")" --clear-groups \
        "$sshd_root/usr/sbin/sshd" -D -e -f "$dir/etc/sshd_config" 2>"$dir/etc/log" &
    SFTP_SERVER_PID=$!
    for _ in $(seq 200); do
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
        sleep 0.05
    done
    SFTP_PORT=$port
    SFTP_ROOT=$dir/served
    SFTP_KEY=$dir/key
    SFTP_HOST_PUB=$dir/etc/host_ed25519.pub
    SFTP_KNOWN_HOSTS_LINE="[127.0.0.1]:$port $(cut -d' ' -f1-2 "$SFTP_HOST_PUB")"
}

sftp_server_stop() {
    if [ -n "${SFTP_SERVER_PID:-}" ]; then
        kill "$SFTP_SERVER_PID" 2>/dev/null || true
        wait "$SFTP_SERVER_PID" 2>/dev/null || true
        SFTP_SERVER_PID=
    fi
}
