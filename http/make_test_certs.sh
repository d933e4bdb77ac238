#!/bin/sh
# Certificates for the client's TLS tests, made fresh in DIR: a test root (root.der for the trust
# store) and server certificates for 127.0.0.1: good, expired, for another host name, and one
# from an authority nobody trusts.
set -eu
dir=$1
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"
subj() { echo "/O=LuAutoUpdate tests/CN=$1"; }

openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 2 \
    -subj "$(subj 'Test Root')" -addext basicConstraints=critical,CA:true \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl x509 -in root.pem -outform DER -out root.der
openssl req -x509 -newkey rsa:2048 -nodes -keyout stranger.key -out stranger.pem -days 2 \
    -subj "$(subj 'Untrusted Root')" -addext basicConstraints=critical,CA:true \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null

# issue NAME CN SAN CA [openssl ca dates]
issue() {
    name=$1 cn=$2 san=$3 ca=$4
    shift 4
    openssl req -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" \
        -subj "$(subj "$cn")" 2>/dev/null
    printf 'subjectAltName=%s\nbasicConstraints=CA:false\nextendedKeyUsage=serverAuth\n' "$san" >"$name.ext"
    mkdir -p "ca-$name"
    : >"ca-$name/index.txt"
    cat >"ca-$name.cnf" <<CNF
[ca]
default_ca = local
[local]
dir = ca-$name
database = \$dir/index.txt
new_certs_dir = \$dir
serial = \$dir/serial
default_md = sha256
policy = any
copy_extensions = none
[any]
commonName = supplied
CNF
    openssl rand -hex 8 >"ca-$name/serial"
    openssl ca -batch -config "ca-$name.cnf" -cert "$ca.pem" -keyfile "$ca.key" -in "$name.csr" \
        -out "$name.pem" -extfile "$name.ext" -notext "$@" 2>/dev/null
}

# Wine matches the host against DNS names only, so 127.0.0.1 is one too.
here="DNS:127.0.0.1,IP:127.0.0.1,DNS:localhost"
issue good 127.0.0.1 "$here" root -days 2
issue expired 127.0.0.1 "$here" root -startdate 20200101000000Z -enddate 20200201000000Z
issue otherhost other-host.invalid "DNS:other-host.invalid" root -days 2
issue unknown 127.0.0.1 "$here" stranger -days 2

# Wine's crypt32 trusts the roots of the system's CA bundle; the tests run with this one bound
# over it in a mount namespace of their own, in a prefix of their own (see
# run_with_ca_bundle.sh).
{ cat /etc/ssl/certs/ca-certificates.crt 2>/dev/null || true; cat root.pem; } >bundle.crt
rm -f ./*.csr ./*.ext ./*.cnf
rm -rf ./ca-*
