#!/usr/bin/env bash
# The update-run benchmark, run by hand (not part of the CI test command):
#
#   bench/update_run/run_bench.sh [PLAIN_MIB] [RUNS] [TRANSPORTS]
#   bench/update_run/run_bench.sh "64 256 1000" 1 http,tls      (the defaults: 5 pairs)
#
# Builds if needed (scripts/build), then in the sandbox (tests/sandbox) runs the installed
# /opt/velkarin/update -o 07002000VVDB04000 against a loopback responder serving one prebuilt
# response package, over plain HTTP or over TLS with the client certificate: a main antivirus
# signature of PLAIN_MIB MiB (at most 1023: the program takes at most 1 GiB of plain data from a
# package) of plain data, zlib-compressed (about 2:1) and DES-CBC enciphered. A folder of the
# build tree is bound over /var/lib/velkarin (memory in the sandbox) so that what the program
# keeps there is on disk.
#
# Prints, per size and transport, in the same run: the wall and processor time of the update
# run, those of the same decryption and inflate by OpenSSL and zlib alone
# (bench/update_run/raw_decode.cpp) and their ratios; the run's peak resident memory (the
# program is started by a small helper of its own, bench/update_run/measure.cpp, so that the peak
# is the program's alone); the bytes it wrote towards the disk (/proc/PID/io); the high-water
# marks of the used space of /tmp and of the file system under /var/lib/velkarin against their
# start (polled every 2 ms); and where the run's time goes (phases from the log's time stamps).
# Goal lines read "NAME ratio X (goal <= Y) met|MISSED", or "NAME X MiB (goal <= Y MiB)
# met|MISSED" for memory and space; figures without a goal end in "(no goal)". RUNS pairs of
# runs are made, at least 5: an update run and the same run without the checks of signed content
# (bench/update_run/pass_through_gates.cpp), the unsigned one first in every other pair, each pair
# followed by one reference run so that all see the same load on the machine; the best times, the
# median of the runs' own ratios and the largest peaks count, and the signed-against-unsigned
# line gives the median of the pairs' own ratios, their smallest and largest and their
# interquartile range. The goal lines
# of all sizes and transports come at the end, goal by goal, each naming its size and transport,
# then the growth of the peak from the smallest size to the largest. The prepared packages are
# kept under build/bench/update_run/data, one per size.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${VLK_BUILD_DIR:-$top/build}
"$top/scripts/build"
VLK_SOURCE_DIR=$top VLK_BINARY_DIR=$build "$top/tests/sandbox" /usr/bin/python3 -W ignore \
  "$top/bench/update_run/run_bench.py" "$@"
