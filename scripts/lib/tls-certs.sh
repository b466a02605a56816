# shellcheck shell=bash
# Certificates for the TLS servers the tests and scripts run on loopback: a private
# authority and server certificates of every kind a client must tell apart.
#
#   source scripts/lib/tls-certs.sh
#   tls_certs_make DIR
#
# Leaves in DIR (each NAME.pem with its key NAME.key, and NAME-combined.pem holding both,
# for servers that want one file):
#   ca        the private authority
#   server    signed by ca for localhost, 127.0.0.1 and ::1
#   wrong     signed by ca for wrong.invalid only
#   expired   signed by ca for the right names, valid in January 2020 only
#   self      self-signed for the right names
# Idempotent: a DIR that already holds them is left alone.

tls_certs_make() {
    local dir=$1
    [ -s "$dir/self-combined.pem" ] && return 0
    mkdir -p "$dir/newcerts" || return 1
    : >"$dir/index.txt"
    echo 1000 >"$dir/serial"
    cat >"$dir/ca.cnf" <<CONF
[ ca ]
default_ca = test_ca
[ test_ca ]
database = $dir/index.txt
new_certs_dir = $dir/newcerts
serial = $dir/serial
default_md = sha256
policy = any_name
copy_extensions = copy
unique_subject = no
default_days = 30
[ any_name ]
commonName = supplied
CONF
    local names="subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/ca.key" -out "$dir/ca.pem" \
        -days 30 -subj "/CN=parvolen test authority" \
        -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" 2>>"$dir/openssl.log" || return 1
    local name alt dates
    for name in server wrong expired; do
        alt=$names
        dates=()
        [ "$name" = wrong ] && alt="subjectAltName=DNS:wrong.invalid"
        [ "$name" = expired ] && dates=(-startdate 20200101000000Z -enddate 20200131000000Z)
        openssl req -new -newkey rsa:2048 -nodes -keyout "$dir/$name.key" -out "$dir/$name.csr" \
            -subj "/CN=parvolen $name" -addext "$alt" 2>>"$dir/openssl.log" || return 1
        openssl ca -batch -notext -config "$dir/ca.cnf" -cert "$dir/ca.pem" -keyfile "$dir/ca.key" \
            -in "$dir/$name.csr" -out "$dir/$name.pem" "${dates[@]}" \
            >>"$dir/openssl.log" 2>&1 || return 1
    done
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/self.key" -out "$dir/self.pem" \
        -days 30 -subj "/CN=parvolen self" -addext "$names" 2>>"$dir/openssl.log" || return 1
    for name in ca server wrong expired self; do
        cat "$dir/$name.key" "$dir/$name.pem" >"$dir/$name-combined.pem" || return 1
    done
    chmod 644 "$dir"/*.key "$dir"/*.pem
}
