#!/usr/bin/env bash
# `cmake --install` stages the suite's layout: the program, the root of trust of signed updates and
# the DES provider module beside it, with the modes the suite runs them with, the entry that makes
# the work area in /tmp at boot, and the service and hourly timer of the update runs.
set -euo pipefail
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
check() {
  local path=$stage$1 mode=$2
  [ -f "$path" ] || { echo "missing: $1"; exit 1; }
  [ "$(stat -c %a "$path")" = "$mode" ] || { echo "$1: mode $(stat -c %a "$path"), want $mode"; exit 1; }
}
tmpfiles=/usr/lib/tmpfiles.d/velkarin.conf
check /opt/velkarin/update 755
check /opt/velkarin/legacy.so 644
check /opt/velkarin/root.envelope 644
check $tmpfiles 644
units=/usr/lib/systemd/system
check $units/velkarin-update.service 644
check $units/velkarin-update.timer 644
cmp -s "$build/update/update" "$stage/opt/velkarin/update" || { echo "installed program differs"; exit 1; }
# A development build installs the root it generated; no private key goes with it.
cmp -s "$build/signing/root.envelope" "$stage/opt/velkarin/root.envelope" ||
  { echo "installed root differs"; exit 1; }
extra=$(cd "$stage" && find . -type f | sort |
        grep -v -x -e ./opt/velkarin/update -e ./opt/velkarin/legacy.so \
          -e ./opt/velkarin/root.envelope -e ".$tmpfiles" \
          -e ".$units/velkarin-update.service" -e ".$units/velkarin-update.timer" || true)
[ -z "$extra" ] || { echo "unexpected files installed: $extra"; exit 1; }
# What systemd-tmpfiles makes of the entry at boot, run on the staged tree. Only root can give the
# directory to root; without the tool or root the entry is checked as text.
if command -v systemd-tmpfiles >/dev/null && [ "$(id -u)" = 0 ]; then
  systemd-tmpfiles --create --root="$stage" velkarin.conf
  made=$(stat -c '%F %a %U %G' "$stage/tmp/.velkarin")
  [ "$made" = "directory 750 root root" ] || { echo "/tmp/.velkarin at boot: $made"; exit 1; }
else
  grep -q -x 'd /tmp/.velkarin 0750 root root -' "$stage$tmpfiles" ||
    { echo "$tmpfiles: no entry for /tmp/.velkarin"; exit 1; }
fi
echo "layout ok"
