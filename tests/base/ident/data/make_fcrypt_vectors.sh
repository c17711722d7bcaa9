#!/usr/bin/env bash
# Computes known-answer vectors for the value encryption container with the openssl command-line
# tool alone (PBKDF2, AES-ECB on the counter blocks, HMAC-SHA1), independently of our code.
# Output, one vector per line:
#   password salt_hex plain_hex derived_hex container_hex
# ("-" stands for an empty plain text). Run: make_fcrypt_vectors.sh > fcrypt_vectors.txt
set -euo pipefail

hexbin() { xxd -r -p; }
binhex() { xxd -p | tr -d '\n'; }

vector() {
  local pwd=$1 salt=$2 plain=$3
  local klen=$(( ${#pwd} < 32 ? 16 : ${#pwd} < 48 ? 24 : 32 ))
  local derived
  derived=$(openssl kdf -keylen $((2 * klen + 2)) -kdfopt digest:SHA1 -kdfopt "pass:$pwd" \
            -kdfopt "hexsalt:$salt" -kdfopt iter:1000 PBKDF2 | tr -d ':\n' | tr 'A-F' 'a-f')
  local aes_key=${derived:0:$((2 * klen))}
  local mac_key=${derived:$((2 * klen)):$((2 * klen))}
  local verifier=${derived:$((4 * klen)):4}
  local n=$(( ${#plain} / 2 )) blocks i ctr="" ks=""
  blocks=$(( (n + 15) / 16 ))
  for ((i = 1; i <= blocks; i++)); do
    # 64-bit little-endian counter in the first 8 bytes, then 8 zero bytes.
    ctr+=$(printf '%02x%02x%02x%02x%02x%02x%02x%02x0000000000000000' \
           $((i & 255)) $(((i >> 8) & 255)) $(((i >> 16) & 255)) $(((i >> 24) & 255)) 0 0 0 0)
  done
  if [ "$blocks" -gt 0 ]; then
    ks=$(printf '%s' "$ctr" | hexbin | openssl enc "-aes-$((klen * 8))-ecb" -nopad -K "$aes_key" | binhex)
  fi
  local ct="" b p k
  for ((i = 0; i < n; i++)); do
    p=$((16#${plain:$((2 * i)):2})); k=$((16#${ks:$((2 * i)):2}))
    ct+=$(printf '%02x' $((p ^ k)))
  done
  local mac
  mac=$(printf '%s' "$ct" | hexbin | openssl mac -digest SHA1 -macopt "hexkey:$mac_key" HMAC \
        | tr 'A-F' 'a-f')
  mac=${mac:0:20}
  echo "$pwd $salt ${plain:--} $derived $salt$verifier$ct$mac"
}

# Mode 1 (8 to 31 characters), 2 (32 to 47), 3 (48 and more); several counter blocks each.
vector passw0rd 0102030405060708 \
  "$(printf 'proxy password: s3cret value spanning three blocks!' | binhex)"
vector abcdefghijklmnopqrstuvwxyz01234 a0a1a2a3a4a5a6a7 "$(printf 'x' | binhex)"
vector K7qv2ZrX9mLw4TtB8nHc3YdF6sJp1GaE5uRk0V 000102030405060708090a0b \
  "$(printf 'Proxy-Pa55' | binhex)"
vector 0123456789abcdef0123456789abcdef 0c0b0a090807060504030201 "$(head -c 64 /dev/zero | binhex)"
vector K7qv2ZrX9mLw4TtB8nHc3YdF6sJp1GaE5uRk0V f0e1d2c3b4a5968778695a4b ""
vector ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuv 00112233445566778899aabbccddeeff \
  "$(printf 'a value enciphered with a forty-eight character password' | binhex)"
