#!/usr/bin/env bash
# make_quoting_pki.sh OUT NAME TEXT
# Makes, with the openssl command line, a server certificate for 127.0.0.1 whose subject quotes
# TEXT ("/O=TEXT/CN=127.0.0.1") and a stapled OCSP answer of "good" for it, signed by a delegated
# responder whose subject quotes TEXT too ("/CN=TEXT"): server-NAME.pem, server-NAME.key and
# ocsp-NAME.der. Both are issued by OUT/root.pem, made on the first call.
set -euo pipefail
out=$1
name=$2
text=$3
mkdir -p "$out"
cd "$out"

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }
issue() {  # name subject ext serial
  key "$1.key"
  openssl req -new -key "$1.key" -subj "$2" -out "$1.csr" 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA root.pem -CAkey root.key -set_serial "$4" -days 30 \
    -sha256 -extfile "$3" -out "$1.pem" 2>/dev/null
}

if [ ! -f root.pem ]; then
  key root.key
  openssl req -x509 -new -key root.key -subj "/O=Velkarin Test/CN=Quoting Test Root" -days 30 \
    -sha256 -addext basicConstraints=critical,CA:true \
    -addext keyUsage=critical,keyCertSign,cRLSign -out root.pem 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > server.ext
  printf 'extendedKeyUsage=OCSPSigning\n' > responder.ext
  echo 100 > serial
fi
serial=$(cat serial)
echo $((serial + 2)) > serial

issue "server-$name" "/O=$text/CN=127.0.0.1" server.ext "$serial"
issue "responder-$name" "/CN=$text" responder.ext "$((serial + 1))"

subject=$(openssl x509 -in "server-$name.pem" -noout -subject -nameopt compat | sed 's/^subject=//')
printf 'V\t351231235959Z\t\t%X\tunknown\t%s\n' "$serial" "$subject" > "index-$name.txt"
openssl ocsp -issuer root.pem -sha256 -cert "server-$name.pem" -no_nonce \
  -reqout "request-$name.der" 2>/dev/null
openssl ocsp -index "index-$name.txt" -rsigner "responder-$name.pem" -rkey "responder-$name.key" \
  -CA root.pem -reqin "request-$name.der" -respout "ocsp-$name.der" -ndays 1 >/dev/null 2>&1
