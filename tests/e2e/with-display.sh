#!/usr/bin/env bash
# Runs a command on a display of its own: Xvfb with the window manager named first
# (openbox, mutter, or none), or, with weston, a Wayland session with no X11 display at all;
# cleaned up afterwards. Nothing is started on the display before the server accepts
# connections, and the command never runs on a display whose window manager did not come up: it
# fails at once, saying so. WM_WAIT_SECONDS bounds the wait (15 s).
set -u
wm=${1:?usage: with-display.sh openbox|mutter|none|weston command [args...]}; shift
case "$wm" in openbox|mutter|none|weston) ;; *) echo "with-display.sh: unknown window manager '$wm'" >&2; exit 2 ;; esac

work=$(mktemp -d)
xvfb="" wmpid="" bus=""
cleanup() {
  [ -n "$wmpid" ] && kill "$wmpid" 2>/dev/null
  [ -n "$bus" ] && kill "$bus" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "with-display.sh: $*" >&2; exit 125; }

if [ "$wm" = weston ]; then
  # weston's headless backend, with every client's requests logged (WESTON_PROTOCOL_LOG) so that
  # tests can tell which windows were opened and what they were called.
  export XDG_RUNTIME_DIR=$work/run WAYLAND_DISPLAY=wayland-test-$$ QT_QPA_PLATFORM=wayland WESTON_PROTOCOL_LOG=$work/weston.log
  unset DISPLAY
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  weston --backend=headless-backend.so --socket="$WAYLAND_DISPLAY" --width=1280 --height=800 --idle-time=0 \
    --log="$WESTON_PROTOCOL_LOG" --logger-scopes=log,proto >"$work/wm.log" 2>&1 &
  wmpid=$!
  limit=$((SECONDS + ${WM_WAIT_SECONDS:-15}))
  until weston-info >/dev/null 2>&1; do
    kill -0 "$wmpid" 2>/dev/null || fail "weston exited before it accepted clients: $(tail -n 3 "$work/wm.log" | tr '\n' ' ')"
    [ "$SECONDS" -lt "$limit" ] ||
      fail "weston did not accept clients on $WAYLAND_DISPLAY within ${WM_WAIT_SECONDS:-15} s: $(grep -v '\[proto\]' "$WESTON_PROTOCOL_LOG" 2>/dev/null | tail -n 3 | tr '\n' ' ')"
    sleep 0.05
  done
  "$@"
  exit $?
fi

# Xvfb picks a free display and writes its number to the descriptor once it accepts connections;
# the socket file alone appears earlier than that. Without -noreset it starts over each time its
# last client leaves (the check below, say) and refuses whoever connects meanwhile.
mkfifo "$work/displayfd"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$work/displayfd" >"$work/xvfb.log" 2>&1 &
xvfb=$!
number=""
read -r -t 20 number <"$work/displayfd"
[ -n "$number" ] || fail "Xvfb did not come up: $(tail -n 3 "$work/xvfb.log" | tr '\n' ' ')"
export DISPLAY=:$number QT_QPA_PLATFORM=xcb
xdpyinfo >/dev/null 2>&1 || fail "Xvfb on $DISPLAY does not accept connections"

# A window manager has come up once the root window names a check window that still exists.
wm_ready() {
  local id
  id=$(xprop -root -notype _NET_SUPPORTING_WM_CHECK 2>/dev/null | sed -n 's/.*window id # *\(0x[0-9a-fA-F]*\).*/\1/p')
  [ -n "$id" ] && xprop -id "$id" -notype _NET_SUPPORTING_WM_CHECK >/dev/null 2>&1
}
case "$wm" in
  openbox) openbox >"$work/wm.log" 2>&1 & wmpid=$! ;;
  # mutter needs a session bus: one of its own, started here so that it is ended here too (a
  # bus that dbus-run-session starts outlives it when it is killed).
  mutter)
    mkfifo "$work/busfd"
    dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$work/busfd" >"$work/bus.log" 2>&1 &
    bus=$!
    address=""
    read -r -t 10 address <"$work/busfd"
    [ -n "$address" ] || fail "the session bus for mutter did not come up: $(tail -n 3 "$work/bus.log" | tr '\n' ' ')"
    DBUS_SESSION_BUS_ADDRESS=$address mutter --x11 --replace >"$work/wm.log" 2>&1 & wmpid=$! ;;
esac
if [ -n "$wmpid" ]; then
  limit=$((SECONDS + ${WM_WAIT_SECONDS:-15}))
  until wm_ready; do
    kill -0 "$wmpid" 2>/dev/null || fail "$wm exited before it managed $DISPLAY: $(tail -n 3 "$work/wm.log" | tr '\n' ' ')"
    [ "$SECONDS" -lt "$limit" ] || fail "$wm did not come up on $DISPLAY within ${WM_WAIT_SECONDS:-15} s: $(tail -n 3 "$work/wm.log" | tr '\n' ' ')"
    sleep 0.05
  done
  # The check window comes a moment before the manager selects for the root window's events.
  sleep 0.3
fi

"$@"
exit $?
