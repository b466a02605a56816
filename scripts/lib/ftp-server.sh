# Sourced by scripts/try and bench/: starts a throwaway vsftpd on 127.0.0.1.
#
#   ftp_server_start DIR [PORT]
#
# serves DIR (created if missing, made writable for the FTP user) as the root of a chrooted
# login, on PORT (default: a free port in 26000-30000), with a passive port range just
# above it (FTP_PASV_SPAN ports, default 60), all within 26000-30000. Needs root (vsftpd
# logs system users in through PAM). Sets:
#   FTP_PORT FTP_USER FTP_PASS FTP_ROOT   where and as whom to log in
#   FTP_SERVER_PID FTP_SERVER_DIR         the daemon and its config/log directory
#
#   ftp_server_stop
#
# ends the daemon and removes its config directory (not DIR).
#
# Over TLS: FTP_SERVER_TLS=explicit (AUTH TLS on the FTP port) or implicit (TLS from the
# first byte), with FTP_SERVER_CERTS naming a directory made by tls_certs_make
# (scripts/lib/tls-certs.sh): the server presents its "server" certificate, demands TLS for
# logins and data, and data connections that resume the control connection's session.

FTP_USER=${FTP_USER:-parvolenftp}
FTP_PASS=${FTP_PASS:-pv-secret-1}

ftp_server_free_port() {
    local port
    for _ in $(seq 200); do
        port=$((26000 + RANDOM % (3999 - ${FTP_PASV_SPAN:-60})))
        if ! (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then
            echo "$port"
            return 0
        fi
    done
    return 1
}

# The system user vsftpd logs in: a password, a shell from /etc/shells for pam_shells, and
# a home directory that exists (vsftpd enters it before it moves on to local_root).
ftp_server_user() {
    if ! getent passwd "$FTP_USER" >/dev/null; then
        useradd -M -d / -s /bin/sh "$FTP_USER" || return 1
    fi
    echo "$FTP_USER:$FTP_PASS" | chpasswd || return 1
}

ftp_server_start() {
    local root=$1 port=${2:-}
    local vsftpd
    vsftpd=$(command -v vsftpd || echo /usr/sbin/vsftpd)
    [ -x "$vsftpd" ] || { echo "ftp_server_start: vsftpd not installed" >&2; return 1; }
    ftp_server_user || return 1
    [ -n "$port" ] || port=$(ftp_server_free_port) || return 1
    mkdir -p "$root"
    root=$(cd "$root" && pwd)
    chown "$FTP_USER" "$root"
    chmod 755 "$root"
    FTP_SERVER_DIR=$(mktemp -d /tmp/parvolen-vsftpd-XXXXXX)
    chmod 755 "$FTP_SERVER_DIR"
    mkdir -p "$FTP_SERVER_DIR/empty"
    cat >"$FTP_SERVER_DIR/vsftpd.conf" <<EOF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$port
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_umask=022
file_open_mode=0644
chroot_local_user=YES
allow_writeable_chroot=YES
local_root=$root
ls_recurse_enable=YES
pasv_enable=YES
pasv_min_port=$((port + 1))
pasv_max_port=$((port + ${FTP_PASV_SPAN:-60}))
port_enable=YES
connect_from_port_20=NO
pam_service_name=vsftpd
secure_chroot_dir=$FTP_SERVER_DIR/empty
xferlog_enable=NO
vsftpd_log_file=$FTP_SERVER_DIR/vsftpd.log
seccomp_sandbox=NO
max_per_ip=0
max_clients=0
idle_session_timeout=600
data_connection_timeout=600
background=NO
ascii_upload_enable=YES
ascii_download_enable=YES
EOF
    if [ -n "${FTP_SERVER_TLS:-}" ]; then
        cat >>"$FTP_SERVER_DIR/vsftpd.conf" <<EOF
ssl_enable=YES
rsa_cert_file=$FTP_SERVER_CERTS/server.pem
rsa_private_key_file=$FTP_SERVER_CERTS/server.key
force_local_logins_ssl=YES
force_local_data_ssl=YES
require_ssl_reuse=YES
ssl_ciphers=HIGH
EOF
        [ "$FTP_SERVER_TLS" = implicit ] && echo "implicit_ssl=YES" >>"$FTP_SERVER_DIR/vsftpd.conf"
    fi
    "$vsftpd" "$FTP_SERVER_DIR/vsftpd.conf" >"$FTP_SERVER_DIR/stderr.log" 2>&1 &
    FTP_SERVER_PID=$!
    FTP_PORT=$port
    FTP_ROOT=$root
    local i
    for i in $(seq 100); do
        if (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then return 0; fi
        kill -0 "$FTP_SERVER_PID" 2>/dev/null || break
        sleep 0.05
    done
    echo "ftp_server_start: vsftpd did not start:" >&2
    cat "$FTP_SERVER_DIR/stderr.log" >&2
    ftp_server_stop
    return 1
}

ftp_server_stop() {
    if [ -n "${FTP_SERVER_PID:-}" ]; then
        kill "$FTP_SERVER_PID" 2>/dev/null
        wait "$FTP_SERVER_PID" 2>/dev/null || true  # it ends by our signal
        FTP_SERVER_PID=
    fi
    if [ -n "${FTP_SERVER_DIR:-}" ]; then
        rm -rf "$FTP_SERVER_DIR"
        FTP_SERVER_DIR=
    fi
}
