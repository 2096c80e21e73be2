#!/usr/bin/env bash
# Makes throw-away certificates for the stand-in platform in a folder laid out like the platform
# root:
#   <dir>/run/certs/box.crt   the authority that signs the gateway's and the application's certificates
#   <dir>/run/certs/app.crt   the application's client certificate
#   <dir>/run/certs/app.key   its private key
#   <dir>/run/sys/            where the gateway's socket goes
#   <dir>/sim/server.crt      the gateway's certificate (names localhost and 127.0.0.1)
#   <dir>/sim/server.key      its private key
# The authority's own key is deleted once both certificates are signed. Existing files are
# replaced. Usage: make_platform_certs.sh <dir>
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 <platform root folder>" >&2
  exit 2
fi
root=$1
certs=$root/run/certs
mkdir -p "$certs" "$root/run/sys" "$root/sim"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
umask 077

ec() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

# The authority.
ec "$work/ca.key"
openssl req -x509 -new -key "$work/ca.key" -sha256 -days 3650 -subj "/CN=wex-cloner stand-in platform CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -out "$certs/box.crt" 2>/dev/null

# sign <name> <subject> <extensions> <cert out> <key out>
sign() {
  ec "$5"
  openssl req -new -key "$5" -subj "$2" -out "$work/$1.csr" 2>/dev/null
  printf '%s\n' "$3" >"$work/$1.ext"
  openssl x509 -req -in "$work/$1.csr" -CA "$certs/box.crt" -CAkey "$work/ca.key" \
    -CAcreateserial -CAserial "$work/ca.srl" -sha256 -days 3650 -extfile "$work/$1.ext" \
    -out "$4" 2>/dev/null
}

sign server "/CN=localhost" \
  "basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1" \
  "$root/sim/server.crt" "$root/sim/server.key"

sign app "/CN=wex-cloner" \
  "basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=clientAuth" \
  "$certs/app.crt" "$certs/app.key"

chmod 644 "$certs/box.crt" "$certs/app.crt" "$root/sim/server.crt"
