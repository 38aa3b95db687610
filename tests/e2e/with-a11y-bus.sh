#!/usr/bin/env bash
# Runs a command with a session bus and an accessibility bus of its own, both ended afterwards,
# with accessibility switched on there as a screen reader switches it on (IsEnabled and
# ScreenReaderEnabled on org.a11y.Status). Run on a display: the bus launcher needs one.
set -u
work=$(mktemp -d)
bus="" launcher=""
cleanup() {
  [ -n "$launcher" ] && kill "$launcher" 2>/dev/null
  [ -n "$bus" ] && kill "$bus" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "with-a11y-bus.sh: $*" >&2; exit 125; }

mkfifo "$work/busfd"
dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$work/busfd" >"$work/bus.log" 2>&1 &
bus=$!
address=""
read -r -t 10 address <"$work/busfd"
[ -n "$address" ] || fail "the session bus did not come up: $(tail -n 3 "$work/bus.log" | tr '\n' ' ')"
export DBUS_SESSION_BUS_ADDRESS=$address
/usr/libexec/at-spi-bus-launcher --launch-immediately >"$work/launcher.log" 2>&1 &
launcher=$!
# The launcher owns org.a11y.Bus once it has started the accessibility bus and its registry.
limit=$((SECONDS + 15))
until gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method org.a11y.Bus.GetAddress >/dev/null 2>&1; do
  kill -0 "$launcher" 2>/dev/null || fail "at-spi-bus-launcher exited: $(tail -n 3 "$work/launcher.log" | tr '\n' ' ')"
  [ "$SECONDS" -lt "$limit" ] || fail "the accessibility bus did not come up within 15 s"
  sleep 0.05
done
for property in IsEnabled ScreenReaderEnabled; do
  gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method org.freedesktop.DBus.Properties.Set \
    org.a11y.Status "$property" '<true>' >/dev/null || fail "could not set $property"
done
"$@"
exit $?
