#!/usr/bin/env bash
# The display helper refuses to run a command on an unmanaged display: a window manager (or
# weston) that exits at once, or that never announces itself, makes it fail with a message
# naming it, and the command is not run. And it leaves nothing running behind: not the window
# manager, nor mutter's session bus.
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
check weston 'echo no backend >&2; exit 1' 'weston exited'
WM_WAIT_SECONDS=2 check weston 'exec sleep 600' 'weston did not accept clients'
# mutter's session bus and the window manager end with the helper: a stand-in for mutter notes
# its bus and its process id, and manages the display as openbox.
printf '#!/bin/sh\necho "$DBUS_SESSION_BUS_ADDRESS" >"%s/bus"\necho $$ >"%s/wm"\nexec openbox\n' "$bin" "$bin" >"$bin/mutter"
chmod +x "$bin/mutter"
if ! PATH="$bin:$PATH" "$helper" mutter true; then
  echo "FAIL: the helper did not run a command under the stand-in for mutter"; failures=$((failures + 1))
fi
rm -f "$bin/mutter"
bus=$(cat "$bin/bus" 2>/dev/null) wm=$(cat "$bin/wm" 2>/dev/null)
if [ -z "$bus" ]; then
  echo "FAIL: mutter was given no session bus"; failures=$((failures + 1))
elif dbus-send --bus="$bus" --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.GetId >/dev/null 2>&1; then
  echo "FAIL: mutter's session bus $bus still answers after the helper ended"; failures=$((failures + 1))
else
  echo "ok: mutter's session bus ended with the helper"
fi
if [ -n "$wm" ] && kill -0 "$wm" 2>/dev/null; then
  echo "FAIL: the window manager (process $wm) outlived the helper"; failures=$((failures + 1))
fi
# And a display without a window manager still runs the command.
"$helper" none xdpyinfo >/dev/null || { echo "FAIL: no command ran on a bare display"; failures=$((failures + 1)); }
[ "$failures" -eq 0 ]
