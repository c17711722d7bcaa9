#!/usr/bin/env bash
# `cmake --install` stages the suite's layout: the program and the DES provider module beside it,
# with the modes the suite runs them with.
set -euo pipefail
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build" >/dev/null
check() {
  local path=$stage$1 mode=$2
  [ -f "$path" ] || { echo "missing: $1"; exit 1; }
  [ "$(stat -c %a "$path")" = "$mode" ] || { echo "$1: mode $(stat -c %a "$path"), want $mode"; exit 1; }
}
check /opt/velkarin/update 755
check /opt/velkarin/legacy.so 644
cmp -s "$build/update/update" "$stage/opt/velkarin/update" || { echo "installed program differs"; exit 1; }
extra=$(cd "$stage" && find . -type f | sort | grep -v -x -e ./opt/velkarin/update -e ./opt/velkarin/legacy.so || true)
[ -z "$extra" ] || { echo "unexpected files installed: $extra"; exit 1; }
echo "layout ok"
