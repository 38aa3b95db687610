#!/usr/bin/env bash
# Runs a command on a display of its own: Xvfb with the window manager named first
# (openbox, mutter, or none), cleaned up afterwards.
set -u
wm=$1; shift
for n in $(seq 90 140); do
  [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] || { display=:$n; break; }
done
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.05; done
export DISPLAY=$display QT_QPA_PLATFORM=xcb
wmpid=""
case "$wm" in
  openbox) openbox >/dev/null 2>&1 & wmpid=$! ;;
  mutter) dbus-run-session -- mutter --x11 --replace >/dev/null 2>&1 & wmpid=$! ;;
  none) ;;
esac
# Until the window manager has announced itself, windows would come up unmanaged.
if [ -n "$wmpid" ]; then
  for _ in $(seq 200); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.05
  done
  sleep 0.3
fi
"$@"
rc=$?
[ -n "$wmpid" ] && kill "$wmpid" 2>/dev/null
kill "$xvfb" 2>/dev/null
wait 2>/dev/null
exit $rc
