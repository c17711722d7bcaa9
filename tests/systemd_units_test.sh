#!/usr/bin/env bash
# The service and timer that `cmake --install` lays out pass `systemd-analyze verify` without a
# single complaint (an unknown or misspelt key is only a warning there, so any output fails),
# and the timer spreads and keeps the hourly runs as the fleet needs: a fixed randomized delay
# over the hour, runs missed while the machine was off made up; each run asks for the content
# of the features installed, not the server list alone (update_e2e_service_run runs that line).
set -euo pipefail
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build" --prefix /usr >/dev/null
units=$stage/usr/lib/systemd/system
# The targets the units name, from the system's own unit folder, so the staged tree stands alone.
cp -a /lib/systemd/system/*.target "$units/"
out=$(systemd-analyze verify --root="$stage" "$units/velkarin-update.timer" \
        "$units/velkarin-update.service" 2>&1) || { echo "$out"; exit 1; }
[ -z "$out" ] || { echo "systemd-analyze verify: $out"; exit 1; }
want() {
  local file=$1 line=$2
  grep -q -x -e "$line" "$units/$file" || { echo "$file: no line '$line'"; exit 1; }
}
want velkarin-update.service 'Type=oneshot'
want velkarin-update.service 'ExecStart=/opt/velkarin/update --installed-features'
want velkarin-update.timer 'OnCalendar=hourly'
want velkarin-update.timer 'RandomizedDelaySec=1h'
want velkarin-update.timer 'FixedRandomDelay=true'
want velkarin-update.timer 'Persistent=true'
echo "units ok"
