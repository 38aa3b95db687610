#!/usr/bin/env bash
# On the display given by DISPLAY: starts the quorvane found on PATH, as a user does, in a folder
# that holds the archive given as the argument; waits until its window shows the page, closes the
# window and expects the program to end with exit code 0.
set -euo pipefail
archive=$1
work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cp "$archive" "$work/belmarrow.zip"
# The browser's profile stays out of the user's home.
(cd "$work" && XDG_DATA_HOME="$work/data" exec quorvane) &
pid=$!

# wait_for SECONDS COMMAND...: true once the command succeeds, false when the time is up.
wait_for() {
  local tries=$(($1 * 10)); shift
  for _ in $(seq "$tries"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
window() { wmctrl -l | awk '{ id = $1; $1 = $2 = $3 = ""; sub(/^ +/, ""); if ($0 == "Edge Server Belmarrow") print id }' | head -1; }
has_window() { [ -n "$(window)" ]; }
# The embedded browser window, inside ours, takes the page's title once the page is shown.
shows_page() { xwininfo -tree -id "$(window)" | grep -q '"Belmarrow"'; }
ended() { ! kill -0 "$pid" 2>/dev/null; }

wait_for 60 has_window || { echo "no window \"Edge Server Belmarrow\""; wmctrl -l; exit 1; }
wait_for 30 shows_page || { echo "the window does not show the sample page"; xwininfo -tree -id "$(window)"; exit 1; }
wmctrl -c "Edge Server Belmarrow"
wait_for 20 ended || { echo "the program did not end when its window was closed"; exit 1; }
code=0
wait "$pid" || code=$?
pid=""
if [ "$code" -ne 0 ]; then echo "the program ended with exit code $code"; exit 1; fi
echo "the installed program showed the sample page and ended with 0"
