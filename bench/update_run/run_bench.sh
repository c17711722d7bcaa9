#!/usr/bin/env bash
# The update-run benchmark, run by hand (not part of the CI test command):
#
#   bench/update_run/run_bench.sh [PLAIN_MIB] [RUNS]
#   bench/update_run/run_bench.sh "64 256 1000" [RUNS]      (or 64,256,1000)
#
# Builds if needed (scripts/build), then in the sandbox (tests/sandbox) runs the installed
# /opt/velkarin/update -o 07002000VVDB04000 against a loopback responder serving one prebuilt
# response package: a main antivirus signature of PLAIN_MIB MiB (default 256, at most 1023: the
# program takes at most 1 GiB of plain data from a package) of plain data, zlib-compressed
# (about 2:1) and DES-CBC enciphered. Prints, in the same run, the wall time of the update run,
# the time of the same decryption and inflate by OpenSSL and zlib alone
# (bench/update_run/raw_decode.cpp), their ratio, the run's peak resident memory against the
# package plus the plain data (the program is started by a small helper of its own,
# bench/update_run/measure.cpp, so that the peak is the program's alone), and where the run's
# time goes (phases from the log's time stamps). Goal lines read "NAME ratio X (goal <= Y)
# met|MISSED". RUNS
# (default 3) update runs are made, each followed by one reference run so that both see the same
# load on the machine; the best times, the median of the runs' own ratios and the largest peak
# count. Given several sizes, it measures each in turn and ends with the goal lines of all of
# them, goal by goal, each naming its size. The prepared packages are kept under
# build/bench/update_run/data, one per size.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${VLK_BUILD_DIR:-$top/build}
"$top/scripts/build"
VLK_SOURCE_DIR=$top VLK_BINARY_DIR=$build "$top/tests/sandbox" /usr/bin/python3 -W ignore \
  "$top/bench/update_run/run_bench.py" "$@"
