#!/usr/bin/env bash
# below_tmp.sh SOURCE_DIR BINARY_DIR SCRIPT [ARGS...]   (inside tests/sandbox)
#
# Runs the end-to-end test SCRIPT (a path in the checkout) as it runs from a checkout and a
# build tree that lie two folders below /tmp, each a mount of its own there (as a CI runner's
# work folders may be): both are bound into this sandbox's /tmp at such paths, and SCRIPT runs
# from there through tests/sandbox again, as ctest would start it from that build tree. The
# VLK_ variables that name a path in either tree name it there.
set -euo pipefail
source=$1
binary=$2
script=$3
shift 3

deep=/tmp/vlk-ci/work
mkdir -p "$deep/src" "$deep/build"
mount --rbind "$source" "$deep/src"
mount --rbind "$binary" "$deep/build"

for name in $(compgen -e | grep '^VLK_' || true); do
  value=${!name}
  case $value in
    "$binary"/*) export "$name=$deep/build/${value#"$binary"/}" ;;
    "$source"/*) export "$name=$deep/src/${value#"$source"/}" ;;
  esac
done
export VLK_SOURCE_DIR="$deep/src" VLK_BINARY_DIR="$deep/build"
cd "$deep/build"
exec "$deep/src/tests/sandbox" /usr/bin/python3 "$deep/src/$script" "$@"
