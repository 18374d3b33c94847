#!/bin/bash
# Adds to a PKI made by make_pki.sh the certificates that test how a client
# decides whom to trust:
#
#   add_trust_cases.sh OUTDIR [IP]      (IP defaults to 127.0.0.1)
#
# OUTDIR/trust/intermediate.pem, .key  an intermediate CA, signed by the CA
# OUTDIR/trust/chain_client.pem        a clientAuth certificate for the
#                                      client key of OUTDIR/velkor, issued by
#                                      the intermediate, followed by the
#                                      intermediate (a chain to send)
# OUTDIR/trust/rotated_ca.pem          a retired CA followed by the CA: a CA
#                                      bundle in the middle of a rotation
# OUTDIR/trust/cn_only.pem, .key       serverAuth, signed by the CA, with the
#                                      IP as its common name and no subject
#                                      alternative name
#
# Prints nothing on success; exits non-zero on failure.
set -euo pipefail

if [[ $# -lt 1 || $# -gt 2 || -z "$1" ]]; then
  echo "usage: $0 OUTDIR [IP]" >&2
  exit 2
fi
out=$1
ip=${2:-127.0.0.1}
ca=$out/ca
trust=$out/trust
for f in "$ca/ca.pem" "$ca/ca.key" "$out/velkor/client_plain.key"; do
  [[ -f $f ]] || { echo "add_trust_cases.sh: $f missing: run make_pki.sh first" >&2; exit 1; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

umask 022
mkdir -p "$trust"

ossl() {
  if ! openssl "$@" >"$tmp/log" 2>&1; then
    cat "$tmp/log" >&2
    echo "add_trust_cases.sh: openssl $1 failed" >&2
    return 1
  fi
}

new_key() {
  (umask 077 && ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1")
}

serial() { echo "0x$(openssl rand -hex 12)"; }

# sign KEY CERT SUBJECT ISSUER_CERT ISSUER_KEY EXTENSIONS
sign() {
  local key=$1 cert=$2 subject=$3 issuer=$4 issuer_key=$5 ext=$6
  ossl req -new -key "$key" -subj "$subject" -out "$tmp/req.csr"
  printf '%s\n' "subjectKeyIdentifier=hash" "authorityKeyIdentifier=keyid" "$ext" \
    >"$tmp/ext.cnf"
  ossl x509 -req -in "$tmp/req.csr" -CA "$issuer" -CAkey "$issuer_key" \
    -set_serial "$(serial)" -days 30 -sha256 -extfile "$tmp/ext.cnf" -out "$cert"
}

leaf=$'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature'

# The intermediate CA and a client certificate it issued.
new_key "$trust/intermediate.key"
sign "$trust/intermediate.key" "$trust/intermediate.pem" "/O=Corvel Test/CN=Corvel Test Intermediate" \
  "$ca/ca.pem" "$ca/ca.key" \
  $'basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign'
sign "$out/velkor/client_plain.key" "$tmp/client.pem" "/O=Corvel Test/CN=debugger client" \
  "$trust/intermediate.pem" "$trust/intermediate.key" "$leaf"$'\nextendedKeyUsage=clientAuth'
cat "$tmp/client.pem" "$trust/intermediate.pem" >"$trust/chain_client.pem"

# A retired CA (its key is thrown away) ahead of the CA in one bundle.
new_key "$tmp/retired.key"
ossl req -x509 -new -key "$tmp/retired.key" -subj "/O=Corvel Test/CN=Corvel Retired CA" \
  -days 30 -sha256 -set_serial "$(serial)" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -out "$tmp/retired.pem"
cat "$tmp/retired.pem" "$ca/ca.pem" >"$trust/rotated_ca.pem"

# A server certificate that names the address only in its common name.
new_key "$trust/cn_only.key"
sign "$trust/cn_only.key" "$trust/cn_only.pem" "/O=Corvel Test/CN=$ip" \
  "$ca/ca.pem" "$ca/ca.key" "$leaf"$'\nextendedKeyUsage=serverAuth'
