#!/usr/bin/env bash
# Makes the throwaway certificates the TLS tests use, into DIR: a CA, a
# server certificate for localhost, 127.0.0.1 and ::1, one for another name,
# an expired one, a client certificate from the CA (also in one PEM with its
# key), and a second CA the server does not trust with a client certificate
# of its own. Nothing here
# is ever checked in; a run that finds a complete, unexpired set does nothing.
# Usage: tests/support/make_certs.sh DIR
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
dir=$1
# Raised whenever the set changes, so an older set is made again.
version=2
stamp="$dir/complete"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version" ] &&
   openssl x509 -checkend 86400 -noout -in "$dir/server.crt" >/dev/null 2>&1 &&
   openssl x509 -checkend 86400 -noout -in "$dir/ca.crt" >/dev/null 2>&1; then
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kq-certs.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# P-256 keys: made in milliseconds, unlike RSA ones.
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }

ca() {  # NAME SUBJECT
  key "$1"
  openssl req -new -x509 -key "$1.key" -subj "/CN=$2" -days 3650 -out "$1.crt" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
}

# NAME CA SUBJECT EXTENSIONS [ca options...]: a key and a certificate signed by CA.
leaf() {
  local name=$1 issuer=$2 subject=$3 extensions=$4
  shift 4
  key "$name"
  openssl req -new -key "$name.key" -subj "/CN=$subject" -out "$name.csr"
  printf '%s\n' "$extensions" >"$name.ext"
  mkdir -p "db-$name"
  : >"db-$name/index.txt"
  cat >"$name.cnf" <<CONF
[ca]
default_ca = signing
[signing]
database = db-$name/index.txt
new_certs_dir = db-$name
serial = db-$name/serial
default_md = sha256
policy = anything
copy_extensions = none
unique_subject = no
[anything]
commonName = supplied
CONF
  openssl rand -hex 8 >"db-$name/serial"
  openssl ca -batch -notext -config "$name.cnf" -cert "$issuer.crt" -keyfile "$issuer.key" \
    -in "$name.csr" -out "$name.crt" -extfile "$name.ext" "$@" 2>/dev/null
}

server_ext="basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"
client_ext="basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=clientAuth"

ca ca "kq test CA"
ca other-ca "kq untrusted test CA"
leaf server ca localhost "$server_ext" -days 3650
leaf wrong-name ca wrong.example "basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=DNS:wrong.example" -days 3650
leaf expired ca localhost "$server_ext" -startdate 20200101000000Z -enddate 20200102000000Z
leaf client ca "kq test client" "$client_ext" -days 3650
leaf other-client other-ca "kq untrusted client" "$client_ext" -days 3650

cat client.crt client.key >client-with-key.pem
chmod 600 client-with-key.pem

mkdir -p "$dir"
rm -f "$stamp"
for name in ca other-ca server wrong-name expired client other-client; do
  chmod 600 "$name.key"
  cp "$name.key" "$name.crt" "$dir/"
done
cp client-with-key.pem "$dir/"
echo "$version" >"$stamp"
