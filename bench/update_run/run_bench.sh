#!/usr/bin/env bash
# The update-run benchmark, run by hand (not part of the CI test command):
#
#   bench/update_run/run_bench.sh [PLAIN_MIB] [RUNS]
#
# Builds if needed (scripts/build), then in the sandbox (tests/sandbox) runs the installed
# /opt/velkarin/update -o 07002000VVDB04000 against a loopback responder serving one prebuilt
# response package: a main antivirus signature of PLAIN_MIB MiB (default 256) of plain data,
# zlib-compressed (about 2:1) and DES-CBC enciphered. Prints, in the same run, the wall time of
# the update run, the time of the same decryption and inflate by OpenSSL and zlib alone
# (bench/update_run/raw_decode.cpp), their ratio, and the run's peak resident memory against
# the package size. RUNS (default 3) update runs are made; the best wall time and the largest
# peak count.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${VLK_BUILD_DIR:-$top/build}
"$top/scripts/build"
VLK_SOURCE_DIR=$top VLK_BINARY_DIR=$build "$top/tests/sandbox" /usr/bin/python3 -W ignore \
  "$top/bench/update_run/run_bench.py" "$@"
