#!/usr/bin/env bash
# Writes at every fixed path of the suite inside the sandbox and checks that the host saw none
# of it.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Named by this run, so that one left by an earlier sandbox cannot hide a write of this one.
export shm_marker=/dev/shm/vlk-sandbox-marker-$$
paths=(/opt/velkarin /var/log/velkarin /etc/velkarin /var/run/vlkc.s /var/run/velkarin
       /var/lib/velkarin /tmp/.velkarin "$shm_marker")
before=()
for p in "${paths[@]}"; do
  if [ -e "$p" ]; then before+=("$p:$(stat -c %Y "$p")"); else before+=("$p:absent"); fi
done

"$here/sandbox" bash -c '
  set -e
  ls /opt/velkarin/legacy.so >/dev/null
  test "$(stat -c %s /var/run/vlkc.s)" = 10428
  mkdir -p /var/run/velkarin /var/lib/velkarin /tmp/.velkarin
  echo x > /opt/velkarin/marker; echo x > /var/log/velkarin/update.log
  echo x > /etc/velkarin/custom_machine_id.conf; echo x > /var/lib/velkarin/marker
  echo x > /tmp/.velkarin/marker; echo x > /var/run/velkarin/update.pid
  echo x > "$shm_marker"
  # Only loopback, up.
  test "$(ip -o link | wc -l)" = 1
  # A PID namespace of its own.
  test "$$" -lt 10
'

i=0
for p in "${paths[@]}"; do
  if [ -e "$p" ]; then now="$p:$(stat -c %Y "$p")"; else now="$p:absent"; fi
  if [ "$now" != "${before[$i]}" ]; then
    echo "host path changed by a sandboxed run: $p" >&2
    exit 1
  fi
  i=$((i + 1))
done
echo "host untouched"
