# shellcheck shell=bash
# A throwaway Apache httpd with mod_dav on 127.0.0.1, from a generated config.
#
#   source scripts/lib/dav-server.sh
#   dav_server_start DIR PORT USER PASSWORD   # everything lives under DIR
#   ... http://127.0.0.1:PORT/basic/  (Basic auth, realm "parvolen basic")
#   ... http://127.0.0.1:PORT/digest/ (Digest auth, realm "parvolen digest")
#   ... http://127.0.0.1:PORT/open/   (no auth)
#   dav_server_stop
#
# Over TLS (https://localhost:PORT/...): DAV_SERVER_CERTS names a directory made by
# tls_certs_make (scripts/lib/tls-certs.sh); the server presents its "server" certificate.
#
# Sets DAV_SERVER_PID (the httpd in the foreground) and DAV_SERVER_DOCROOT (what "/" maps
# to on disk). When run as root the server works as www-data, which gets the tree.

DAV_SERVER_MODULES=${DAV_SERVER_MODULES:-/usr/lib/apache2/modules}

dav_server_start() {
    local dir=$1 port=$2 user=$3 password=$4
    if ! command -v apache2 >/dev/null 2>&1 && [ ! -x /usr/sbin/apache2 ]; then
        echo "dav_server_start: apache2 is not installed" >&2
        return 1
    fi
    local apache
    apache=$(command -v apache2 || echo /usr/sbin/apache2)
    mkdir -p "$dir/htdocs/basic" "$dir/htdocs/digest" "$dir/htdocs/open" "$dir/run" "$dir/lock" || return 1
    chmod 755 "$dir"
    DAV_SERVER_DOCROOT=$dir/htdocs
    htpasswd -cbm "$dir/htpasswd" "$user" "$password" 2>/dev/null || return 1
    local ha1
    ha1=$(printf '%s' "$user:parvolen digest:$password" | md5sum | cut -d' ' -f1)
    printf '%s:parvolen digest:%s\n' "$user" "$ha1" >"$dir/htdigest"

    local conf=$dir/httpd.conf m
    : >"$conf"
    for m in mpm_event authz_core authz_user authn_core authn_file auth_basic auth_digest \
             dav dav_fs mime dir autoindex ${DAV_SERVER_CERTS:+socache_shmcb ssl}; do
        echo "LoadModule ${m}_module $DAV_SERVER_MODULES/mod_${m}.so" >>"$conf"
    done
    cat >>"$conf" <<CONF
ServerRoot $dir
ServerName 127.0.0.1
Listen 127.0.0.1:$port
PidFile $dir/run/httpd.pid
DefaultRuntimeDir $dir/run
ErrorLog $dir/error.log
LogLevel warn
TypesConfig /etc/mime.types
MaxKeepAliveRequests 100
KeepAliveTimeout 15
DocumentRoot $dir/htdocs
DavLockDB $dir/lock/DavLock
<Directory $dir/htdocs>
  Dav On
  Options Indexes
  AllowOverride None
  Require all granted
</Directory>
<Location /basic>
  AuthType Basic
  AuthName "parvolen basic"
  AuthBasicProvider file
  AuthUserFile $dir/htpasswd
  Require valid-user
</Location>
<Location /digest>
  AuthType Digest
  AuthName "parvolen digest"
  AuthDigestProvider file
  AuthUserFile $dir/htdigest
  Require valid-user
</Location>
CONF
    if [ -n "${DAV_SERVER_CERTS:-}" ]; then
        cat >>"$conf" <<CONF
SSLEngine on
SSLCertificateFile $DAV_SERVER_CERTS/server.pem
SSLCertificateKeyFile $DAV_SERVER_CERTS/server.key
SSLSessionCache shmcb:$dir/run/ssl_scache(512000)
CONF
    fi
    if [ "$(id -u)" = 0 ]; then
        printf 'User www-data\nGroup www-data\n' >>"$conf"
        chown -R www-data:www-data "$dir/htdocs" "$dir/lock"
    fi
    "$apache" -f "$conf" -DFOREGROUND >>"$dir/error.log" 2>&1 &
    DAV_SERVER_PID=$!
    local i
    for i in $(seq 1 100); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            return 0
        fi
        if ! kill -0 "$DAV_SERVER_PID" 2>/dev/null; then break; fi
        sleep 0.1
    done
    echo "dav_server_start: Apache did not start; see $dir/error.log" >&2
    cat "$dir/error.log" >&2
    dav_server_stop
    return 1
}

dav_server_stop() {
    if [ -n "${DAV_SERVER_PID:-}" ]; then
        kill "$DAV_SERVER_PID" 2>/dev/null
        wait "$DAV_SERVER_PID" 2>/dev/null || true  # it ends by our signal
        DAV_SERVER_PID=
    fi
}
