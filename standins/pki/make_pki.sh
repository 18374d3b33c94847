#!/bin/bash
# Makes a throw-away PKI for tests: a CA, server certificates and a client
# certificate laid out the way the agent reads its "velkor" directory.
#
#   make_pki.sh OUTDIR [IP]      (IP defaults to 127.0.0.1)
#
# OUTDIR/ca/ca.pem, ca.key                 test CA
# OUTDIR/server/server.pem, server.key     serverAuth and clientAuth (corvel
#                                          also uses it as the client
#                                          certificate of its debug channel),
#                                          SAN IP:<IP>
# OUTDIR/server/wrongip.pem, wrongip.key   serverAuth, SAN IP:127.0.0.2 only
# OUTDIR/velkor/debugger_client.pem        clientAuth certificate
# OUTDIR/velkor/client.key                 its key, PKCS#8, AES-256-CBC
# OUTDIR/velkor/client_plain.key           the same key unencrypted
# OUTDIR/velkor/debugger_ca.pem            copy of the CA certificate
# OUTDIR/velkor/client_passwd/key_password the 64-character key password
#
# Keys are EC P-256. Prints nothing on success; exits non-zero on failure.
set -euo pipefail

if [[ $# -lt 1 || $# -gt 2 || -z "$1" ]]; then
  echo "usage: $0 OUTDIR [IP]" >&2
  exit 2
fi
out=$1
ip=${2:-127.0.0.1}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

umask 022
mkdir -p "$out/ca" "$out/server" "$out/velkor"
mkdir -p "$out/velkor/client_passwd"
chmod 0700 "$out/velkor/client_passwd"

# Runs openssl quietly; its messages are shown only when it fails.
ossl() {
  if ! openssl "$@" >"$tmp/log" 2>&1; then
    cat "$tmp/log" >&2
    echo "make_pki.sh: openssl $1 failed" >&2
    return 1
  fi
}

# new_key FILE: an unencrypted EC P-256 key, mode 0600.
new_key() {
  (umask 077 && ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1")
}

serial() { echo "0x$(openssl rand -hex 12)"; }

# sign_leaf KEY CERT CN EXTENSIONS: a certificate for KEY signed by the CA.
sign_leaf() {
  local key=$1 cert=$2 cn=$3 ext=$4
  ossl req -new -key "$key" -subj "/O=Corvel Test/CN=$cn" -out "$tmp/req.csr"
  printf '%s\n' "basicConstraints=critical,CA:FALSE" \
    "keyUsage=critical,digitalSignature" \
    "subjectKeyIdentifier=hash" "authorityKeyIdentifier=keyid" "$ext" >"$tmp/ext.cnf"
  ossl x509 -req -in "$tmp/req.csr" -CA "$out/ca/ca.pem" -CAkey "$out/ca/ca.key" \
    -set_serial "$(serial)" -days 30 -sha256 -extfile "$tmp/ext.cnf" -out "$cert"
}

# The CA.
new_key "$out/ca/ca.key"
ossl req -x509 -new -key "$out/ca/ca.key" -subj "/O=Corvel Test/CN=Corvel Test CA" \
  -days 30 -sha256 -set_serial "$(serial)" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -addext "subjectKeyIdentifier=hash" \
  -out "$out/ca/ca.pem"

# Server certificates: the right address and a wrong one.
new_key "$out/server/server.key"
sign_leaf "$out/server/server.key" "$out/server/server.pem" "corvel server" \
  $'extendedKeyUsage=serverAuth,clientAuth\nsubjectAltName=IP:'"$ip"
new_key "$out/server/wrongip.key"
sign_leaf "$out/server/wrongip.key" "$out/server/wrongip.pem" "corvel server wrong ip" \
  $'extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.2'

# The client: certificate, key in plain and encrypted form, password file.
velkor=$out/velkor
new_key "$velkor/client_plain.key"
sign_leaf "$velkor/client_plain.key" "$velkor/debugger_client.pem" "debugger client" \
  "extendedKeyUsage=clientAuth"
cp "$out/ca/ca.pem" "$velkor/debugger_ca.pem"

password=$(openssl rand -base64 120 | tr -dc 'A-Za-z0-9')
password=${password:0:64}
if [[ ${#password} -ne 64 ]]; then
  echo "make_pki.sh: could not make a 64-character password" >&2
  exit 1
fi
pwfile=$velkor/client_passwd/key_password
(umask 077 && printf '%s' "$password" >"$pwfile")
chmod 0600 "$pwfile"
(umask 077 && ossl pkcs8 -topk8 -v2 aes-256-cbc -in "$velkor/client_plain.key" \
  -passout "file:$pwfile" -out "$velkor/client.key")
