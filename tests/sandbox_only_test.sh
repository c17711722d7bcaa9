#!/usr/bin/env bash
# The suite's programs that write system paths start only inside tests/sandbox: anywhere else,
# even in a private mount namespace and with a copy of the sandbox's marker at hand (or a stale one
# that names that namespace), they end before doing anything, with a message that names
# tests/sandbox and exit status 2.
#
#   sandbox_only_test.sh BUILD_DIR [bench]    (bench: the benchmarks were built too)
#
# The script runs itself again in a private mount namespace and in the sandbox (PART names which),
# so that each costs one start.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/.." && pwd)
build=$1
bench=${2:-}
check=$build/tests/support/sandbox_check
export VLK_SOURCE_DIR=$top VLK_BINARY_DIR=$build PYTHONPATH=$top/tests/update/e2e

# Each program with arguments under which it would end soon and touch nothing even if it did
# run outside the sandbox, so that a broken check cannot reach the host through this test.
programs=(
  "$check"
  "$build/tests/base/base_dirs_test --gtest_list_tests"
  "$build/tests/base/base_helper no-such-command"
  "$build/tests/peers/config_service/config_service --mode no-such-mode"
  "/usr/bin/python3 -m e2e_support"
)
benches=()
if [ "$bench" = bench ]; then
  # Without a build folder the delta chain benchmark only prints its usage; the transport
  # benchmark gets no further than its certificate where /tmp and /etc are read-only.
  benches=("env -u VLK_BINARY_DIR $build/bench/engines/delta_chain_bench"
           "$build/bench/transport/transport_bench")
fi

failed=0
# expect_refused WHERE COMMAND...: exit status 2 and nothing but one line naming tests/sandbox.
expect_refused() {
  local where=$1 said status=0
  shift
  said=$("$@" 2>&1) || status=$?
  if [ "$status" != 2 ] || [ "$(wc -l <<< "$said")" != 1 ] || ! grep -q 'tests/sandbox' <<< "$said"
  then
    echo "$where: not refused (exit $status): $*"
    sed 's/^/  said: /' <<< "$said"
    failed=1
  fi
}

case "${PART:-}" in
  outside)
    # A private mount namespace with nothing of the sandbox; the system's folders are read-only
    # here, in case the check let a program through.
    for d in /etc /opt /var /tmp /run; do
      mount --bind "$d" "$d"
      mount -o remount,bind,ro "$d"
    done
    for program in "${programs[@]}" "${benches[@]}"; do
      # shellcheck disable=SC2086  # a program and its arguments
      expect_refused "private mount namespace" $program
    done
    ;;
  inside)
    # Each starts here (and ends as its arguments make it: with a usage message, say).
    for program in "${programs[@]}"; do
      # shellcheck disable=SC2086
      said=$($program 2>&1 >/dev/null) || true
      if grep -q 'tests/sandbox' <<< "$said"; then
        echo "in the sandbox: refused: $program"
        sed 's/^/  err: /' <<< "$said"
        failed=1
      fi
    done
    # The check itself says yes, silently.
    said=$("$check" 2>&1) || { echo "in the sandbox: sandbox_check: $said"; failed=1; }
    [ -z "$said" ] || { echo "in the sandbox: sandbox_check printed: $said"; failed=1; }
    # A mount namespace made in here sees the sandbox's /run, marker and all.
    expect_refused "namespace inside the sandbox" unshare --mount --propagation private "$check"
    # A copy of the marker on a private /run.
    expect_refused "copied marker" unshare --mount --propagation private bash -c '
      mount -t tmpfs vlk-copy /run && printf "%s\n" "$1" > /run/vlk-sandbox && exec "$2"' \
      copied "$(cat /run/vlk-sandbox)" "$check"
    # A stale marker: the kernel hands a finished namespace's identity to the next one made, so
    # a marker left on a host's /run can name the private mount namespace that reads it.
    expect_refused "stale marker" unshare --mount --propagation private bash -c '
      mount -t tmpfs tmpfs /run && marker=$1 && ns=$(readlink /proc/self/ns/mnt) &&
      printf "%s%s\n" "$ns" "${marker#*]}" > /run/vlk-sandbox && exec "$2"' \
      stale "$(cat /run/vlk-sandbox)" "$check"
    ;;
  *)
    # No private namespace at all: the host itself.
    expect_refused "host" "$check"
    PART=outside unshare --mount --propagation private "${BASH_SOURCE[0]}" "$@" || failed=1
    PART=inside "$here/sandbox" "${BASH_SOURCE[0]}" "$@" || failed=1
    [ "$failed" = 0 ] && echo "system-path programs start only in tests/sandbox"
    ;;
esac
exit "$failed"
