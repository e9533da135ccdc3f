#!/bin/sh
# Makes the simulated Domain Manager's test certificates in DIR (made fresh
# each time; private keys never leave DIR):
#   ca.crt, ca.key              the test CA that clients trust (KOU_DDM_CA)
#   server.crt, server.key      the manager's key, signed by the CA, for
#                               localhost, 127.0.0.1 and any ADDRESS given
#   server-chain.crt            server.crt followed by ca.crt
#   other.crt, other.key, other-chain.crt
#                               another key signed by the same CA (a key that
#                               differs from a pinned one)
#   rogue-ca.crt, rogue.crt, rogue.key, rogue-chain.crt
#                               a key signed by a CA nobody trusts
# usage: make-test-ca.sh DIR [ADDRESS...]
set -eu
[ $# -ge 1 ] || { echo "usage: $0 DIR [ADDRESS...]" >&2; exit 2; }
dir=$1
shift
san="DNS:localhost,IP:127.0.0.1"
for a in "$@"; do san="$san,IP:$a"; done
mkdir -p "$dir"
work=$(mktemp -d "$dir/.make.XXXXXX")
trap 'rm -rf "$work"' EXIT
umask 077
ca() { # NAME SUBJECT
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$work/$1.key" -out "$work/$1.crt" -days 3650 -subj "$2" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}
leaf() { # NAME CA
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$work/$1.key" -out "$work/$1.csr" -subj "/CN=localhost" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' \
    "$san" > "$work/$1.ext"
  openssl x509 -req -in "$work/$1.csr" -CA "$work/$2.crt" -CAkey "$work/$2.key" -CAcreateserial \
    -out "$work/$1.crt" -days 3650 -extfile "$work/$1.ext" 2>/dev/null
  cat "$work/$1.crt" "$work/$2.crt" > "$work/$1-chain.crt"
}
ca ca "/CN=Ostrand simulated Domain Manager test CA"
ca rogue-ca "/CN=Untrusted test CA"
leaf server ca
leaf other ca
leaf rogue rogue-ca
chmod 644 "$work"/*.crt
for f in ca.crt ca.key rogue-ca.crt server.crt server.key server-chain.crt other.crt other.key other-chain.crt \
         rogue.crt rogue.key rogue-chain.crt; do
  mv -f "$work/$f" "$dir/$f"
done
