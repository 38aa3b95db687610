#!/usr/bin/env bash
# The display helper refuses to run a command on an unmanaged display: a window manager that
# exits at once, or that never announces itself, makes it fail with a message naming it, and
# the command is not run.
set -u
helper=$(dirname "$0")/with-display.sh
bin=$(mktemp -d)
trap 'rm -rf "$bin"' EXIT
failures=0
check() {  # name, fake window manager's body, expected word in the message
  local name=$1 body=$2 word=$3 out rc
  printf '#!/bin/sh\n%s\n' "$body" >"$bin/$name"
  chmod +x "$bin/$name"
  out=$(PATH="$bin:$PATH" WM_WAIT_SECONDS=${WM_WAIT_SECONDS:-15} "$helper" "$name" touch "$bin/ran" 2>&1); rc=$?
  rm -f "$bin/$name"
  if [ "$rc" -eq 0 ] || [ -e "$bin/ran" ] || ! grep -q "$word" <<<"$out"; then
    echo "FAIL: $name with '$body': exit $rc, message: $out"; failures=$((failures + 1))
  else
    echo "ok: $name with '$body': $out"
  fi
  rm -f "$bin/ran"
}
check openbox 'echo cannot open display >&2; exit 1' 'openbox exited'
check mutter 'exit 1' 'mutter exited'
WM_WAIT_SECONDS=2 check openbox 'exec sleep 600' 'openbox did not come up'
# And a display without a window manager still runs the command.
"$helper" none xdpyinfo >/dev/null || { echo "FAIL: no command ran on a bare display"; failures=$((failures + 1)); }
[ "$failures" -eq 0 ]
