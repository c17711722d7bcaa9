#!/usr/bin/env bash
# make_pki.sh OUT LEGACY_SUBJECT
# Makes the TLS tests' PKI with the openssl command line: a trusted root and intermediate, a
# server certificate for localhost, 127.0.0.1 and ::1 (and one without ::1), a delegated OCSP
# responder, an expired intermediate, an untrusted root, a legacy issuer with the given subject
# and a forged issuer of the same name, and stapled OCSP responses (good, revoked, unknown,
# stale, SHA-1 certificate ID, signed by the server's own key).
set -euo pipefail
out=$1
legacy_subject=$2
mkdir -p "$out"
cd "$out"

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }
ca_ext='basicConstraints=critical,CA:true
keyUsage=critical,keyCertSign,cRLSign'
printf '%s\n' "$ca_ext" > ca.ext
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\nextendedKeyUsage=serverAuth\n' \
  > server.ext
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > server-v4.ext
printf 'extendedKeyUsage=OCSPSigning\n' > ocsp.ext

selfsigned() {  # name subject
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -subj "$2" -days 3650 -sha256 \
    -addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign,cRLSign \
    -out "$1.pem" 2>/dev/null
}
issue() {  # name subject issuer ext serial [days]
  key "$1.key"
  openssl req -new -key "$1.key" -subj "$2" -out "$1.csr" 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -set_serial "$5" \
    -days "${6:-365}" -sha256 -extfile "$4" -out "$1.pem" 2>/dev/null
}

selfsigned root "/O=Velkarin Test/CN=Test Root"
issue inter "/O=Velkarin Test/CN=Test Intermediate" root ca.ext 2
issue server "/O=Velkarin Test/CN=localhost" inter server.ext 100
issue responder "/O=Velkarin Test/CN=Test OCSP Responder" inter ocsp.ext 101
issue server-v4 "/O=Velkarin Test/CN=localhost" inter server-v4.ext 106
cat server.pem inter.pem > server-chain.pem

# An intermediate that expired yesterday, and a server certificate under it.
key expired.key
openssl req -new -key expired.key -subj "/O=Velkarin Test/CN=Expired Intermediate" -out expired.csr 2>/dev/null
faketime -f -3d openssl x509 -req -in expired.csr -CA root.pem -CAkey root.key -set_serial 3 \
  -days 2 -sha256 -extfile ca.ext -out expired.pem 2>/dev/null
issue server-expired-inter "/O=Velkarin Test/CN=localhost" expired server.ext 102
cat server-expired-inter.pem expired.pem > server-expired-inter-chain.pem

# Not in the trust store.
selfsigned stranger "/O=Elsewhere/CN=Unknown Root"
issue server-stranger "/O=Elsewhere/CN=localhost" stranger server.ext 103

# The legacy issuer, and a forged one with the same name and another key.
selfsigned legacy "$legacy_subject"
issue server-legacy "/O=Velkarin Test/CN=legacy.test" legacy server.ext 104
selfsigned forged "$legacy_subject"
issue server-forged "/O=Velkarin Test/CN=legacy.test" forged server.ext 105

# OCSP: the index knows the server certificate as valid (a second index as revoked).
subject=$(openssl x509 -in server.pem -noout -subject -nameopt compat | sed 's/^subject=//')
printf 'V\t351231235959Z\t\t64\tunknown\t%s\n' "$subject" > index-good.txt
printf 'R\t351231235959Z\t260101000000Z\t64\tunknown\t%s\n' "$subject" > index-revoked.txt
: > index-empty.txt

request() {  # out [digest-option]
  openssl ocsp -issuer inter.pem ${2:+"$2"} -cert server.pem -no_nonce -reqout "$1" 2>/dev/null
}
respond() {  # index request out signer [faketime offset]
  local pre=()
  [ -n "${5:-}" ] && pre=(faketime -f "$5")
  "${pre[@]}" openssl ocsp -index "$1" -rsigner "$4.pem" -rkey "$4.key" -CA inter.pem \
    -reqin "$2" -respout "$3" -ndays 1 >/dev/null 2>&1
}
request req-sha256.der -sha256
request req-sha1.der
respond index-good.txt req-sha256.der ocsp-good.der responder
respond index-revoked.txt req-sha256.der ocsp-revoked.der responder
respond index-empty.txt req-sha256.der ocsp-unknown.der responder
respond index-good.txt req-sha1.der ocsp-sha1.der responder
respond index-good.txt req-sha256.der ocsp-stale.der responder -3d
respond index-good.txt req-sha256.der ocsp-self.der server
